// Stored queries, clients and the question hand-off of the header-chain
// checker's DNS context (see mhchecklib_query.h).
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_hashtable_internal.h"

namespace {

// Starting capacity handed to mhchst_init_array for a simple query's list of chained parents.
constexpr unsigned kParentsStart = 2;
// Bits of one client's byte in a query's clq_mask. This one asks for done_q_callback when the
// query completes, and it stays set afterwards.
constexpr unsigned char kSubscribed = 0x1;
// The client is blocked on the query. Whoever sets or clears this bit in clq_mask must move
// dns_clients_awq for that client by one in step, since the counter is what callers read to learn
// whether they still wait.
constexpr unsigned char kAwaits = 0x2;

// Open bits of a relation query: what the pairs can still hold.
constexpr unsigned kIPDFull = 0xF3FFFu;
// Bits 5 to 27 of a domain pair mask. Lower bits in a DD query's mask are dropped before it is
// compared, asked or completed, so they do not keep the query open.
constexpr unsigned kDDResolve = 0xFFFFFE0u;
constexpr unsigned kMTADOpen = 0xE0FFFE3Fu;
// kMTADOpen without bits 20 to 23 and bit 31. mhchecklib_query_have_data uses the difference to
// decide whether only those five bits are still open.
constexpr unsigned kMTADOpenNoHelo = 0x600FFE3Fu;

// Simple records are the relations answered by one lookup. Their queries carry a parent array
// (rr_pqa) and no link list.
bool IsSimpleRecord(unsigned r) {
  return r == MHChDNSRltn_TXT || r == MHChDNSRltn_PTR || r == MHChDNSRltn_A ||
         r == MHChDNSRltn_MX || r == MHChDNSRltn_NS;
}

// Chained relations are answered by following one lookup's results into further lookups. Their
// queries carry a link list (rr_ql) and no parent array, so the two groups must stay disjoint.
bool IsChained(unsigned r) {
  switch (r) {
    case MHChDNSRltn_A_PTR:
    case MHChDNSRltn_All_PTR:
    case MHChDNSRltn_PTR_A:
    case MHChDNSRltn_All_A:
    case MHChDNSRltn_A_MX:
    case MHChDNSRltn_PTR_A_MX:
    case MHChDNSRltn_All_MX:
    case MHChDNSRltn_A_NS:
    case MHChDNSRltn_PTR_A_NS:
    case MHChDNSRltn_All_NS:
      return true;
    default:
      return false;
  }
}

bool IsRecord(unsigned r) { return IsSimpleRecord(r) || IsChained(r); }

// Pair queries finish when the bits of their mask have been checked, not when one particular
// answer arrives.
bool IsPair(unsigned r) {
  return r == MHChDNSRltn_IPD || r == MHChDNSRltn_DD || r == MHChDNSRltn_MTAD;
}

// Record relations that belong to IP objects; the others to domains.
bool OfIP(unsigned r) {
  // Decides which object type mhchecklib_query_search and HasObjects accept. PTR_A is absent on
  // purpose: its first lookup is an A record, so it starts from a domain.
  return r == MHChDNSRltn_PTR || r == MHChDNSRltn_A_PTR || r == MHChDNSRltn_All_PTR;
}

// Relations that are known but cannot be requested. The request functions warn about them with a
// different text than for values that Accepted does not list.
bool Incorrect(unsigned r) {
  switch (r) {
    case MHChDNSRltn_Null:
    case MHChDNSRltn_Object:
    case MHChDNSRltn_Known:
    case MHChDNSRltn_Ext_PTR:
    case MHChDNSRltn_Ext_A:
    case MHChDNSRltn_Ext_MX:
    case MHChDNSRltn_Ext_NS:
    case MHChDNSRltn_Ext_SPF:
    case MHChDNSRltn_Ext_TXT:
      return true;
    default:
      return false;
  }
}

// The last three relations pass this filter, but QuerySize gives 0 for them, so
// mhchecklib_query_create makes no query and returns null.
bool Accepted(unsigned r) {
  return r == MHChDNSRltn_SPF || IsRecord(r) || IsPair(r) || r == MHChDNSRltn_IPIP ||
         r == MHChDNSRltn_MTAIP || r == MHChDNSRltn_MTAMTA;
}

// A client is valid only if the context's table slot at its clientID points back to this same
// struct. The range check must come before the table access, and callers rely on it before using
// clientID as an index into clq_mask and the counters.
bool ValidClient(const MHCheckDNSClientStruct *c) {
  const MHCheckDNSContextStruct *ctx = c->dns_ctx;
  return ctx != nullptr && c->clientID >= 0 &&
         static_cast<unsigned>(c->clientID) < ctx->dns_clients_max && ctx->dns_clients != nullptr &&
         ctx->dns_clients[c->clientID] == c;
}

// Works because the common head sits at the start of the record query. Use it only after the
// relation type is known to be a record: the other query kinds have no rr_ql, rr_pqa or updated_fl
// at these places.
MHChQPrS_RR *AsRR(PMHChQPrS q) { return reinterpret_cast<MHChQPrS_RR *>(q); }

// Goes from relation type to the object's slot number, then to the list of related objects kept in
// that slot.
PMHCheckArrayS ObjList(PDNSObjInfoS obj, unsigned rT) {
  const int slot = mhchecklib_DNSRelationT_to_DNSObjRRT(rT);
  return mhch::SlotList(obj, slot);
}

// The arrays store object pointers, so an item lookup yields the address of a cell that must be
// read once more. A missing cell becomes a null member, which HasObjects later rejects.
PDNSObjInfoS Member(const MHCheckArrayS *list, unsigned i) {
  auto *cell = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(list, i));
  return cell == nullptr ? nullptr : *cell;
}

// The first lookup of a chained query.
unsigned FirstLookup(unsigned r) {
  // Gives the record type of the level 0 link. Each result is a simple relation, so creating the
  // first link cannot lead to another chained query.
  switch (r) {
    case MHChDNSRltn_A_PTR:
    case MHChDNSRltn_All_PTR: return MHChDNSRltn_PTR;
    case MHChDNSRltn_PTR_A:
    case MHChDNSRltn_All_A: return MHChDNSRltn_A;
    case MHChDNSRltn_A_MX:
    case MHChDNSRltn_PTR_A_MX:
    case MHChDNSRltn_All_MX: return MHChDNSRltn_MX;
    default: return MHChDNSRltn_NS;
  }
}

// Expansion of a Done link of a chained query at `level`: the list read
// from the link query's object and the record type asked of each member.
// False when the level has no entry.
bool Expansion(unsigned chained, unsigned level, unsigned *list, unsigned *next) {
  // For All_A, level 0 reads the A list and asks PTR for each address, level 1 reads the PTR list
  // and asks A for each name, and level 2 has no entry, so those answers end the chain. The All_MX
  // and All_NS relations run one level deeper.
  switch (chained) {
    case MHChDNSRltn_A_PTR:
    case MHChDNSRltn_All_PTR:
      // Only the first PTR answer is expanded. The A lookups it opens sit at level 1 and end the
      // chain once they are Done.
      if (level != 0) return false;
      *list = MHChDNSRltn_PTR;
      *next = MHChDNSRltn_A;
      return true;
    case MHChDNSRltn_PTR_A:
    case MHChDNSRltn_All_A:
      if (level == 0) {
        *list = MHChDNSRltn_A;
        *next = MHChDNSRltn_PTR;
        return true;
      }
      if (level == 1) {
        *list = MHChDNSRltn_PTR;
        *next = MHChDNSRltn_A;
        return true;
      }
      return false;
    case MHChDNSRltn_A_MX:
    case MHChDNSRltn_A_NS:
      if (level != 0) return false;
      *list = chained == MHChDNSRltn_A_MX ? MHChDNSRltn_MX : MHChDNSRltn_NS;
      *next = MHChDNSRltn_A;
      return true;
    case MHChDNSRltn_PTR_A_MX:
    case MHChDNSRltn_All_MX:
    case MHChDNSRltn_PTR_A_NS:
    case MHChDNSRltn_All_NS: {
      // The four relations share their steps from level 1 on; only the record type at level 0
      // differs.
      const bool mx = chained == MHChDNSRltn_PTR_A_MX || chained == MHChDNSRltn_All_MX;
      if (level == 0) {
        *list = mx ? MHChDNSRltn_MX : MHChDNSRltn_NS;
        *next = MHChDNSRltn_A;
        return true;
      }
      if (level == 1) {
        *list = MHChDNSRltn_A;
        *next = MHChDNSRltn_PTR;
        return true;
      }
      if (level == 2) {
        *list = MHChDNSRltn_PTR;
        *next = MHChDNSRltn_A;
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Size of the concrete struct behind a key, used both for the pool allocation and for copying the
// key. A new query kind needs an entry here and in HasObjects, or it cannot be created.
size_t QuerySize(unsigned r) {
  if (IsRecord(r)) return sizeof(MHChQPrS_RR);
  switch (r) {
    case MHChDNSRltn_SPF: return sizeof(MHChQPrS_SPF);
    case MHChDNSRltn_IPD: return sizeof(MHChQPrS_IPD);
    case MHChDNSRltn_DD: return sizeof(MHChQPrS_DD);
    case MHChDNSRltn_MTAD: return sizeof(MHChQPrS_MTAD);
    default: return 0;
  }
}

// Guards creation, so stored queries can be read without testing their required objects again.
// Record queries also need the right object type, for example an IP object for PTR and a domain
// for MX.
bool HasObjects(const MHChQPrS *key) {
  const unsigned r = static_cast<unsigned>(key->rType);
  if (IsRecord(r)) {
    const PDNSObjInfoS o = reinterpret_cast<const MHChQPrS_RR *>(key)->data.object;
    if (o == nullptr) return false;
    return o->object.type == (OfIP(r) ? MHChDNSObj_IP : MHChDNSObj_Domain);
  }
  switch (r) {
    case MHChDNSRltn_SPF: {
      const auto *s = reinterpret_cast<const MHChQPrS_SPF *>(key);
      return s->data.domain != nullptr && s->data.IP != nullptr;
    }
    case MHChDNSRltn_IPD: {
      const auto *s = reinterpret_cast<const MHChQPrS_IPD *>(key);
      return s->data.IP != nullptr && s->data.domain != nullptr;
    }
    case MHChDNSRltn_DD: {
      const auto *s = reinterpret_cast<const MHChQPrS_DD *>(key);
      return s->data.domain1 != nullptr && s->data.domain2 != nullptr;
    }
    case MHChDNSRltn_MTAD: {
      const auto *s = reinterpret_cast<const MHChQPrS_MTAD *>(key);
      // An MTAD query needs the domain and at least one of IP and RDNS. HELO is optional and may
      // stay null in a stored query.
      return s->data.domain != nullptr && (s->data.frIP != nullptr || s->data.frRDNS != nullptr);
    }
    default:
      return false;
  }
}

// Builds a search key on the stack. The Unknown state marks it as a key rather than a stored
// query, which makes mhchecklib_query_is_done and mhchecklib_query_is_needed look up the stored
// one.
MHChQPrS_RR RecordKey(unsigned r, PDNSObjInfoS obj) {
  MHChQPrS_RR key{};
  key.head.rType = static_cast<MHChDNSRltnT>(r);
  key.head.state = MHChQSt_Unknown;
  key.data.object = obj;
  return key;
}

void AddParent(PMHChQPrS simple, PMHChQPrS chained) {
  PMHCheckArrayS parents = AsRR(simple)->rr_pqa;
  // Chained queries have no parent array, so there is nothing to record for them.
  if (parents == nullptr) return;
  const unsigned n = mhchst_array_size(parents);
  for (unsigned i = 0; i < n; ++i) {
    // Two links of one chained query can lead to the same simple query. Keeping the parent once is
    // enough, because an update looks at its whole link list.
    if (*static_cast<PMHChQPrS *>(mhchst_array_get_item_by_index(parents, i)) == chained) return;
  }
  (void)mhchst_insert_data_to_array(parents, &chained);
}

// Ties a simple query to a chained one in both directions: the link lets the parent find its
// lookups, and the parent entry lets an answer wake the parent. The link belongs to the list once
// inserted, so it is freed here only when the insertion fails.
bool AppendLink(PMHChQPrS chained, unsigned level, PMHChQPrS link_query) {
  auto *link = static_cast<PMHChQPrLIS>(std::calloc(1, sizeof(MHCheckQueryPrivateListItemStruct)));
  if (link == nullptr) return false;
  link->level = level;
  link->rr_query = AsRR(link_query);
  MHChStDataS v{MHCH_QUERY_LINK_DATA_TYPE, link};
  if (mhchst_insert_data_to_list(AsRR(chained)->rr_ql, v) == nullptr) {
    std::free(link);
    return false;
  }
  AddParent(link_query, chained);
  return true;
}

// Marks every client flagged in the context's scratch mask as awaiting
// `q` (and, for a chained query, the queries of its links).
void AddAwaitedClients(PMHChDNSCtxS ctx, PMHChQPrS q, unsigned depth = 0) {
  // A Done query can no longer be waited for, so it must not raise a counter. The depth limit
  // bounds the recursion through links. The scratch mask is only read here; the caller fills it
  // before and clears it after.
  if (q == nullptr || q->state == MHChQSt_Done || depth > 4) return;
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    if ((ctx->dns_clients_mask[i] & kAwaits) == 0) continue;
    // The counter moves only when the bit is new, so a client that asks twice for one query still
    // counts it once, and the single decrement at Done brings the counter back.
    if ((q->clq_mask[i] & kAwaits) == 0) {
      q->clq_mask[i] |= kAwaits;
      ++ctx->dns_clients_awq[i];
    }
  }
  if (!IsChained(static_cast<unsigned>(q->rType)) || AsRR(q)->rr_ql == nullptr) return;
  for (PMHChLItemS it = mhchst_get_list_item_first(AsRR(q)->rr_ql); it != nullptr; it = it->next) {
    auto *link = static_cast<PMHChQPrLIS>(it->data.raw_data);
    AddAwaitedClients(ctx, &link->rr_query->head, depth + 1);
  }
}

// The clients awaiting `from` also await `to`.
void CopyAwaiting(PMHChDNSCtxS ctx, PMHChQPrS from, PMHChQPrS to) {
  // Loads the scratch mask from one query, applies it to the other and wipes it, so that a later
  // AddAwaitedClients call does not pick up these clients.
  bool any = false;
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    ctx->dns_clients_mask[i] = from->clq_mask[i] & kAwaits;
    any = any || ctx->dns_clients_mask[i] != 0;
  }
  if (any) AddAwaitedClients(ctx, to);
  std::memset(ctx->dns_clients_mask, 0, ctx->dns_clients_max);
}

void Update(PMHChDNSCtxS ctx, PMHChQPrS q);

// Expands the Done links of a chained query; Done when none is left.
void UpdateChained(PMHChDNSCtxS ctx, PMHChQPrS q) {
  MHChQPrS_RR *rr = AsRR(q);
  // updated_fl set means that no link has been answered since the last pass. ScheduleParents
  // clears it when one is, and setting it before the work also stops a nested call from running
  // the same expansion.
  if (rr->updated_fl || q->state == MHChQSt_Done || rr->rr_ql == nullptr) return;
  rr->updated_fl = 1;
  const unsigned chained = static_cast<unsigned>(q->rType);
  // Take All_PTR on an address. The list starts with one PTR link at level 0; if its answer has
  // two names, two A links at level 1 are appended and the PTR link is removed. When both A
  // queries are Done, level 1 has no expansion, both links go and the query is Done. An empty PTR
  // answer appends nothing and finishes it at once.
  PMHChLItemS it = mhchst_get_list_item_first(rr->rr_ql);
  while (it != nullptr) {
    auto *link = static_cast<PMHChQPrLIS>(it->data.raw_data);
    // Open links stay in the list, and a single one is enough to keep the chained query
    // unfinished.
    if (link->rr_query->head.state != MHChQSt_Done) {
      it = it->next;
      continue;
    }
    unsigned list_rt = 0, next_rt = 0;
    if (Expansion(chained, link->level, &list_rt, &next_rt)) {
      PMHCheckArrayS list = ObjList(link->rr_query->data.object, list_rt);
      const unsigned n = mhchst_array_size(list);
      const unsigned level = link->level + 1;
      for (unsigned i = 0; i < n; ++i) {
        MHChQPrS_RR key = RecordKey(next_rt, Member(list, i));
        // This may return an existing query, even one that is already Done. Its link is still
        // appended and is then expanded later in this same loop.
        PMHChQPrS nq = mhchecklib_query_create(ctx, &key.head);
        if (nq == nullptr || !AppendLink(q, level, nq)) break;
        // A chained query that nobody waits for keeps its new lookups out of the awaited table. If
        // it becomes Waited later, mhchecklib_query_set_state walks the links and raises them
        // then.
        if (q->state >= MHChQSt_Waited) {
          mhchecklib_query_set_state(ctx, nq, MHChQSt_Waited);
          // Without this the clients of the chained query would not count the new lookup, and
          // mhchecklib_get_awaited_queries_pr would skip it as wanted by none of them.
          CopyAwaiting(ctx, q, nq);
        }
      }
    }
    // Appended links come after `it`; read the successor only now.
    PMHChLItemS next = it->next;
    mhchst_remove_item_from_list(rr->rr_ql, it);
    it = next;
  }
  // An empty list means that no lookup is left, whether the answers held records or not.
  if (mhchst_list_is_empty(rr->rr_ql)) mhchecklib_query_set_state(ctx, q, MHChQSt_Done);
}

void Update(PMHChDNSCtxS ctx, PMHChQPrS q) {
  // Simple record and SPF queries need nothing here, since they become Done directly when their
  // answer is added.
  const unsigned r = static_cast<unsigned>(q->rType);
  if (IsChained(r)) {
    UpdateChained(ctx, q);
  } else if (IsPair(r) && q->state != MHChQSt_Done) {
    // The check runs on stored masks, so a pair query can finish through answers that were given
    // to a different query.
    if (mhchecklib_query_have_data(ctx, q)) mhchecklib_query_set_state(ctx, q, MHChQSt_Done);
  }
}

// A simple record query was answered: its chained parents need an update.
void ScheduleParents(PMHChDNSCtxS ctx, PMHChQPrS q) {
  // Only queues the parents; the expansion waits for mhchecklib_query_update_all. That delay
  // matters because an answer with several records is stored one record at a time, and expanding
  // after the first would miss the others.
  PMHCheckArrayS parents = AsRR(q)->rr_pqa;
  const unsigned n = mhchst_array_size(parents);
  for (unsigned i = 0; i < n; ++i) {
    PMHChQPrS p = *static_cast<PMHChQPrS *>(mhchst_array_get_item_by_index(parents, i));
    // A cleared flag means the parent is already queued or still being set up, so it enters
    // update_qa once however many of its links are answered.
    if (p != nullptr && AsRR(p)->updated_fl) {
      AsRR(p)->updated_fl = 0;
      (void)mhchst_insert_data_to_array(&ctx->update_qa, &p);
    }
  }
}

// Makes `client` subscribe to and await `key`'s query (created Waited).
PMHChQPrS Add(PMHChDNSCtxS ctx, PMHChDNSClientS client, PMHChQPrS key) {
  // Finds or makes the query, then raises it to Waited. On a query that is already Waited, Asked
  // or Done the raise does nothing, and a Done query adds nothing to the client's counter.
  PMHChQPrS q = mhchecklib_query_create(ctx, key);
  if (q == nullptr) return nullptr;
  mhchecklib_query_set_state(ctx, q, MHChQSt_Waited);
  if (client != nullptr && ValidClient(client)) {
    const unsigned id = static_cast<unsigned>(client->clientID);
    q->clq_mask[id] |= kSubscribed;
    // The scratch mask holds this one client for the call. AddAwaitedClients also marks the links
    // of a chained query, so the client's counter covers the query and its open lookups.
    ctx->dns_clients_mask[id] = kAwaits;
    AddAwaitedClients(ctx, q);
    ctx->dns_clients_mask[id] = 0;
  }
  return q;
}

// Completes a query without an answer, by its kind.
void StoreEmpty(PMHChDNSCtxS ctx, PDNSObjInfoS obj, unsigned rT);

void SetDone(PMHChDNSCtxS ctx, PMHChQPrS key) {
  // Looks the key up again, so both a stored query and a bare key can be passed.
  PMHChQPrS q = mhchecklib_query_create(ctx, key);
  if (q == nullptr) return;
  // Going through Waited first matters for a query nobody asked yet: the Done step then does its
  // full clean-up of the awaited table and client bits, while from NotWaited it would stop after
  // the callbacks.
  mhchecklib_query_set_state(ctx, q, MHChQSt_Waited);
  if (q->state == MHChQSt_Done) return;
  const unsigned r = static_cast<unsigned>(q->rType);
  if (IsSimpleRecord(r)) {
    // The empty answer takes the normal path through AddDnsInfo, so chained parents are scheduled
    // and the state becomes Done there.
    StoreEmpty(ctx, AsRR(q)->data.object, r);
    return;
  }
  if (IsChained(r)) {
    MHChQPrS_RR *rr = AsRR(q);
    // Each link's query gets an empty answer; answering one only schedules
    // this query (its parent) and never edits the link list.
    for (PMHChLItemS it = mhchst_get_list_item_first(rr->rr_ql); it != nullptr; it = it->next) {
      PMHChQPrS l = &static_cast<PMHChQPrLIS>(it->data.raw_data)->rr_query->head;
      if (l->state != MHChQSt_Done) SetDone(ctx, l);
    }
    // The links are finished, so the list can go and the query is Done below. It may still stand
    // in update_qa from the answers above; UpdateChained then sees the Done state and leaves it
    // alone.
    mhchst_clear_list(rr->rr_ql);
  } else if (r == MHChDNSRltn_IPD) {
    auto *s = reinterpret_cast<MHChQPrS_IPD *>(q);
    PMHChRltnPairS pair = mhchecklib_rltn_pair_create(ctx, s->data.IP, s->data.domain);
    // Marks the requested bits as checked without touching the found bits, so they read as looked
    // up and not found.
    if (pair != nullptr) pair->mask.checked_mask |= s->data.mask & kIPDFull;
    // Other awaited pair queries may be satisfied by these bits too. The flag makes the next
    // mhchecklib_query_update_all test them.
    ctx->update_rltn_q_fl = 1;
  } else if (r == MHChDNSRltn_DD) {
    auto *s = reinterpret_cast<MHChQPrS_DD *>(q);
    const unsigned open = s->data.mask & kDDResolve;
    PMHChRltnPairS pair = mhchecklib_rltn_pair_create(ctx, s->data.domain1, s->data.domain2);
    if (pair != nullptr) pair->mask.checked_mask |= open;
    // Domain pairs are stored per direction. The mirrored pair gets the same result with its mask
    // translated, so a later query with the two domains swapped finds these bits checked.
    PMHChRltnPairS back = mhchecklib_rltn_pair_create(ctx, s->data.domain2, s->data.domain1);
    if (back != nullptr) back->mask.checked_mask |= mhchecklib_reverse_DD_mask(open);
    ctx->update_rltn_q_fl = 1;
  } else if (r == MHChDNSRltn_MTAD) {
    auto *s = reinterpret_cast<MHChQPrS_MTAD *>(q);
    MHChMTAPrS mta{};
    mta.frIP = s->data.frIP;
    mta.frHELO = s->data.frHELO;
    mta.frRDNS = s->data.frRDNS;
    const MHChMTADRltnS cur = mhchecklib_MTAD_rltn_mask(ctx, &mta, s->data.domain, nullptr);
    // Only bits not checked yet are filled in, so results already stored for this MTA and domain
    // are left out of the empty answer.
    const unsigned open = s->data.mask & kMTADOpen & ~cur.checked_mask;
    if (open != 0) {
      // One MTAD mask covers several pairs. It is split into a mask per pair, and each part is cut
      // to the bits that its kind of pair can hold: kIPDFull where an IP is involved, kDDResolve
      // between two names.
      const MHChMTADRltnSplitMaskS sm = mhchecklib_MTAD_mask_split(open);
      MHChMTADRltnSplitS res{};
      res.IP_D.checked_mask = sm.IP_D & kIPDFull;
      res.HELO_D.checked_mask = sm.HELO_D & kDDResolve;
      res.RDNS_D.checked_mask = sm.RDNS_D & kDDResolve;
      res.IP_HELO.checked_mask = sm.IP_HELO & kIPDFull;
      res.RDNS_HELO.checked_mask = sm.RDNS_HELO & kDDResolve;
      mhchecklib_add_MTAD_rltn_result_info(ctx, &mta, s->data.domain, &res);
    }
  } else if (r == MHChDNSRltn_SPF) {
    auto *s = reinterpret_cast<MHChQPrS_SPF *>(q);
    if (s->data.domain == nullptr || s->data.IP == nullptr) {
      QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_add_spf_check_result_info", __LINE__, 0,
                   MHCheckErr_NullPointer,
                   "Error: null pointer in 'mhchecklib_add_spf_check_result_info'");
    }
  }
  // For an SPF query this is the whole completion. No pass is recorded, so
  // mhchecklib_get_spf_check_result_pr reports None for it unless a pass was already stored.
  mhchecklib_query_set_state(ctx, q, MHChQSt_Done);
}

// Stores one answer record (data NULL: an answer without records) and
// completes the record query of (type, object).
void AddDnsInfo(PMHChDNSCtxS ctx, PDNSObjInfoS obj, PDNSObjInfoS data, unsigned rrT) {
  const unsigned rT = mhchecklib_DNSRRT_to_DNSRelationT(static_cast<int>(rrT));
  if (ctx == nullptr || obj == nullptr) {
    QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_add_dns_info", __LINE__, 0, MHCheckErr_NullPointer,
                 "Error: null pointer (mhchecklib_add_dns_info)");
    return;
  }
  if (rT == 0) {
    QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_add_dns_info", __LINE__, 0, MHCheckErr_NullPointer,
                 "Error: unknown rr-type %u (mhchecklib_add_dns_info)", rrT);
    return;
  }
  // Address records take their own path, which is called even without data. For the other types an
  // answer without records stores nothing.
  if (rrT == DNSRR_A) {
    mhchecklib_create_A_with_www(ctx, obj, data);
  } else if (data != nullptr) {
    mhchecklib_create_RR(ctx, obj, data, static_cast<DNSRRT>(rrT));
  }
  // The record is stored before the state is looked at. With three MX records, the first call
  // makes the query Done, and the second and third store their record and return here.
  MHChQPrS_RR key = RecordKey(rT, obj);
  PMHChQPrS q = mhchecklib_query_create(ctx, &key.head);
  if (q == nullptr || q->state == MHChQSt_Done) return;
  // The parents are queued only on the first answer. Once the query is Done, a repeated answer
  // returns above and does not reach this line.
  ScheduleParents(ctx, q);
  mhchecklib_query_set_state(ctx, q, MHChQSt_Done);
}

// Translates the relation back to a record type, since AddDnsInfo works from the type that callers
// pass with an answer.
void StoreEmpty(PMHChDNSCtxS ctx, PDNSObjInfoS obj, unsigned rT) {
  AddDnsInfo(ctx, obj, nullptr, static_cast<unsigned>(mhchecklib_DNSRelationT_to_DNSRRT(rT)));
}

// Snapshot of the awaited table, in table order.
bool AwaitedSnapshot(PMHChDNSCtxS ctx, std::vector<PMHChQPrS> *out) {
  // Callers change query states while they walk the result, and reaching Done removes entries from
  // this table. Walking a copy keeps the iterator away from a table that shrinks. A missing table
  // gives an empty snapshot, and false means only that memory ran out.
  if (ctx->hash_awaited_queries == nullptr) return true;
  try {
    out->reserve(qelsdk_hashtable_count(ctx->hash_awaited_queries));
    qelsdk_hashtable_itr itr{};
    itr.h = ctx->hash_awaited_queries;
    // Rewind returns 0 for an empty table. The loop below reads the entry before advancing, so it
    // must not start in that case.
    if (qelsdk_hashtable_iterator_rewind(&itr) == 0) return true;
    do {
      out->push_back(static_cast<PMHChQPrS>(itr.e->v));
    } while (qelsdk_hashtable_iterator_advance(&itr) != 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// Builds the key of public query data into `storage`; false when the
// objects cannot be made.
union AnyKey {
  // The members all begin with the query head, so &key.rr.head serves as the key pointer whichever
  // member was filled.
  MHChQPrS_RR rr;
  MHChQPrS_SPF spf;
  MHChQPrS_IPD ipd;
  MHChQPrS_DD dd;
  MHChQPrS_MTAD mtad;
};

// The order of the two objects depends on the type: for SPF o1 is the domain and o2 the IP, for
// IPD it is the reverse, and MTAD takes its domain from o2. The casts of qData rely on qT naming
// the struct that the caller really passed.
MHChErrT KeyFromData(PMHChDNSCtxS ctx, MHChQT qT, const void *qData, AnyKey *key) {
  std::memset(key, 0, sizeof *key);
  PDNSObjInfoS o1 = nullptr, o2 = nullptr;
  MHChMTAPrS mta{};
  MHChErrT r = mhchecklib_check_in_qdata(ctx, qT, qData, &o1, &o2, &mta, nullptr);
  if (r != MHCheck_Ok) return r;
  switch (qT) {
    case MHChQ_A:
    case MHChQ_MX:
    case MHChQ_NS:
    case MHChQ_PTR:
    case MHChQ_TXT:
      if (o1 == nullptr) return MHCheckErr_InvParam;
      key->rr = RecordKey(mhchecklib_QueryT_to_DNSRelationT(qT), o1);
      return MHCheck_Ok;
    case MHChQ_SPF:
      if (o1 == nullptr || o2 == nullptr) return MHCheckErr_InvParam;
      key->spf.head.rType = MHChDNSRltn_SPF;
      key->spf.data.domain = o1;
      key->spf.data.IP = o2;
      return MHCheck_Ok;
    case MHChQ_IPD:
      if (o1 == nullptr || o2 == nullptr) return MHCheckErr_InvParam;
      key->ipd.head.rType = MHChDNSRltn_IPD;
      key->ipd.data.IP = o1;
      key->ipd.data.domain = o2;
      key->ipd.data.mask = static_cast<const MHChQData_IPD *>(qData)->mask;
      return MHCheck_Ok;
    case MHChQ_DD:
      if (o1 == nullptr || o2 == nullptr) return MHCheckErr_InvParam;
      key->dd.head.rType = MHChDNSRltn_DD;
      key->dd.data.domain1 = o1;
      key->dd.data.domain2 = o2;
      key->dd.data.mask = static_cast<const MHChQData_DD *>(qData)->mask;
      return MHCheck_Ok;
    case MHChQ_MTAD:
      if (o2 == nullptr || (mta.frIP == nullptr && mta.frRDNS == nullptr)) return MHCheckErr_InvParam;
      key->mtad.head.rType = MHChDNSRltn_MTAD;
      key->mtad.data.frIP = mta.frIP;
      key->mtad.data.frHELO = mta.frHELO;
      key->mtad.data.frRDNS = mta.frRDNS;
      key->mtad.data.domain = o2;
      key->mtad.data.mask = static_cast<const MHChQData_MTAD *>(qData)->mask;
      return MHCheck_Ok;
    default:
      return MHCheckErr_InvParam;
  }
}

// Forward dotted text of a stored (reversed) IP object, from the pool.
const char *ForwardIP(PMHChDNSCtxS ctx, PDNSObjInfoS ip) {
  // Returns text that belongs to the pooled object, so callers must not free it.
  if (ip == nullptr) return nullptr;
  PDNSObjInfoS f = mhchecklib_dns_object_init_IPR(ctx, ip);
  return f == nullptr ? nullptr : f->object.data.value;
}

// Fills one public record of an awaited query; false when it cannot be
// expressed (the query is then given up).
bool FillRecord(PMHChDNSCtxS ctx, PMHChQPrS q, MHChQS *rec) {
  // The caller gets one allocated struct per record, while the strings inside point into the
  // context's objects. Only qData is released later, and the strings are usable only as long as
  // the context keeps those objects.
  const unsigned r = static_cast<unsigned>(q->rType);
  rec->qType = mhchecklib_DNSRelationT_to_QueryT(r);
  // Read before the caller raises the state to Asked, so the first hand-off reports 0 and a
  // repeated one for the same open query reports 1.
  rec->asked_before = q->state == MHChQSt_Asked ? 1u : 0u;
  if (IsSimpleRecord(r)) {
    PDNSObjInfoS o = AsRR(q)->data.object;
    // Of the simple records only PTR belongs to an IP object, whose text is stored reversed and
    // must be turned back for the caller.
    const char *text = r == MHChDNSRltn_PTR ? ForwardIP(ctx, o) : o->object.data.value;
    if (text == nullptr) return false;
    auto *d = static_cast<MHChQData_RR *>(std::calloc(1, sizeof(MHChQData_RR)));
    if (d == nullptr) return false;
    d->object = text;
    rec->qData = d;
    return true;
  }
  if (r == MHChDNSRltn_SPF) {
    auto *s = reinterpret_cast<MHChQPrS_SPF *>(q);
    // The conversion comes before the allocation, so a failure here leaves nothing to free.
    const char *ip = ForwardIP(ctx, s->data.IP);
    if (ip == nullptr || s->data.domain == nullptr) return false;
    auto *d = static_cast<MHChQData_SPF *>(std::calloc(1, sizeof(MHChQData_SPF)));
    if (d == nullptr) return false;
    d->domain = s->data.domain->object.data.value;
    d->IP = ip;
    rec->qData = d;
    return true;
  }
  if (r == MHChDNSRltn_IPD) {
    auto *s = reinterpret_cast<MHChQPrS_IPD *>(q);
    const char *ip = ForwardIP(ctx, s->data.IP);
    if (ip == nullptr || s->data.domain == nullptr) return false;
    auto *d = static_cast<MHChQData_IPD *>(std::calloc(1, sizeof(MHChQData_IPD)));
    if (d == nullptr) return false;
    d->IP = ip;
    d->domain = s->data.domain->object.data.value;
    // Asks only for what is still unknown: with a mask of 0x7 and 0x3 already checked, the caller
    // is asked for 0x4.
    d->mask = s->data.mask & kIPDFull &
              ~mhchecklib_rltn_pair_mask(ctx, s->data.IP, s->data.domain).checked_mask;
    rec->qData = d;
    return true;
  }
  if (r == MHChDNSRltn_DD) {
    auto *s = reinterpret_cast<MHChQPrS_DD *>(q);
    auto *d = static_cast<MHChQData_DD *>(std::calloc(1, sizeof(MHChQData_DD)));
    if (d == nullptr) return false;
    d->domain1 = s->data.domain1->object.data.value;
    d->domain2 = s->data.domain2->object.data.value;
    d->mask = s->data.mask & kDDResolve &
              ~mhchecklib_rltn_pair_mask(ctx, s->data.domain1, s->data.domain2).checked_mask;
    rec->qData = d;
    return true;
  }
  if (r == MHChDNSRltn_MTAD) {
    auto *s = reinterpret_cast<MHChQPrS_MTAD *>(q);
    if (s->data.domain == nullptr || (s->data.frIP == nullptr && s->data.frRDNS == nullptr)) {
      return false;
    }
    const char *ip = nullptr;
    if (s->data.frIP != nullptr) {
      ip = ForwardIP(ctx, s->data.frIP);
      if (ip == nullptr) return false;
    }
    auto *d = static_cast<MHChQData_MTAD *>(std::calloc(1, sizeof(MHChQData_MTAD)));
    if (d == nullptr) return false;
    MHChMTAPrS mta{};
    mta.frIP = s->data.frIP;
    mta.frHELO = s->data.frHELO;
    mta.frRDNS = s->data.frRDNS;
    d->frIP = ip;
    d->frHELO = s->data.frHELO != nullptr ? s->data.frHELO->object.data.value : nullptr;
    d->frRDNS = s->data.frRDNS != nullptr ? s->data.frRDNS->object.data.value : nullptr;
    d->domain = s->data.domain->object.data.value;
    d->mask = s->data.mask & kMTADOpen &
              ~mhchecklib_MTAD_rltn_mask(ctx, &mta, s->data.domain, nullptr).checked_mask;
    // The split is taken from the reduced mask, so both forms describe the same open work. The two
    // HELO parts are then cut to the bits that SetDone would complete for those pairs.
    d->split_mask = mhchecklib_MTAD_mask_split(d->mask);
    d->split_mask.IP_HELO &= kIPDFull;
    d->split_mask.RDNS_HELO &= kDDResolve;
    rec->qData = d;
    return true;
  }
  return false;
}

// The stored query a caller's answer refers to, or null when it was never
// asked (unknown, or only known to a check that did not ask it yet).
PMHChQPrS AskedQuery(PMHChDNSCtxS ctx, PMHChQPrS key) {
  // An answer is accepted only from Waited on. Done queries pass as well, so the callers must cope
  // with an answer that comes twice.
  PMHChQPrS q = mhchecklib_query_search(ctx, key);
  if (q == nullptr || q->state < MHChQSt_Waited) return nullptr;
  return q;
}

}  // namespace

bool mhch::IsRecordRelation(unsigned r) { return IsRecord(r); }

extern "C" {

// ---------------------------------------------------------------------------
// Clients

void mhchecklib_dns_client_release(PMHChDNSClientS client) {
  // Resets this one mode. The struct is not freed, and its slot in the context, its bits in the
  // queries and its counter stay as they are.
  if (client != nullptr) client->no_dns_info_mode = 0;
}

void mhchecklib_dns_client_set_no_dns_info_mode(PMHChDNSClientS client, unsigned on) {
  if (client != nullptr) client->no_dns_info_mode = on;
}

unsigned mhchecklib_dns_client_get_no_dns_info_mode(PMHChDNSClientS client) {
  return client == nullptr ? 0 : client->no_dns_info_mode;
}

void mhchecklib_dns_client_set_ext_rltn(PMHChDNSClientS client, unsigned on) {
  if (client != nullptr) client->ext_rltn = on;
}

unsigned mhchecklib_dns_client_get_ext_rltn(PMHChDNSClientS client) {
  return client == nullptr ? 0 : client->ext_rltn;
}

unsigned mhchecklib_dns_client_num_awaited_queries(PMHChDNSClientS client) {
  if (client == nullptr || !ValidClient(client)) return 0;
  // Reads the running counter instead of scanning queries, so it is only as right as the
  // bookkeeping in AddAwaitedClients and mhchecklib_query_set_state.
  return client->dns_ctx->dns_clients_awq[client->clientID];
}

unsigned mhchecklib_query_num_awaited(PMHChDNSCtxS ctx) {
  if (ctx == nullptr || ctx->hash_awaited_queries == nullptr) return 0;
  return qelsdk_hashtable_count(ctx->hash_awaited_queries);
}

// ---------------------------------------------------------------------------
// Stored queries

PMHChQPrS mhchecklib_query_search(PMHChDNSCtxS ctx, PMHChQPrS key) {
  // Record queries are reached through a slot on their object, the other kinds through the hash
  // table. Creates nothing, and returns null for a key with a missing object or the wrong object
  // type.
  if (ctx == nullptr || key == nullptr) return nullptr;
  const unsigned r = static_cast<unsigned>(key->rType);
  if (IsRecord(r)) {
    PDNSObjInfoS o = AsRR(key)->data.object;
    if (o == nullptr || o->rrqs == nullptr) return nullptr;
    if (o->object.type != (OfIP(r) ? MHChDNSObj_IP : MHChDNSObj_Domain)) return nullptr;
    const int slot = mhchecklib_DNSRelationT_to_DNSObjQT(r);
    if (slot < 0) return nullptr;
    return o->rrqs[slot] == nullptr ? nullptr : &o->rrqs[slot]->head;
  }
  if (ctx->hash_queries == nullptr) return nullptr;
  return static_cast<PMHChQPrS>(qelsdk_hashtable_search(ctx->hash_queries, key));
}

// Returns the stored query when there is one, so one key maps to one query and pointers can be
// compared, as AddParent does. A new query comes back as NotWaited, or already Done if the context
// holds its data.
PMHChQPrS mhchecklib_query_create(PMHChDNSCtxS ctx, PMHChQPrS key) {
  if (ctx == nullptr || key == nullptr || ctx->hash_queries == nullptr) return nullptr;
  PMHChQPrS found = mhchecklib_query_search(ctx, key);
  if (found != nullptr) return found;
  const unsigned r = static_cast<unsigned>(key->rType);
  const size_t size = QuerySize(r);
  if (size == 0 || !HasObjects(key)) return nullptr;
  PMHChMemS mem = &ctx->mem_blocks;
  auto *q = static_cast<PMHChQPrS>(mhchecklib_memory_get(mem, 1, static_cast<unsigned>(size)));
  // One byte per client, sized by dns_clients_max at this moment. The loops over clq_mask run to
  // the current dns_clients_max, so that value must not grow while queries exist.
  auto *bytes = q == nullptr ? nullptr
                             : static_cast<unsigned char *>(
                                   mhchecklib_memory_get(mem, ctx->dns_clients_max, 1));
  if (bytes == nullptr) return nullptr;
  // Copies the key's type and objects. The client mask and state must be set after this, because
  // the copy overwrites them with those of the caller's key.
  std::memcpy(static_cast<void *>(q), key, size);
  q->clq_mask = bytes;
  q->state = MHChQSt_Unknown;
  PDNSObjInfoS slot_owner = nullptr;
  int slot = -1;
  if (IsRecord(r)) {
    MHChQPrS_RR *rr = AsRR(q);
    rr->rr_ql = nullptr;
    rr->rr_pqa = nullptr;
    rr->updated_fl = 0;
    slot_owner = rr->data.object;
    slot = mhchecklib_DNSRelationT_to_DNSObjQT(r);
    if (slot < 0 || slot_owner->rrqs == nullptr) return nullptr;
    // From here on mhchecklib_query_search finds this record query, so the failure paths below
    // must empty the slot again or a half-built query would be returned as valid.
    slot_owner->rrqs[slot] = rr;
    if (IsSimpleRecord(r)) {
      rr->rr_pqa = static_cast<PMHCheckArrayS>(mhchecklib_memory_get(mem, 1, sizeof(MHCheckArrayS)));
      if (rr->rr_pqa == nullptr) {
        slot_owner->rrqs[slot] = nullptr;
        return nullptr;
      }
      mhchst_init_array(rr->rr_pqa, kParentsStart, sizeof(PMHChQPrS), nullptr, nullptr);
    } else {
      rr->rr_ql = static_cast<PMHChListS>(mhchecklib_memory_get(mem, 1, sizeof(MHCheckListStruct)));
      bool ok = rr->rr_ql != nullptr;
      if (ok) {
        mhchst_init_list(rr->rr_ql, mhchecklib_query_list_item_release);
        MHChQPrS_RR first_key = RecordKey(FirstLookup(r), rr->data.object);
        // Recurses exactly one step, since FirstLookup names a simple record. The new or existing
        // lookup becomes the level 0 link.
        PMHChQPrS first = mhchecklib_query_create(ctx, &first_key.head);
        ok = first != nullptr && AppendLink(q, 0, first);
      }
      if (!ok) {
        if (rr->rr_ql != nullptr) mhchst_clear_list(rr->rr_ql);
        slot_owner->rrqs[slot] = nullptr;
        return nullptr;
      }
    }
  }
  // Leaving Unknown marks the struct as a stored query, which mhchecklib_query_is_done and
  // mhchecklib_query_is_needed then use directly without a search.
  q->state = MHChQSt_NotWaited;
  if (qelsdk_hashtable_insert(ctx->hash_queries, q) == 0) {
    if (IsRecord(r)) {
      if (AsRR(q)->rr_ql != nullptr) mhchst_clear_list(AsRR(q)->rr_ql);
      if (AsRR(q)->rr_pqa != nullptr) mhchst_release_array(AsRR(q)->rr_pqa);
      slot_owner->rrqs[slot] = nullptr;
    }
    return nullptr;
  }
  // The needed data may be there already, for example a pair whose bits were checked earlier or a
  // chain whose first lookup is answered. The query can then be Done before the caller sees it.
  Update(ctx, q);
  return q;
}

void mhchecklib_query_set_state(PMHChDNSCtxS ctx, PMHChQPrS query, MHChQStT state) {
  if (ctx == nullptr || query == nullptr) return;
  // States only move forward. Handing out a query that is already Asked changes nothing, so its
  // callbacks run once and q_asked_num counts it once.
  if (state <= query->state) return;
  if (state != MHChQSt_Waited && state != MHChQSt_Asked && state != MHChQSt_Done) return;
  const MHChQStT before = query->state;
  query->state = state;
  // Waiting on a chained query means waiting on its lookups, so the links are raised as well. They
  // are what gets handed to the caller; the chained query itself is skipped there.
  if (state == MHChQSt_Waited) {
    if (ctx->hash_awaited_queries != nullptr &&
        qelsdk_hashtable_search(ctx->hash_awaited_queries, query) == nullptr) {
      (void)qelsdk_hashtable_insert(ctx->hash_awaited_queries, query);
    }
    if (IsChained(static_cast<unsigned>(query->rType)) && AsRR(query)->rr_ql != nullptr) {
      for (PMHChLItemS it = mhchst_get_list_item_first(AsRR(query)->rr_ql); it != nullptr;
           it = it->next) {
        mhchecklib_query_set_state(ctx, &static_cast<PMHChQPrLIS>(it->data.raw_data)->rr_query->head,
                                   MHChQSt_Waited);
      }
    }
    return;
  }
  if (state == MHChQSt_Asked) {
    for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
      PMHChDNSClientS c = ctx->dns_clients[i];
      // News of the question goes to clients that subscribe or wait. Completion, further down, is
      // reported to subscribers only.
      if ((query->clq_mask[i] & (kSubscribed | kAwaits)) != 0 && c != nullptr &&
          c->new_q_callback != nullptr) {
        c->new_q_callback(c->ctx_ext, query);
      }
    }
    ++ctx->q_asked_num;
    return;
  }
  // Done.
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    PMHChDNSClientS c = ctx->dns_clients[i];
    if ((query->clq_mask[i] & kSubscribed) != 0 && c != nullptr && c->done_q_callback != nullptr) {
      c->done_q_callback(c->ctx_ext, query);
    }
  }
  // From NotWaited there is no awaited entry to remove and no waiting client to release, so only
  // the callbacks were due.
  if (before == MHChQSt_NotWaited) return;
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    if ((query->clq_mask[i] & kAwaits) != 0) {
      // Clears the bit and lowers the counter together, undoing what AddAwaitedClients did. The
      // subscription bit is left in place.
      query->clq_mask[i] &= static_cast<unsigned char>(~kAwaits);
      if (ctx->dns_clients_awq[i] > 0) --ctx->dns_clients_awq[i];
    }
  }
  if (ctx->hash_awaited_queries != nullptr) qelsdk_hashtable_remove(ctx->hash_awaited_queries, query);
}

unsigned mhchecklib_query_is_done(PMHChDNSCtxS ctx, PMHChQPrS query, PMHChQPrS *stored) {
  if (ctx == nullptr || query == nullptr) return 0;
  // A key in Unknown state is looked up but not created, so asking has no side effect. The stored
  // query, or null, is passed back when the caller wants it.
  PMHChQPrS q = query->state != MHChQSt_Unknown ? query : mhchecklib_query_search(ctx, query);
  if (stored != nullptr) *stored = q;
  return q != nullptr && q->state == MHChQSt_Done ? 1u : 0u;
}

unsigned mhchecklib_query_is_needed(PMHChDNSCtxS ctx, PMHChQPrS query) {
  if (ctx == nullptr || query == nullptr) return 0;
  // Unlike mhchecklib_query_is_done, this stores a query for a key not seen before. If it cannot
  // be made, the answer is 0, as for a finished one.
  PMHChQPrS q = query->state != MHChQSt_Unknown ? query : mhchecklib_query_create(ctx, query);
  if (q == nullptr) return 0;
  return q->state != MHChQSt_Done ? 1u : 0u;
}

unsigned mhchecklib_query_have_data(PMHChDNSCtxS ctx, PMHChQPrS query) {
  if (ctx == nullptr || query == nullptr) return 0;
  const unsigned r = static_cast<unsigned>(query->rType);
  if (r == MHChDNSRltn_SPF || IsSimpleRecord(r)) return mhchecklib_query_is_done(ctx, query, nullptr);
  if (IsChained(r)) return mhchecklib_query_is_needed(ctx, query) ? 0u : 1u;
  if (r == MHChDNSRltn_IPD) {
    const auto *s = reinterpret_cast<const MHChQPrS_IPD *>(query);
    // Open bits are those requested, valid for this pair and not yet checked. A requested 0x5 with
    // 0x1 checked leaves 0x4, so the data is not there; a mask of 0 counts as complete.
    const unsigned open = s->data.mask & kIPDFull &
                          ~mhchecklib_rltn_pair_mask(ctx, s->data.IP, s->data.domain).checked_mask;
    return open == 0 ? 1u : 0u;
  }
  if (r == MHChDNSRltn_DD) {
    const auto *s = reinterpret_cast<const MHChQPrS_DD *>(query);
    const unsigned open =
        s->data.mask & kDDResolve &
        ~mhchecklib_rltn_pair_mask(ctx, s->data.domain1, s->data.domain2).checked_mask;
    return open == 0 ? 1u : 0u;
  }
  if (r == MHChDNSRltn_MTAD) {
    const auto *s = reinterpret_cast<const MHChQPrS_MTAD *>(query);
    MHChMTAPrS mta{};
    mta.frIP = s->data.frIP;
    mta.frHELO = s->data.frHELO;
    mta.frRDNS = s->data.frRDNS;
    MHChMTADRltnSplitS det{};
    const MHChMTADRltnS m = mhchecklib_MTAD_rltn_mask(ctx, &mta, s->data.domain, &det);
    const unsigned open = s->data.mask & ~m.checked_mask;
    // Bits outside kMTADOpen do not hold the query open.
    if ((open & kMTADOpen) == 0) return 1;
    // A bit that is not one of the HELO bits is still unknown, so the query has to go on.
    if ((open & kMTADOpenNoHelo) != 0) return 0;
    // Only HELO bits are left. They are given up when bit 0x1 of the IP to HELO pair and both bits
    // of 0x11 of the RDNS to HELO pair have been checked and none was found. If RDNS to HELO has
    // only 0x10 checked, the test fails and the query stays open.
    const bool failed = (det.IP_HELO.found_mask & 0x1u) == 0 &&
                        (det.RDNS_HELO.found_mask & 0x11u) == 0 &&
                        (det.IP_HELO.checked_mask & 0x1u) != 0 &&
                        (det.RDNS_HELO.checked_mask & 0x11u) == 0x11u;
    return failed ? 1u : 0u;
  }
  if (r == MHChDNSRltn_Object) return 1;
  return 0;
}

MHChErrT mhchecklib_query_update_all(PMHChDNSCtxS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  // A changed pair does not say which queries use it, so the awaited pair queries are all tested
  // again. When the snapshot fails, the flag stays set and the next call tries once more.
  if (ctx->update_rltn_q_fl) {
    std::vector<PMHChQPrS> awaited;
    if (!AwaitedSnapshot(ctx, &awaited)) return MHCheckErr_NoMemory;
    for (PMHChQPrS q : awaited) {
      if (IsPair(static_cast<unsigned>(q->rType))) {
        (void)mhchst_insert_data_to_array(&ctx->update_qa, &q);
      }
    }
  }
  // Updates may schedule more queries; the size is re-read every step.
  for (unsigned i = 0; i < mhchst_array_size(&ctx->update_qa); ++i) {
    PMHChQPrS q = *static_cast<PMHChQPrS *>(mhchst_array_get_item_by_index(&ctx->update_qa, i));
    // Queued queries can have become Done in the meantime; Update then does nothing with them.
    if (q != nullptr) Update(ctx, q);
  }
  mhchst_clear_array(&ctx->update_qa);
  ctx->update_rltn_q_fl = 0;
  return MHCheck_Ok;
}

// ---------------------------------------------------------------------------
// Requests

MHChErrT mhchecklib_dns_client_resolve(PMHChDNSClientS client, PMHChQPrS key) {
  // A request that is skipped for its type still returns Ok, and so does one whose query could not
  // be created. Callers that need to know use mhchecklib_dns_client_resolve_pr.
  if (client == nullptr || key == nullptr) return MHCheckErr_NullPointer;
  if (client->dns_ctx == nullptr) return MHCheckErr_InvParam;
  const unsigned r = static_cast<unsigned>(key->rType);
  if (Incorrect(r)) {
    QELSDK_WARN(mhch::kDnsSource, "mhchecklib_dns_client_resolve", __LINE__,
                "Warning: in 'mhchecklib_dns_client_resolve' - incorrect relation type %d for "
                "query - ignored",
                static_cast<int>(r));
    return MHCheck_Ok;
  }
  if (!Accepted(r)) {
    QELSDK_WARN(mhch::kDnsSource, "mhchecklib_dns_client_resolve", __LINE__,
                "Warning: in 'mhchecklib_dns_client_resolve' - unknown relation type %d for query "
                "- ignored",
                static_cast<int>(r));
    return MHCheck_Ok;
  }
  (void)Add(client->dns_ctx, client, key);
  return MHCheck_Ok;
}

PMHChQPrS mhchecklib_dns_client_subscribe_query(PMHChDNSClientS client, PMHChQPrS key) {
  if (client == nullptr || key == nullptr || client->dns_ctx == nullptr) return nullptr;
  const unsigned r = static_cast<unsigned>(key->rType);
  if (Incorrect(r)) {
    QELSDK_WARN(mhch::kDnsSource, "mhchecklib_dns_client_subscribe_query", __LINE__,
                "Warning: in 'mhchecklib_dns_client_subscribe_query' - incorrect relation type %d "
                "for query - ignored",
                static_cast<int>(r));
    return nullptr;
  }
  if (!Accepted(r)) {
    QELSDK_WARN(mhch::kDnsSource, "mhchecklib_dns_client_subscribe_query", __LINE__,
                "Warning: in 'mhchecklib_dns_client_subscribe_query' - unknown relation type %d "
                "for query - ignored",
                static_cast<int>(r));
    return nullptr;
  }
  // Subscribing does not make the client wait and does not raise the query to Waited, so by itself
  // it causes no question. If the returned query is already Done, no callback will follow, so the
  // caller has to look at its state.
  PMHChQPrS q = mhchecklib_query_create(client->dns_ctx, key);
  if (q != nullptr && ValidClient(client)) q->clq_mask[client->clientID] |= kSubscribed;
  return q;
}

// Returns -1 for bad input or a query that cannot be made, 1 when the data is already there and 0
// when the client now has to wait.
int mhchecklib_dns_client_resolve_pr(PMHChDNSClientS client, MHChQT qT, const void *qData) {
  if (client == nullptr || qData == nullptr || client->dns_ctx == nullptr) return -1;
  if (qT < MHChQ_A || qT > MHChQ_MTAD || qT == MHChQ_RRCtx) return -1;
  AnyKey key;
  if (KeyFromData(client->dns_ctx, qT, qData, &key) != MHCheck_Ok) return -1;
  PMHChQPrS q = Add(client->dns_ctx, client, &key.rr.head);
  if (q == nullptr) return -1;
  return q->state == MHChQSt_Done ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Hand-off and answers

MHChErrT mhchecklib_get_awaited_queries_pr(PMHChDNSCtxS ctx, PMHChDNSClientS clients[],
                                           unsigned clients_num, PMHChQS *queries,
                                           unsigned *q_num) {
  // The clients are checked before the outputs are set, so an invalid client leaves *queries and
  // *q_num as the caller had them.
  if (ctx == nullptr || clients == nullptr || queries == nullptr || q_num == nullptr) {
    return MHCheckErr_NullPointer;
  }
  if (ctx->hash_awaited_queries == nullptr) return MHCheckErr_InvParam;
  if (clients_num == 0) {
    *queries = nullptr;
    *q_num = 0;
    return MHCheck_Ok;
  }
  for (unsigned i = 0; i < clients_num; ++i) {
    if (clients[i] == nullptr || clients[i]->dns_ctx != ctx || !ValidClient(clients[i])) {
      return MHCheckErr_InvParam;
    }
  }
  *queries = nullptr;
  *q_num = 0;
  // Must run before counting: answers added since the last call are only queued, and this step
  // turns them into new lookups or finished queries.
  mhchecklib_query_update_all(ctx);
  const unsigned n = mhchecklib_query_num_awaited(ctx);
  if (n == 0) return MHCheck_Ok;
  std::vector<PMHChQPrS> awaited, aside;
  if (!AwaitedSnapshot(ctx, &awaited)) return MHCheckErr_NoMemory;
  auto *out = static_cast<PMHChQS>(std::calloc(n, sizeof(MHChQS)));
  if (out == nullptr) return MHCheckErr_NoMemory;
  unsigned filled = 0;
  try {
    for (PMHChQPrS q : awaited) {
      if (filled == n) break;
      bool wanted = false;
      for (unsigned i = 0; i < clients_num && !wanted; ++i) {
        wanted = (q->clq_mask[clients[i]->clientID] & kAwaits) != 0;
      }
      if (!wanted) continue;
      // A chained query has no question of its own to put to the caller. Its open links are in the
      // awaited table and are handed out one by one.
      if (IsChained(static_cast<unsigned>(q->rType))) continue;
      if (!FillRecord(ctx, q, &out[filled])) {
        // Giving up a query changes the tables and schedules its parents, so it is put off until
        // the records are built.
        aside.push_back(q);
        continue;
      }
      // Raised only after the record is complete, so asked_before reflects earlier hand-offs and a
      // query that could not be expressed is not counted as asked.
      mhchecklib_query_set_state(ctx, q, MHChQSt_Asked);
      ++filled;
    }
  } catch (const std::bad_alloc &) {
    mhchecklib_release_query_data(out, filled);
    std::free(out);
    return MHCheckErr_NoMemory;
  }
  // Lookups that follow from these empty answers are opened at the next update, so they appear in
  // a later call and not in this result.
  for (PMHChQPrS q : aside) SetDone(ctx, q);
  if (filled == 0) {
    std::free(out);
    out = nullptr;
  }
  *queries = out;
  *q_num = filled;
  return MHCheck_Ok;
}

// Frees the per-record structs but not the array, which remains for its owner to free, as the
// failure path above does. Clearing qData makes a second call on the same records harmless.
void mhchecklib_release_query_data(PMHChQS queries, unsigned q_num) {
  if (queries == nullptr) return;
  for (unsigned i = 0; i < q_num; ++i) {
    std::free(queries[i].qData);
    queries[i].qData = nullptr;
  }
}

// Takes one complete answer for a question that was asked. A PTR answer is keyed by the IP text,
// the others by a domain. With rrs_num 0 the query is finished without records.
MHChErrT mhchecklib_add_dns_pr(PMHChDNSCtxS ctx, const char *object, const char *const rrs[],
                               unsigned rrs_num, DNSRRT rrT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  if (rrs_num != 0 && rrs == nullptr) return MHCheckErr_InvParam;
  if (rrT < DNSRR_A || rrT > DNSRR_TXT) return MHCheckErr_InvParam;
  PDNSObjInfoS obj = rrT == DNSRR_PTR ? mhchecklib_check_in_IP(ctx, object)
                                      : mhchecklib_check_in_domain(ctx, object);
  if (obj == nullptr) return MHCheckErr_InvParam;
  MHChQPrS_RR key = RecordKey(mhchecklib_DNSRRT_to_DNSRelationT(rrT), obj);
  // An answer to a question that nobody waits for is refused here, before its records are looked
  // at.
  if (AskedQuery(ctx, &key.head) == nullptr) return MHCheckErr_InvParam;
  // Every record is checked before anything is stored.
  std::vector<PDNSObjInfoS> data;
  try {
    data.reserve(rrs_num);
    for (unsigned i = 0; i < rrs_num; ++i) {
      const char *t = rrs[i];
      PDNSObjInfoS d = nullptr;
      if (t != nullptr) {
        switch (rrT) {
          case DNSRR_A: d = mhchecklib_check_in_IP(ctx, t); break;
          case DNSRR_TXT: d = mhchecklib_check_in_binary(ctx, t); break;
          default: d = mhchecklib_check_in_domain(ctx, t); break;
        }
      }
      // One null or unreadable record rejects the whole answer, and the query stays open for a
      // corrected one.
      if (d == nullptr) return MHCheckErr_InvParam;
      data.push_back(d);
    }
  } catch (const std::bad_alloc &) {
    return MHCheckErr_NoMemory;
  }
  if (data.empty()) {
    AddDnsInfo(ctx, obj, nullptr, rrT);
  } else {
    // The first pass makes the query Done and schedules its parents; the remaining passes only
    // store their record.
    for (PDNSObjInfoS d : data) AddDnsInfo(ctx, obj, d, rrT);
  }
  return MHCheck_Ok;
}

// Only a pass is stored as a relation. Other results just finish the query and later read back as
// None.
MHChErrT mhchecklib_add_spf_check_result_pr(PMHChDNSCtxS ctx, const char *domain, const char *IP,
                                            MHChSPFResT spf_res) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (domain == nullptr || IP == nullptr) return MHCheckErr_InvParam;
  PDNSObjInfoS d = mhchecklib_check_in_domain(ctx, domain);
  PDNSObjInfoS ip = mhchecklib_check_in_IP(ctx, IP);
  if (d == nullptr || ip == nullptr) return MHCheckErr_InvParam;
  MHChQPrS_SPF key{};
  key.head.rType = MHChDNSRltn_SPF;
  key.data.domain = d;
  key.data.IP = ip;
  PMHChQPrS q = AskedQuery(ctx, &key.head);
  if (q == nullptr) return MHCheckErr_InvParam;
  if (spf_res == MHChSPFRes_Pass) mhchecklib_create_SPF_pass(ctx, d, ip);
  mhchecklib_query_set_state(ctx, q, MHChQSt_Done);
  return MHCheck_Ok;
}

// Returns -2 for null arguments, -1 for a bad type or object, 1 while the query is not Done and 0
// with the list. The list is the one ObjList gives and is not copied here, so callers should not
// change it.
int mhchecklib_get_dns_pr(PMHChDNSCtxS ctx, const char *object, DNSRRT rrT, PMHCheckArrayS *rrs) {
  if (ctx == nullptr || object == nullptr || rrs == nullptr) return -2;
  *rrs = nullptr;
  if (rrT < DNSRR_A || rrT > DNSRR_TXT) return -1;
  PDNSObjInfoS obj = rrT == DNSRR_PTR ? mhchecklib_check_in_IP(ctx, object)
                                      : mhchecklib_check_in_domain(ctx, object);
  if (obj == nullptr) return -1;
  const unsigned rT = mhchecklib_DNSRRT_to_DNSRelationT(rrT);
  MHChQPrS_RR key = RecordKey(rT, obj);
  if (!mhchecklib_query_is_done(ctx, &key.head, nullptr)) return 1;
  *rrs = ObjList(obj, rT);
  return 0;
}

// Uses the same return codes as mhchecklib_get_dns_pr. *res stays Unknown unless the query is
// Done; then it is Pass if the domain's SPF list holds this IP and None otherwise.
int mhchecklib_get_spf_check_result_pr(PMHChDNSCtxS ctx, const char *domain, const char *IP,
                                       MHChSPFResT *res) {
  if (ctx == nullptr || domain == nullptr || IP == nullptr || res == nullptr) return -2;
  *res = MHChSPFRes_Unknown;
  PDNSObjInfoS d = mhchecklib_check_in_domain(ctx, domain);
  PDNSObjInfoS ip = mhchecklib_check_in_IP(ctx, IP);
  if (d == nullptr || ip == nullptr) return -1;
  MHChQPrS_SPF key{};
  key.head.rType = MHChDNSRltn_SPF;
  key.data.domain = d;
  key.data.IP = ip;
  if (!mhchecklib_query_is_done(ctx, &key.head, nullptr)) return 1;
  PMHCheckArrayS passed = ObjList(d, MHChDNSRltn_SPF);
  *res = mhchecklib_search_object_in_array(passed, mhchst_array_size(passed), ip, 0) != nullptr
             ? MHChSPFRes_Pass
             : MHChSPFRes_None;
  return 0;
}

// Completes a stored query with an empty answer. This ends the wait for the other clients on the
// same query too, not only for the caller. An RRCtx request is accepted and does nothing.
MHChErrT mhchecklib_interrupt_awaited_query_pr(PMHChDNSCtxS ctx, MHChQT qT, const void *qData) {
  if (ctx == nullptr || qData == nullptr) return MHCheckErr_NullPointer;
  if (qT == MHChQ_RRCtx) return MHCheck_Ok;
  AnyKey key;
  const MHChErrT r = KeyFromData(ctx, qT, qData, &key);
  if (r != MHCheck_Ok) return r;
  PMHChQPrS q = mhchecklib_query_search(ctx, &key.rr.head);
  if (q == nullptr) return MHCheckErr_InvParam;
  SetDone(ctx, q);
  return MHCheck_Ok;
}

MHChErrT mhchecklib_dns_client_interrupt_all_queries(PMHChDNSClientS client) {
  if (client == nullptr) return MHCheckErr_NullPointer;
  if (client->dns_ctx == nullptr || !ValidClient(client)) return MHCheckErr_InvParam;
  PMHChDNSCtxS ctx = client->dns_ctx;
  mhchecklib_query_update_all(ctx);
  if (mhchecklib_query_num_awaited(ctx) == 0) return MHCheck_Ok;
  std::vector<PMHChQPrS> awaited;
  if (!AwaitedSnapshot(ctx, &awaited)) return MHCheckErr_NoMemory;
  const unsigned id = static_cast<unsigned>(client->clientID);
  for (PMHChQPrS q : awaited) {
    // The state is tested again because finishing a chained query also finishes its links, which
    // may come later in the snapshot. A query shared with other clients becomes Done for them as
    // well.
    if ((q->clq_mask[id] & kAwaits) != 0 && q->state != MHChQSt_Done) SetDone(ctx, q);
  }
  return MHCheck_Ok;
}

// Works like the per-client variant, but without the test for who waits, so it empties the awaited
// set taken in the snapshot.
MHChErrT mhchecklib_query_interrupt_awaited_all(PMHChDNSCtxS ctx) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (ctx->hash_awaited_queries == nullptr) return MHCheckErr_InvParam;
  mhchecklib_query_update_all(ctx);
  std::vector<PMHChQPrS> awaited;
  if (!AwaitedSnapshot(ctx, &awaited)) return MHCheckErr_NoMemory;
  for (PMHChQPrS q : awaited) {
    if (q->state != MHChQSt_Done) SetDone(ctx, q);
  }
  return MHCheck_Ok;
}

unsigned mhchecklib_dns_client_is_wait_for_dns_data(PMHChDNSClientS client) {
  if (client == nullptr || !ValidClient(client)) return 0;
  // In this mode the client does not wait for answers: what it still awaits is completed as empty
  // before the counter is read.
  if (client->no_dns_info_mode) (void)mhchecklib_dns_client_interrupt_all_queries(client);
  // Answers and interrupts only schedule follow-up work. Without this step a chained or pair query
  // that is ready to finish would still be counted as awaited.
  mhchecklib_query_update_all(client->dns_ctx);
  return mhchecklib_dns_client_num_awaited_queries(client) > 0 ? 1u : 0u;
}

}  // extern "C"
