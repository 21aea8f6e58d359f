// Record lists, answer propagation, searches and record contexts of the
// header-chain checker's DNS context (see mhchecklib_rr.h).
#include <cstdlib>
#include <cstring>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_hashtable_internal.h"

namespace {

// kListStart is the starting size given to each new member list. The four table sizes below it are
// chosen in mhchecklib_dns_object_add_relation_ctx together with the table they belong to.
constexpr unsigned kListStart = 2;
constexpr unsigned kACtxMin = 15;
constexpr unsigned kMXCtxMin = 30;
constexpr unsigned kNSCtxMin = 30;
constexpr unsigned kIPCtxMin = 10;

// Record relations that each object type keeps lists of. A relation's slot
// number is only meaningful for the object type that owns it (slot 0 is PTR
// for an IP, SPF for a domain, Ext_TXT for a text).
bool OwnsRelation(int type, unsigned rT) {
  // Because slot 0 has a different meaning per type, asking an IP for its SPF list without this
  // test would hand back its PTR list. A relation added to the enum has to be listed here too, or
  // reads of it give null and adds to it are dropped.
  switch (rT) {
    case MHChDNSRltn_PTR:
    case MHChDNSRltn_A_PTR:
    case MHChDNSRltn_Ext_A:
    case MHChDNSRltn_Ext_SPF:
      return type == MHChDNSObj_IP;
    case MHChDNSRltn_SPF:
    case MHChDNSRltn_TXT:
    case MHChDNSRltn_A:
    case MHChDNSRltn_PTR_A:
    case MHChDNSRltn_MX:
    case MHChDNSRltn_A_MX:
    case MHChDNSRltn_PTR_A_MX:
    case MHChDNSRltn_NS:
    case MHChDNSRltn_A_NS:
    case MHChDNSRltn_PTR_A_NS:
    case MHChDNSRltn_Ext_PTR:
    case MHChDNSRltn_Ext_MX:
    case MHChDNSRltn_Ext_NS:
      return type == MHChDNSObj_Domain;
    case MHChDNSRltn_Ext_TXT:
      return type == MHChDNSObj_Binary;
    default:
      return false;
  }
}

// The object's list of relation `rT`, or null (absent, or not a relation of
// the object's type).
PMHCheckArrayS List(const DNSObjectInfoStruct *obj, unsigned rT) {
  // A null result is an ordinary answer here, meaning nothing stored yet. Callers pass it straight
  // to Count and loop over it, so they depend on a null list counting as 0.
  if (obj == nullptr || !OwnsRelation(obj->object.type, rT)) return nullptr;
  return mhch::SlotList(obj, mhchecklib_DNSRelationT_to_DNSObjRRT(rT));
}

unsigned Count(const MHCheckArrayS *list) { return mhchst_array_size(list); }

PDNSObjInfoS Member(const MHCheckArrayS *list, unsigned i) {
  // The array stores object pointers, so the item address is a pointer to a pointer and is
  // dereferenced once more. Callers in this namespace use the result without a null check, which
  // holds as long as the index stays below Count.
  auto *cell = static_cast<PDNSObjInfoS *>(mhchst_array_get_item_by_index(list, i));
  return cell == nullptr ? nullptr : *cell;
}

bool Contains(const MHCheckArrayS *list, const DNSObjectInfoStruct *obj) {
  const unsigned n = Count(list);
  // Members are compared by pointer, not by text, and the scan is linear, so each add costs one
  // pass over the list.
  for (unsigned i = 0; i < n; ++i) {
    if (Member(list, i) == obj) return true;
  }
  return false;
}

// Owner.list(rT) += member.
void Add(PMHChMemS mem, PDNSObjInfoS owner, unsigned rT, PDNSObjInfoS member) {
  mhchecklib_add_rr_to_array(mem, owner, member, static_cast<MHChDNSRltnT>(rT));
}

// Owner.list(rT) += every member of `from`.
void AddAll(PMHChMemS mem, PDNSObjInfoS owner, unsigned rT, const MHCheckArrayS *from) {
  // Indexed access re-reads the cells each step: adding may grow another
  // list, never `from` itself (an object's lists are distinct slots).
  for (unsigned i = 0; i < Count(from); ++i) Add(mem, owner, rT, Member(from, i));
}

PDNSObjInfoS TableSearch(DNSRRCtx t, PDNSObjInfoS obj) {
  // A table that was not created is treated as an empty one. What counts as a match is decided by
  // the equality function the table was created with, and the pointer returned is the one stored
  // in the table.
  if (t == nullptr || obj == nullptr) return nullptr;
  return static_cast<PDNSObjInfoS>(qelsdk_hashtable_search(t, obj));
}

// Tables of a record-context type: PTR -> IP_ctx; A, MX, NS -> that table;
// D -> the three domain tables. Returns the count written to `out`.
unsigned SelectTables(const DNSObjectInfoStruct *o, MHChDNSObjCtxT type, DNSRRCtx out[3]) {
  // An object whose contexts were not built yields 0 tables, so a search on it finds nothing
  // instead of failing. The tables written to `out` can themselves be null, which TableSearch and
  // mhchecklib_is_RR_ctxs_overlap accept.
  if (o == nullptr || o->ctxs == nullptr) return 0;
  switch (type) {
    case MHChDNSObjCtx_PTR: out[0] = o->ctxs->IP_ctx; return 1;
    case MHChDNSObjCtx_A: out[0] = o->ctxs->A_ctx; return 1;
    case MHChDNSObjCtx_MX: out[0] = o->ctxs->MX_ctx; return 1;
    case MHChDNSObjCtx_NS: out[0] = o->ctxs->NS_ctx; return 1;
    case MHChDNSObjCtx_D:
      // This order is also the search order: a member present in both the A and the NS table is
      // reported from the A table.
      out[0] = o->ctxs->A_ctx;
      out[1] = o->ctxs->MX_ctx;
      out[2] = o->ctxs->NS_ctx;
      return 3;
    default: return 0;
  }
}

// Record-context building of a domain's A, MX or NS table.
MHChErrT BuildHostCtx(PMHChDNSCtxS ctx, PDNSObjInfoS d, unsigned rT) {
  // The domain is a member of its own table, so two objects can overlap directly and not just
  // through their records. This first call also creates the table, so it exists even when the
  // domain has no records. For a domain d with address ip, whose PTR name is p, the A table
  // receives d, d's truncated object, ip, ip's tr_object and p's truncated object.
  MHChErrT r = mhchecklib_dns_object_add_relation_ctx(ctx, d, d, static_cast<MHChDNSRltnT>(rT));
  if (r == MHCheck_Ok) r = mhchecklib_dns_object_add_relation_ctx(ctx, d, d->tr_object, static_cast<MHChDNSRltnT>(rT));
  if (r != MHCheck_Ok) return r;
  // Shared by all three tables: the A table passes the domain's own addresses, the MX and NS
  // tables pass those of each host. Repeated members are harmless, since
  // mhchecklib_dns_object_add_relation_ctx skips an object the table already has.
  auto add_addresses = [&](const MHCheckArrayS *ips) -> MHChErrT {
    for (unsigned i = 0; i < Count(ips); ++i) {
      PDNSObjInfoS ip = Member(ips, i);
      MHChErrT e = mhchecklib_dns_object_add_relation_ctx(ctx, d, ip, static_cast<MHChDNSRltnT>(rT));
      if (e == MHCheck_Ok) e = mhchecklib_dns_object_add_relation_ctx(ctx, d, ip->tr_object, static_cast<MHChDNSRltnT>(rT));
      if (e != MHCheck_Ok) return e;
      const MHCheckArrayS *ptrs = List(ip, MHChDNSRltn_PTR);
      for (unsigned j = 0; j < Count(ptrs); ++j) {
        // PTR names enter through their truncated object alone, so two addresses whose names
        // differ but share that object still meet in an overlap search.
        e = mhchecklib_dns_object_add_relation_ctx(ctx, d, Member(ptrs, j)->tr_object,
                                                   static_cast<MHChDNSRltnT>(rT));
        if (e != MHCheck_Ok) return e;
      }
    }
    return MHCheck_Ok;
  };
  // The A table ends one step from the domain. MX and NS go one step further, through each host to
  // that host's own A list.
  if (rT == MHChDNSRltn_A) return add_addresses(List(d, MHChDNSRltn_A));
  const MHCheckArrayS *hosts = List(d, rT);
  for (unsigned i = 0; i < Count(hosts); ++i) {
    PDNSObjInfoS h = Member(hosts, i);
    r = mhchecklib_dns_object_add_relation_ctx(ctx, d, h, static_cast<MHChDNSRltnT>(rT));
    if (r == MHCheck_Ok) r = mhchecklib_dns_object_add_relation_ctx(ctx, d, h->tr_object, static_cast<MHChDNSRltnT>(rT));
    if (r == MHCheck_Ok) r = add_addresses(List(h, MHChDNSRltn_A));
    // The first failure ends the build. Members already inserted stay in the table, and a later
    // call adds what is still absent.
    if (r != MHCheck_Ok) return r;
  }
  return MHCheck_Ok;
}

MHChErrT BuildIPCtx(PMHChDNSCtxS ctx, PDNSObjInfoS ip) {
  // The PTR relation is used for every insert because it selects IP_ctx, even for the domains
  // taken from the Ext_A list below.
  const MHChDNSRltnT rT = MHChDNSRltn_PTR;
  MHChErrT r = mhchecklib_dns_object_add_relation_ctx(ctx, ip, ip, rT);
  if (r == MHCheck_Ok) r = mhchecklib_dns_object_add_relation_ctx(ctx, ip, ip->tr_object, rT);
  const MHCheckArrayS *ptrs = List(ip, MHChDNSRltn_PTR);
  for (unsigned i = 0; r == MHCheck_Ok && i < Count(ptrs); ++i) {
    r = mhchecklib_dns_object_add_relation_ctx(ctx, ip, Member(ptrs, i)->tr_object, rT);
  }
  const MHCheckArrayS *owners = List(ip, MHChDNSRltn_Ext_A);
  // Domains that resolve to this address are added both whole and truncated, while the PTR names
  // above are added truncated only. The status in the loop condition skips this loop when an
  // earlier insert failed.
  for (unsigned i = 0; r == MHCheck_Ok && i < Count(owners); ++i) {
    PDNSObjInfoS d = Member(owners, i);
    r = mhchecklib_dns_object_add_relation_ctx(ctx, ip, d, rT);
    if (r == MHCheck_Ok) r = mhchecklib_dns_object_add_relation_ctx(ctx, ip, d->tr_object, rT);
  }
  return r;
}

// Copies of one list for a record-context result. Each returns false only
// when the copy cannot be allocated; the output then stays empty.
void CopyDomains(const MHCheckArrayS *list, PMHChCDomainS *out, unsigned *size) {
  // An empty list or a failed allocation returns without touching the outputs, so the caller has
  // to zero them beforehand, as mhchecklib_dns_object_get_RRCtx does.
  const unsigned n = Count(list);
  if (n == 0) return;
  // One entry more than the list needs is allocated, and calloc leaves it zeroed as the end mark.
  // Two members give three entries, with a size of 2.
  auto *copy = static_cast<PMHChCDomainS>(std::calloc(static_cast<size_t>(n) + 1, sizeof(MHChCDomainS)));
  if (copy == nullptr) return;
  for (unsigned i = 0; i < n; ++i) {
    const PDNSObjInfoS m = Member(list, i);
    // The text pointer is copied, not the text, so the result must not outlive the DNS context's
    // strings.
    copy[i].value = m->object.data.value;
    copy[i].tr_shift = m->object.data.tr_shift;
  }
  *out = copy;
  *size = n;
}

void CopyTexts(const MHCheckArrayS *list, const char ***out, unsigned *size) {
  const unsigned n = Count(list);
  if (n == 0) return;
  auto *copy = static_cast<const char **>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (copy == nullptr) return;
  for (unsigned i = 0; i < n; ++i) copy[i] = Member(list, i)->object.data.value;
  *out = copy;
  *size = n;
}

// IP members are handed out in forward form, through their reversed-text
// objects; members without one are left out.
void CopyIPs(PMHChDNSCtxS ctx, const MHCheckArrayS *list, const char ***out, unsigned *size) {
  const unsigned n = Count(list);
  if (n == 0) return;
  // Exactly n cells are allocated and no closing null is added, unlike the two copies above, so a
  // reader must go by the size.
  auto *copy = static_cast<const char **>(std::calloc(n, sizeof(char *)));
  if (copy == nullptr) return;
  unsigned w = 0;
  for (unsigned i = 0; i < n; ++i) {
    PDNSObjInfoS r = mhchecklib_dns_object_init_IPR(ctx, Member(list, i));
    // `w` moves only when a text was obtained, which keeps the result free of gaps. With three
    // members of which the second has no reversed object, the cells 0 and 1 are filled and the
    // size is 2.
    if (r != nullptr) copy[w++] = r->object.data.value;
  }
  // Freeing here keeps the output null whenever its size is 0.
  if (w == 0) {
    std::free(copy);
    return;
  }
  *out = copy;
  *size = w;
}

}  // namespace

extern "C" {

void mhchecklib_add_rr_to_array(PMHChMemS mem, PDNSObjInfoS owner, PDNSObjInfoS member,
                                MHChDNSRltnT rT) {
  if (mem == nullptr || owner == nullptr || member == nullptr) return;
  const int slot = mhchecklib_DNSRelationT_to_DNSObjRRT(rT);
  // Only the owner's type is tested against the relation. The member's type is left to the
  // callers, which is why mhchecklib_create_RR and mhchecklib_create_SPF_pass test both objects
  // first.
  if (slot < 0 || !OwnsRelation(owner->object.type, rT) || owner->rrs.rr_array == nullptr) return;
  // This is a reference to the owner's cell, so assigning `fresh` below attaches the new list to
  // the owner. The assignment comes after the initialisation, so the owner does not point at an
  // uninitialised list.
  PMHCheckArrayS &list = owner->rrs.rr_array[slot];
  if (list == nullptr) {
    auto *fresh = static_cast<PMHCheckArrayS>(mhchecklib_memory_get(mem, 1, sizeof(MHCheckArrayS)));
    if (fresh == nullptr) return;
    mhchst_init_array(fresh, kListStart, sizeof(PDNSObjInfoS), nullptr, nullptr);
    list = fresh;
  }
  // This check makes storing the same answer twice harmless, and it lets the chained rules offer a
  // member that another path has already added.
  if (Contains(list, member)) return;
  (void)mhchst_insert_data_to_array(list, &member);
}

void mhchecklib_add_rrs_to_array(PMHChMemS mem, PDNSObjInfoS owner, PDNSObjInfoS *members,
                                 unsigned count, MHChDNSRltnT rT) {
  if (members == nullptr) return;
  // Each member is handled on its own, so a null entry is skipped and the rest are still added.
  for (unsigned i = 0; i < count; ++i) mhchecklib_add_rr_to_array(mem, owner, members[i], rT);
}

void mhchecklib_create_RR(PMHChDNSCtxS ctx, PDNSObjInfoS owner, PDNSObjInfoS data, DNSRRT rrT) {
  if (ctx == nullptr || owner == nullptr || data == nullptr) return;
  if (rrT < DNSRR_A || rrT > DNSRR_TXT) return;
  // The second argument selects the side of the record, 1 for the owner and 0 for the data.
  // Checking both before any Add prevents a record from being stored in one direction only.
  if (owner->object.type != mhchecklib_DNSRRT_to_DNSObjT(rrT, 1) ||
      data->object.type != mhchecklib_DNSRRT_to_DNSObjT(rrT, 0)) {
    return;
  }
  PMHChMemS mem = &ctx->mem_blocks;
  switch (rrT) {
    // Suppose domain m already names d as MX and ip already has the PTR name p. Storing d -> ip
    // then gives d.A += ip, ip.Ext_A += d, d.PTR_A += p, m.A_MX += ip and m.PTR_A_MX += p.
    case DNSRR_A: {
      PDNSObjInfoS d = owner, ip = data;
      Add(mem, d, MHChDNSRltn_A, ip);
      Add(mem, ip, MHChDNSRltn_Ext_A, d);
      AddAll(mem, d, MHChDNSRltn_PTR_A, List(ip, MHChDNSRltn_PTR));
      const MHCheckArrayS *ext_ptr = List(d, MHChDNSRltn_Ext_PTR);
      // The members of Ext_PTR are the addresses whose PTR names d. If ip is one of them, its own
      // A_PTR list gains ip itself, which shows that the name and the address point at each other.
      for (unsigned i = 0; i < Count(ext_ptr); ++i) Add(mem, Member(ext_ptr, i), MHChDNSRltn_A_PTR, ip);
      const MHCheckArrayS *ext_mx = List(d, MHChDNSRltn_Ext_MX);
      for (unsigned i = 0; i < Count(ext_mx); ++i) {
        PDNSObjInfoS m = Member(ext_mx, i);
        Add(mem, m, MHChDNSRltn_A_MX, ip);
        AddAll(mem, m, MHChDNSRltn_PTR_A_MX, List(ip, MHChDNSRltn_PTR));
      }
      const MHCheckArrayS *ext_ns = List(d, MHChDNSRltn_Ext_NS);
      for (unsigned i = 0; i < Count(ext_ns); ++i) {
        PDNSObjInfoS n = Member(ext_ns, i);
        Add(mem, n, MHChDNSRltn_A_NS, ip);
        AddAll(mem, n, MHChDNSRltn_PTR_A_NS, List(ip, MHChDNSRltn_PTR));
      }
      break;
    }
    case DNSRR_MX:
    case DNSRR_NS: {
      // MX and NS follow the same rules and differ only in the four lists they fill, so a change
      // to the steps below affects both.
      const bool mx = rrT == DNSRR_MX;
      const unsigned direct = mx ? MHChDNSRltn_MX : MHChDNSRltn_NS;
      const unsigned reverse = mx ? MHChDNSRltn_Ext_MX : MHChDNSRltn_Ext_NS;
      const unsigned addrs = mx ? MHChDNSRltn_A_MX : MHChDNSRltn_A_NS;
      const unsigned names = mx ? MHChDNSRltn_PTR_A_MX : MHChDNSRltn_PTR_A_NS;
      PDNSObjInfoS d = owner, h = data;
      Add(mem, d, direct, h);
      Add(mem, h, reverse, d);
      // Only the host addresses known at this moment are copied. An address that arrives later
      // reaches d through the Ext_MX or Ext_NS entry just stored, which the A case walks.
      const MHCheckArrayS *h_a = List(h, MHChDNSRltn_A);
      for (unsigned i = 0; i < Count(h_a); ++i) {
        PDNSObjInfoS ip = Member(h_a, i);
        Add(mem, d, addrs, ip);
        AddAll(mem, d, names, List(ip, MHChDNSRltn_PTR));
      }
      break;
    }
    case DNSRR_PTR: {
      PDNSObjInfoS ip = owner, p = data;
      Add(mem, ip, MHChDNSRltn_PTR, p);
      Add(mem, p, MHChDNSRltn_Ext_PTR, ip);
      AddAll(mem, ip, MHChDNSRltn_A_PTR, List(p, MHChDNSRltn_A));
      // A new PTR name has to travel two steps back: to each domain that resolves to ip, then to
      // each domain that uses that one as MX or NS. These are the same entries the A case makes
      // when the PTR was already there, so both places must be changed together.
      const MHCheckArrayS *ext_a = List(ip, MHChDNSRltn_Ext_A);
      for (unsigned i = 0; i < Count(ext_a); ++i) {
        PDNSObjInfoS d2 = Member(ext_a, i);
        Add(mem, d2, MHChDNSRltn_PTR_A, p);
        const MHCheckArrayS *ext_mx = List(d2, MHChDNSRltn_Ext_MX);
        for (unsigned j = 0; j < Count(ext_mx); ++j) Add(mem, Member(ext_mx, j), MHChDNSRltn_PTR_A_MX, p);
        const MHCheckArrayS *ext_ns = List(d2, MHChDNSRltn_Ext_NS);
        for (unsigned j = 0; j < Count(ext_ns); ++j) Add(mem, Member(ext_ns, j), MHChDNSRltn_PTR_A_NS, p);
      }
      break;
    }
    case DNSRR_TXT:
      // Texts take part in no chain, so the direct and the reverse entry are all there is to
      // store.
      Add(mem, owner, MHChDNSRltn_TXT, data);
      Add(mem, data, MHChDNSRltn_Ext_TXT, owner);
      break;
    default:
      break;
  }
}

void mhchecklib_create_SPF_pass(PMHChDNSCtxS ctx, PDNSObjInfoS domain, PDNSObjInfoS ip) {
  if (ctx == nullptr || domain == nullptr || ip == nullptr) return;
  // Both types are checked here because Add tests just its owner. With a wrong `ip`, the first Add
  // would otherwise still put it in the domain's SPF list.
  if (domain->object.type != MHChDNSObj_Domain || ip->object.type != MHChDNSObj_IP) return;
  Add(&ctx->mem_blocks, domain, MHChDNSRltn_SPF, ip);
  Add(&ctx->mem_blocks, ip, MHChDNSRltn_Ext_SPF, domain);
}

void mhchecklib_create_A_with_www(PMHChDNSCtxS ctx, PDNSObjInfoS domain, PDNSObjInfoS ip) {
  if (ctx == nullptr || domain == nullptr || domain->object.type != MHChDNSObj_Domain) return;
  const char *value = domain->object.data.value;
  if (ip != nullptr) {
    mhchecklib_create_RR(ctx, domain, ip, DNSRR_A);
    if (std::strncmp(value, "www.", 4) == 0) {
      PDNSObjInfoS base = mhchecklib_dns_object_search(ctx, value + 4, MHChDNSObj_Domain);
      if (base != nullptr && base != domain) mhchecklib_create_RR(ctx, base, ip, DNSRR_A);
    }
  }
  char www[MAX_DOMAIN_LEN_RFC];
  if (mhchecklib_get_www(www, value, sizeof www) == nullptr) return;
  PDNSObjInfoS w = mhchecklib_dns_object_search(ctx, www, MHChDNSObj_Domain);
  // With `w` different from `domain`, the loop adds to another object's A list and not to the one
  // it is walking.
  if (w == nullptr || w == domain) return;
  const MHCheckArrayS *w_a = List(w, MHChDNSRltn_A);
  for (unsigned i = 0; i < Count(w_a); ++i) mhchecklib_create_RR(ctx, domain, Member(w_a, i), DNSRR_A);
}

unsigned mhchecklib_have_object_dns_info(PMHChDNSCtxS ctx, const char *value, MHChDNSObjT type,
                                         DNSRRT rrT) {
  if (rrT < DNSRR_A || rrT > DNSRR_TXT) return 0;
  PDNSObjInfoS obj = mhchecklib_dns_object_search(ctx, value, type);
  if (obj == nullptr) return 0;
  // A record type that the object's type does not own gives a null list and so 0, for example an A
  // query on an IP object.
  return Count(List(obj, mhchecklib_DNSRRT_to_DNSRelationT(rrT)));
}

PDNSObjInfoS mhchecklib_search_object_in_array(PMHCheckArrayS array, unsigned count,
                                               PDNSObjInfoS object, unsigned trunc_fl) {
  if (array == nullptr || count == 0 || object == nullptr) return nullptr;
  // The count is capped at the real list length, so a caller may pass a larger number without
  // reading past the end.
  const unsigned n = count < Count(array) ? count : Count(array);
  for (unsigned i = 0; i < n; ++i) {
    PDNSObjInfoS m = Member(array, i);
    // In truncated mode the result can be a different object from the one asked for, because it is
    // the list member that shares its tr_object.
    if (trunc_fl ? (m->tr_object == object->tr_object) : (m == object)) return m;
  }
  return nullptr;
}

PDNSObjInfoS mhchecklib_search_in_dns_object_ctx_section(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                                         MHChDNSRltnT section,
                                                         unsigned relation_level,
                                                         PDNSObjInfoS data, unsigned trunc_fl) {
  if (ctx == nullptr || object == nullptr || data == nullptr || relation_level > 2) return nullptr;
  // The Object section has no list behind it, so the object itself is compared. A hit returns
  // `object`, not `data`, which matters in truncated mode where the two can differ.
  if (section == MHChDNSRltn_Object) {
    const bool hit = trunc_fl ? object->tr_object == data->tr_object : object == data;
    return hit ? object : nullptr;
  }
  PMHCheckArrayS list = List(object, section);
  return mhchecklib_search_object_in_array(list, Count(list), data, trunc_fl);
}

PDNSObjInfoS mhchecklib_search_rr_arrays_overlap(PMHCheckArrayS a1, PMHCheckArrayS a2,
                                                 unsigned trunc_fl) {
  const unsigned n1 = Count(a1), n2 = Count(a2);
  // The order of `a1` decides which match wins: for {x, y} against {y, x} the exact search returns
  // x.
  for (unsigned i = 0; i < n1; ++i) {
    PDNSObjInfoS m1 = Member(a1, i);
    for (unsigned j = 0; j < n2; ++j) {
      PDNSObjInfoS m2 = Member(a2, j);
      if (trunc_fl) {
        if (m1->tr_object == m2->tr_object) return m2;
      } else if (m1 == m2) {
        return m1;
      }
    }
  }
  return nullptr;
}

const char *mhchecklib_get_uniq_PTR_domain_truncated(PMHCheckArrayS ptr_list, unsigned *MPTR_fl) {
  // Clearing the flag first separates the two null results: null with 0 means an empty list, null
  // with 1 means the names disagree.
  if (MPTR_fl != nullptr) *MPTR_fl = 0;
  const unsigned n = Count(ptr_list);
  if (n == 0) return nullptr;
  const char *first = Member(ptr_list, 0)->tr_object->object.data.value;
  for (unsigned i = 1; i < n; ++i) {
    // The truncated names are compared as text, not by pointer. One difference settles the answer,
    // so the scan stops there.
    if (std::strcmp(first, Member(ptr_list, i)->tr_object->object.data.value) != 0) {
      if (MPTR_fl != nullptr) *MPTR_fl = 1;
      return nullptr;
    }
  }
  return first;
}

PMHChDNSObjCtxS mhchecklib_dns_obj_ctx_create(void) {
  // The zeroed memory matters, because a null table pointer is how the rest of the code recognises
  // a table that was not built.
  auto *set = static_cast<PMHChDNSObjCtxS>(std::calloc(1, sizeof(MHCheckDNSObjectCtxStruct)));
  if (set == nullptr) {
    QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_dns_obj_ctx_create", __LINE__, 0,
                 MHCheckErr_NoMemory, "Error: no memory for creation MHChDNSObjCtxS");
  }
  return set;
}

void mhchecklib_dns_obj_ctx_release(PMHChDNSObjCtxS set) {
  if (set == nullptr) return;
  qelsdk_hashtable_destroy(set->A_ctx);
  qelsdk_hashtable_destroy(set->MX_ctx);
  qelsdk_hashtable_destroy(set->NS_ctx);
  qelsdk_hashtable_destroy(set->IP_ctx);
  // The set itself is not freed here. With the pointers cleared, a second release does not destroy
  // the same tables again, and a set still attached to an object can have its tables created anew.
  set->A_ctx = set->MX_ctx = set->NS_ctx = set->IP_ctx = nullptr;
}

MHChErrT mhchecklib_dns_object_add_relation_ctx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                                PDNSObjInfoS data, MHChDNSRltnT rT) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  size_t field;
  unsigned min_size;
  // The table is remembered as an offset, not as a pointer, because the object may have no context
  // set yet. Relations without a table return before anything is allocated.
  switch (static_cast<unsigned>(rT)) {
    case MHChDNSRltn_Object:
      if (object->object.type == MHChDNSObj_IP) {
        field = offsetof(MHCheckDNSObjectCtxStruct, IP_ctx);
        min_size = kIPCtxMin;
      } else if (object->object.type == MHChDNSObj_Domain) {
        field = offsetof(MHCheckDNSObjectCtxStruct, A_ctx);
        min_size = kACtxMin;
      } else {
        return MHCheck_Ok;
      }
      break;
    case MHChDNSRltn_PTR:
    case MHChDNSRltn_Ext_A:
    case MHChDNSRltn_A_PTR:
      field = offsetof(MHCheckDNSObjectCtxStruct, IP_ctx);
      min_size = kIPCtxMin;
      break;
    case MHChDNSRltn_A:
    case MHChDNSRltn_PTR_A:
      field = offsetof(MHCheckDNSObjectCtxStruct, A_ctx);
      min_size = kACtxMin;
      break;
    case MHChDNSRltn_MX:
    case MHChDNSRltn_A_MX:
    case MHChDNSRltn_PTR_A_MX:
      field = offsetof(MHCheckDNSObjectCtxStruct, MX_ctx);
      min_size = kMXCtxMin;
      break;
    case MHChDNSRltn_NS:
    case MHChDNSRltn_A_NS:
    case MHChDNSRltn_PTR_A_NS:
      field = offsetof(MHCheckDNSObjectCtxStruct, NS_ctx);
      min_size = kNSCtxMin;
      break;
    default:
      return MHCheck_Ok;
  }
  if (object->ctxs == nullptr) {
    object->ctxs = mhchecklib_dns_obj_ctx_create();
    if (object->ctxs == nullptr) {
      QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_dns_object_add_relation_ctx", __LINE__, 0,
                   MHCheckErr_Fail, "Error: failed to create dns-ctx");
      return MHCheckErr_Fail;
    }
  }
  // The offset is added to the set's address as bytes and read as a table pointer, so every field
  // chosen above must be of type DNSRRCtx.
  auto *table = reinterpret_cast<DNSRRCtx *>(reinterpret_cast<unsigned char *>(object->ctxs) + field);
  if (*table == nullptr) {
    *table = qelsdk_hashtable_create(min_size, mhchecklib_DNSObjCtx_hash,
                                     mhchecklib_DNSObjCtx_hash_equal, 0);
    if (*table == nullptr) {
      QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_dns_object_add_relation_ctx", __LINE__, 0,
                   MHCheckErr_Fail,
                   "Error: failed to create PTR-dns-ctx in 'mhchecklib_dns_object_add_relation_ctx'");
      return MHCheckErr_Fail;
    }
  }
  // Null data counts as success once the table exists, so callers can pass a tr_object without
  // testing it. Searching before inserting keeps repeated builds from adding an equal object
  // twice.
  if (data == nullptr || TableSearch(*table, data) != nullptr) return MHCheck_Ok;
  return qelsdk_hashtable_insert(*table, data) != 0 ? MHCheck_Ok : MHCheckErr_NoMemory;
}

MHChErrT mhchecklib_dns_object_update_ctx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                          MHChDNSObjCtxT type) {
  if (ctx == nullptr || object == nullptr) return MHCheckErr_NullPointer;
  if (type <= MHChDNSObjCtx_Unknown || type > MHChDNSObjCtx_All) return MHCheckErr_InvParam;
  const bool is_ip = object->object.type == MHChDNSObj_IP;
  const bool is_domain = object->object.type == MHChDNSObj_Domain;
  // All becomes PTR for an IP and D for any other type. A text object therefore reaches the D
  // case, which does nothing for it and reports success.
  if (type == MHChDNSObjCtx_All) type = is_ip ? MHChDNSObjCtx_PTR : MHChDNSObjCtx_D;
  switch (type) {
    case MHChDNSObjCtx_PTR:
      return is_ip ? BuildIPCtx(ctx, object) : MHCheck_Ok;
    case MHChDNSObjCtx_A:
      return is_domain ? BuildHostCtx(ctx, object, MHChDNSRltn_A) : MHCheck_Ok;
    case MHChDNSObjCtx_MX:
      return is_domain ? BuildHostCtx(ctx, object, MHChDNSRltn_MX) : MHCheck_Ok;
    case MHChDNSObjCtx_NS:
      return is_domain ? BuildHostCtx(ctx, object, MHChDNSRltn_NS) : MHCheck_Ok;
    case MHChDNSObjCtx_D: {
      if (!is_domain) return MHCheck_Ok;
      // Each table is built only if the one before it succeeded. Tables finished before a failure
      // are kept.
      MHChErrT r = BuildHostCtx(ctx, object, MHChDNSRltn_A);
      if (r == MHCheck_Ok) r = BuildHostCtx(ctx, object, MHChDNSRltn_MX);
      if (r == MHCheck_Ok) r = BuildHostCtx(ctx, object, MHChDNSRltn_NS);
      return r;
    }
    default:
      return MHCheck_Ok;
  }
}

PDNSObjInfoS mhchecklib_search_in_dns_object_ctx(PDNSObjInfoS object, PDNSObjInfoS data,
                                                 MHChDNSObjCtxT type) {
  if (object == nullptr || data == nullptr) return nullptr;
  DNSRRCtx tables[3] = {nullptr, nullptr, nullptr};
  // Nothing is built here: the object's contexts must have been filled by
  // mhchecklib_dns_object_update_ctx, or no table is selected and the result is null.
  const unsigned n = SelectTables(object, type, tables);
  for (unsigned i = 0; i < n; ++i) {
    PDNSObjInfoS hit = TableSearch(tables[i], data);
    if (hit != nullptr) return hit;
  }
  return nullptr;
}

PDNSObjInfoS mhchecklib_is_RR_ctxs_overlap(DNSRRCtx t1, DNSRRCtx t2) {
  if (t1 == nullptr || t2 == nullptr) return nullptr;
  if (qelsdk_hashtable_count(t1) == 0 || qelsdk_hashtable_count(t2) == 0) return nullptr;
  DNSRRCtx walk = t1, other = t2;
  // The smaller table is walked and the larger one probed, so tables of 200 and 12 entries need at
  // most 12 lookups. On a tie `t1` is walked.
  if (qelsdk_hashtable_count(t2) < qelsdk_hashtable_count(t1)) {
    walk = t2;
    other = t1;
  }
  qelsdk_hashtable_itr itr{};
  itr.h = walk;
  if (qelsdk_hashtable_iterator_rewind(&itr) == 0) return nullptr;
  do {
    // The hit is the pointer stored in the probed table, so which argument it comes from depends
    // on the sizes. If several members are shared, the walk order of the smaller table decides
    // which one is returned.
    PDNSObjInfoS hit = TableSearch(other, static_cast<PDNSObjInfoS>(itr.e->v));
    if (hit != nullptr) return hit;
  } while (qelsdk_hashtable_iterator_advance(&itr) != 0);
  return nullptr;
}

PDNSObjInfoS mhchecklib_search_dns_object_ctxs_overlap(PDNSObjInfoS o1, MHChDNSObjCtxT type1,
                                                       PDNSObjInfoS o2, MHChDNSObjCtxT type2) {
  DNSRRCtx t1[3] = {nullptr, nullptr, nullptr};
  DNSRRCtx t2[3] = {nullptr, nullptr, nullptr};
  // If either object has no contexts its count is 0 and the loops do not run. Two D selections
  // give at most nine table pairs.
  const unsigned n1 = SelectTables(o1, type1, t1);
  const unsigned n2 = SelectTables(o2, type2, t2);
  // Every table of the first object in order, against every table of the
  // second in order: (A, A), (A, MX), ... when both are D.
  for (unsigned i = 0; i < n1; ++i) {
    for (unsigned j = 0; j < n2; ++j) {
      PDNSObjInfoS hit = mhchecklib_is_RR_ctxs_overlap(t1[i], t2[j]);
      if (hit != nullptr) return hit;
    }
  }
  return nullptr;
}

MHChErrT mhchecklib_dns_object_get_RRCtx(PMHChDNSCtxS ctx, PDNSObjInfoS object,
                                         PMHChQResData_RRCtx res) {
  if (ctx == nullptr || object == nullptr || res == nullptr) return MHCheckErr_NullPointer;
  // Lists still held by `res` are overwritten here, not freed, so a reused record must go through
  // mhchecklib_RRCtx_data_free first. An object that is neither an IP nor a domain returns success
  // with the record left empty.
  std::memset(res, 0, sizeof *res);
  if (object->object.type == MHChDNSObj_IP) {
    CopyDomains(List(object, MHChDNSRltn_PTR), &res->PTR, &res->PTR_size);
    CopyIPs(ctx, List(object, MHChDNSRltn_A_PTR), &res->A_PTR, &res->A_PTR_size);
  } else if (object->object.type == MHChDNSObj_Domain) {
    CopyTexts(List(object, MHChDNSRltn_TXT), &res->TXT, &res->TXT_size);
    CopyIPs(ctx, List(object, MHChDNSRltn_A), &res->A, &res->A_size);
    CopyDomains(List(object, MHChDNSRltn_PTR_A), &res->PTR_A, &res->PTR_A_size);
    CopyDomains(List(object, MHChDNSRltn_MX), &res->MX, &res->MX_size);
    CopyIPs(ctx, List(object, MHChDNSRltn_A_MX), &res->A_MX, &res->A_MX_size);
    CopyDomains(List(object, MHChDNSRltn_PTR_A_MX), &res->PTR_A_MX, &res->PTR_A_MX_size);
    CopyDomains(List(object, MHChDNSRltn_NS), &res->NS, &res->NS_size);
    CopyIPs(ctx, List(object, MHChDNSRltn_A_NS), &res->A_NS, &res->A_NS_size);
    CopyDomains(List(object, MHChDNSRltn_PTR_A_NS), &res->PTR_A_NS, &res->PTR_A_NS_size);
  }
  return MHCheck_Ok;
}

void mhchecklib_RRCtx_data_free(PMHChQResData_RRCtx res) {
  if (res == nullptr) return;
  // Lists that were left empty are null, which free accepts, so a partly filled record can be
  // released too. The texts the lists point to are not freed.
  std::free(res->PTR);
  std::free(res->A_PTR);
  std::free(res->TXT);
  std::free(res->A);
  std::free(res->PTR_A);
  std::free(res->MX);
  std::free(res->A_MX);
  std::free(res->PTR_A_MX);
  std::free(res->NS);
  std::free(res->A_NS);
  std::free(res->PTR_A_NS);
  // Zeroing the record makes a second call harmless.
  std::memset(res, 0, sizeof *res);
}

int mhchecklib_get_RRCtx_result_pr(PMHChDNSCtxS ctx, const MHCheckQueryDataRRCtxStruct *data,
                                   PMHChQResData_RRCtx res) {
  if (ctx == nullptr || data == nullptr || res == nullptr) return -2;
  // From here on every -1 leaves a zeroed record, while -2 returns before `res` is touched.
  std::memset(res, 0, sizeof *res);
  if (data->object == nullptr) return -1;
  // `ip_fl` decides whether the same text is taken as an IP or as a domain, and so which group of
  // lists the result will hold.
  PDNSObjInfoS obj = data->ip_fl ? mhchecklib_check_in_IP(ctx, data->object)
                                 : mhchecklib_check_in_domain(ctx, data->object);
  if (obj == nullptr) return -1;
  return mhchecklib_dns_object_get_RRCtx(ctx, obj, res) == MHCheck_Ok ? 0 : -1;
}

}  // extern "C"
