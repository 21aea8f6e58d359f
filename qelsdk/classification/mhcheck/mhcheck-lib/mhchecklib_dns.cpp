// The header-chain checker's DNS context: memory pool, objects, clients and
// life cycle (see mhchecklib_dns.h).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mhchecklib_internal.h"
#include "qelsdk_base.h"

namespace {

// Every carve is rounded up to this, so each stays aligned for any type
// (blocks come from calloc, which aligns for any type).
constexpr size_t kPoolAlign = alignof(std::max_align_t);

constexpr unsigned kObjectsMin = 50;
constexpr unsigned kPairsMin = 10;
constexpr unsigned kQueriesMin = 50;
constexpr unsigned kAwaitedMin = 10;
constexpr unsigned kUpdateQueriesStart = 5;

// Records a freshly allocated block; frees it when it cannot be recorded.
bool RecordBlock(PMHChMemS mem, void *block) {
  // The array's elements are pointers, so it gets the address of the pointer;
  // mhchecklib_memory_reset later reads each cell back and frees what it holds.
  if (mhchst_insert_data_to_array(&mem->mem_blocks, &block) != MHChSt_Ok) {
    std::free(block);
    return false;
  }
  return true;
}

// Both directions must agree: the client names this context and a slot, and that slot points back
// at the client. The sign and range tests come before the index, so a clientID of -1 never reaches
// the array.
bool ValidSlot(const MHCheckDNSContextStruct *ctx, const MHCheckDNSClientStruct *client) {
  return client->dns_ctx == ctx && client->clientID >= 0 &&
         static_cast<unsigned>(client->clientID) < ctx->dns_clients_max &&
         ctx->dns_clients != nullptr && ctx->dns_clients[client->clientID] == client;
}

// Builds an object in the pool but neither inserts it nor sets tr_object;
// mhchecklib_dns_object_create_prepared does both. The pool cannot free single carves, so what was
// carved before a failure stays there until the next reset.
PDNSObjInfoS CreateObject(PMHChDNSCtxS ctx, const DNSObjS &obj) {
  if (obj.type < MHChDNSObj_IP || obj.type > MHChDNSObj_Binary || obj.data.value == nullptr ||
      obj.data.value[0] == '\0') {
    return nullptr;
  }
  const size_t len = std::strlen(obj.data.value);
  // The length plus its terminator must fit the pool's unsigned count, otherwise the cast below
  // would truncate it.
  if (len >= UINT_MAX) return nullptr;
  PMHChMemS mem = &ctx->mem_blocks;
  auto *value = static_cast<char *>(mhchecklib_memory_get(mem, static_cast<unsigned>(len + 1), 1));
  auto *info = value == nullptr ? nullptr
                                : static_cast<PDNSObjInfoS>(
                                      mhchecklib_memory_get(mem, 1, sizeof(DNSObjectInfoStruct)));
  if (info == nullptr) {
    QELSDK_ERROR(mhch::kDnsSource, "mhchecklib_dns_object_create_pr", __LINE__, 0,
                 MHCheckErr_NoMemory, "Error: no memory for creation DNSObjInfoS");
    return nullptr;
  }
  std::memcpy(value, obj.data.value, len + 1);
  // The struct copy also brings in the caller's value pointer, often a stack buffer, so the next
  // line must replace it with the pool copy.
  info->object = obj;
  info->object.data.value = value;
  // Types without query slots skip the allocation, and rrqs stays NULL because pool memory arrives
  // zeroed.
  const unsigned nq = mhch::QuerySlotCount(obj.type);
  if (nq > 0) {
    info->rrqs = static_cast<MHChQPrS_RR **>(mhchecklib_memory_get(mem, nq, sizeof(MHChQPrS_RR *)));
    if (info->rrqs == nullptr) return nullptr;
  }
  if (mhchecklib_RRs_init(mem, obj.type, &info->rrs) != MHCheck_Ok) return nullptr;
  return info;
}

// The object is its own key, so its type and value must not change while it is in the table.
bool Insert(PMHChDNSCtxS ctx, PDNSObjInfoS obj) {
  return qelsdk_hashtable_insert(ctx->hash_resolve_info, obj) != 0;
}

}  // namespace

namespace mhch {

// The number of entries in an object's rr_array. Allocation, release and the bounds check in
// SlotList all use it, so they agree on the length; an unknown type has none.
unsigned RRSlotCount(int type) {
  switch (type) {
    case MHChDNSObj_IP: return MHChIPRR_Last;
    case MHChDNSObj_Domain: return MHChDomainRR_Last;
    case MHChDNSObj_Binary: return MHChBinaryRR_Last;
    default: return 0;
  }
}

// Text objects fall into the default case: they have a record slot but no query slots.
unsigned QuerySlotCount(int type) {
  switch (type) {
    case MHChDNSObj_IP: return MHChIPQ_Last;
    case MHChDNSObj_Domain: return MHChDomainQ_Last;
    default: return 0;
  }
}

// The bound depends on the object's type, so a slot number valid for a domain can be out of range
// for an IP. NULL is also the answer for a valid slot that has no list yet, so callers cannot tell
// the two apart.
PMHCheckArrayS SlotList(const DNSObjectInfoStruct *obj, int slot) {
  if (obj == nullptr || slot < 0 || obj->rrs.rr_array == nullptr) return nullptr;
  if (static_cast<unsigned>(slot) >= RRSlotCount(obj->object.type)) return nullptr;
  return obj->rrs.rr_array[slot];
}

}  // namespace mhch

extern "C" {

// ---------------------------------------------------------------------------
// Memory pool

MHChErrT mhchecklib_memory_init(PMHChMemS mem, unsigned block_size) {
  if (mem == nullptr) return MHCheckErr_NullPointer;
  if (block_size == 0) return MHCheckErr_InvParam;
  mem->free_block = nullptr;
  mem->free_block_size = 0;
  mem->block_size = block_size;
  // No free callback is given, so clearing this array does not free the blocks;
  // mhchecklib_memory_reset has to do that first.
  mhchst_init_array(&mem->mem_blocks, 1, sizeof(void *), nullptr, nullptr);
  return MHCheck_Ok;
}

// Carves from the front of the current block and moves free_block forward. There is no matching
// free: memory comes back only when the whole pool is reset or released.
void *mhchecklib_memory_get(PMHChMemS mem, unsigned nmemb, unsigned size) {
  if (mem == nullptr || nmemb == 0 || size == 0) return nullptr;
  // Two 32-bit factors cannot overflow a 64-bit product, so the limits can be tested after
  // multiplying. The SIZE_MAX margin keeps the later rounding from wrapping where size_t is 32
  // bits.
  const uint64_t bytes64 = static_cast<uint64_t>(nmemb) * size;
  if (bytes64 > UINT_MAX || bytes64 > SIZE_MAX - kPoolAlign) return nullptr;
  const size_t bytes = static_cast<size_t>(bytes64);
  if (bytes > mem->block_size) {
    void *own = std::calloc(1, bytes);
    // RecordBlock has already freed the block when it fails, so freeing it here would be a double
    // free.
    if (own == nullptr || !RecordBlock(mem, own)) return nullptr;
    return own;
  }
  // A request that does not fit abandons the rest of the current block: with 100 bytes left, a
  // request for 200 starts a new block and the 100 stay unused until reset.
  if (mem->free_block == nullptr || mem->free_block_size < bytes) {
    void *block = std::calloc(1, mem->block_size);
    if (block == nullptr || !RecordBlock(mem, block)) return nullptr;
    mem->free_block = static_cast<unsigned char *>(block);
    mem->free_block_size = mem->block_size;
  }
  unsigned char *out = mem->free_block;
  // Round up so the next carve starts aligned; the tail of a block smaller
  // than the rounding is abandoned.
  const size_t step = (bytes + kPoolAlign - 1) / kPoolAlign * kPoolAlign;
  // With an alignment of 16, a 24-byte request moves the cursor by 32, taking a fresh 4096-byte
  // block to 4064 bytes left. If 20 bytes are left and 18 are asked for, the step of 32 exceeds
  // the rest; subtracting it would wrap the unsigned size, so the block is marked used up instead.
  if (step >= mem->free_block_size) {
    mem->free_block += mem->free_block_size;
    mem->free_block_size = 0;
  } else {
    mem->free_block += step;
    mem->free_block_size -= static_cast<unsigned>(step);
  }
  return out;
}

// Invalidates every pointer the pool has handed out. The blocks are freed before the array is
// cleared, because the array is the full record of them.
void mhchecklib_memory_reset(PMHChMemS mem) {
  if (mem == nullptr) return;
  const unsigned n = mhchst_array_size(&mem->mem_blocks);
  for (unsigned i = 0; i < n; ++i) {
    void **cell = static_cast<void **>(mhchst_array_get_item_by_index(&mem->mem_blocks, i));
    if (cell != nullptr) std::free(*cell);
  }
  mhchst_clear_array(&mem->mem_blocks);
  // Without this the next carve would come from a freed block; NULL makes it allocate a new one.
  mem->free_block = nullptr;
  mem->free_block_size = 0;
}

void mhchecklib_memory_release(PMHChMemS mem) {
  if (mem == nullptr) return;
  mhchecklib_memory_reset(mem);
  mhchst_release_array(&mem->mem_blocks);
}

MHChErrT mhchecklib_RRs_init(PMHChMemS mem, MHChDNSObjT type, RRsStruct *rrs) {
  if (mem == nullptr || rrs == nullptr) return MHCheckErr_NullPointer;
  rrs->rr_array = nullptr;
  const unsigned n = mhch::RRSlotCount(type);
  if (n == 0) return MHCheck_Ok;
  rrs->rr_array = static_cast<PMHCheckArrayS *>(mhchecklib_memory_get(mem, n, sizeof(PMHCheckArrayS)));
  return rrs->rr_array == nullptr ? MHCheckErr_NoMemory : MHCheck_Ok;
}

// The type must be the one given to mhchecklib_RRs_init, as it sets how many entries are read. The
// slot array itself is pool memory and is not freed here, and its entries keep their old pointers.
void mhchecklib_RRs_release(RRsStruct *rrs, MHChDNSObjT type) {
  if (rrs == nullptr || rrs->rr_array == nullptr) return;
  const unsigned n = mhch::RRSlotCount(type);
  for (unsigned i = 0; i < n; ++i) {
    if (rrs->rr_array[i] != nullptr) mhchst_release_array(rrs->rr_array[i]);
  }
}

// ---------------------------------------------------------------------------
// Clients

MHChErrT mhchecklib_dns_client_init(PMHChDNSClientS client, void *ctx_ext,
                                    MHCheck_DNS_Client_New_Q_State_Callback state_cb,
                                    MHCheck_DNS_Client_Asked_Q_Callback asked_cb,
                                    MHCheck_DNS_Client_Done_Q_Callback done_cb) {
  if (client == nullptr) return MHCheckErr_NullPointer;
  // Overwrites the membership without telling the old context, so a subscribed client must be
  // unsubscribed first or its slot would keep pointing at it.
  client->dns_ctx = nullptr;
  client->clientID = -1;
  client->ctx_ext = ctx_ext;
  client->new_q_state_callback = state_cb;
  client->new_q_callback = asked_cb;
  client->done_q_callback = done_cb;
  client->ext_rltn = 0;
  client->no_dns_info_mode = 0;
  return MHCheck_Ok;
}

MHChErrT mhchecklib_subscribe_dns_client(PMHChDNSCtxS ctx, PMHChDNSClientS client) {
  if (ctx == nullptr || client == nullptr) return MHCheckErr_NullPointer;
  // Subscribing again is a no-op that keeps the slot and its awaited count.
  if (ValidSlot(ctx, client)) return MHCheck_Ok;
  // A client belongs to one context at a time; taking a second slot would
  // leave the first context pointing at it.
  if (client->dns_ctx != nullptr && client->dns_ctx != ctx) return MHCheckErr_InvalidAPIUsage;
  // The slot array is NULL once the context has been released.
  if (ctx->dns_clients == nullptr) return MHCheckErr_Fail;
  // The lowest free slot is taken, so numbers are reused: if slots 0 to 2 are taken and client 1
  // leaves, the next client becomes 1.
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    if (ctx->dns_clients[i] != nullptr) continue;
    ctx->dns_clients[i] = client;
    ctx->dns_clients_awq[i] = 0;
    client->dns_ctx = ctx;
    client->clientID = static_cast<int>(i);
    return MHCheck_Ok;
  }
  return MHCheckErr_Fail;
}

void mhchecklib_unsubscribe_dns_client(PMHChDNSCtxS ctx, PMHChDNSClientS client) {
  if (ctx == nullptr || client == nullptr || !ValidSlot(ctx, client)) return;
  const unsigned id = static_cast<unsigned>(client->clientID);
  // The slot number may go to another client later. Bytes left in the query masks would make that
  // client appear subscribed to, or waiting for, queries it never asked about.
  if (ctx->hash_queries != nullptr) {
    unsigned slot = id;
    // The lambda captures nothing so that it can convert to a plain function pointer; the slot
    // number travels through the context argument instead.
    qelsdk_hashtable_view_elements(ctx->hash_queries, &slot, [](void *v, void *c) -> int {
      auto *q = static_cast<MHChQPrS *>(v);
      if (q != nullptr && q->clq_mask != nullptr) q->clq_mask[*static_cast<unsigned *>(c)] = 0;
      return 0;
    });
  }
  ctx->dns_clients[id] = nullptr;
  ctx->dns_clients_awq[id] = 0;
  client->dns_ctx = nullptr;
  client->clientID = -1;
}

// ---------------------------------------------------------------------------
// Context

MHChErrT mhchecklib_dns_ctx_init(PMHChDNSCtxS ctx, unsigned dns_clients_max) {
  if (ctx == nullptr) return MHCheckErr_NullPointer;
  if (dns_clients_max == 0) return MHCheckErr_InvParam;
  // Everything starts as NULL, so the release on failure can tell what was made. A context in use
  // must be released before it is initialised again, or its tables and arrays are lost.
  std::memset(ctx, 0, sizeof *ctx);
  mhchst_init_array(&ctx->update_qa, kUpdateQueriesStart, sizeof(PMHChQPrS), nullptr, nullptr);
  mhchecklib_memory_init(&ctx->mem_blocks, MHCH_DNS_POOL_BLOCK);
  ctx->hash_resolve_info =
      qelsdk_hashtable_create(kObjectsMin, mhchecklib_DNSObj_hash, mhchecklib_DNSObj_hash_equal, 0);
  // The last argument is 1 here because this table owns its values. The object table gets 0: its
  // entries live in the pool, and freeing them one by one would corrupt the heap.
  ctx->hash_rltn_pairs = qelsdk_hashtable_create(kPairsMin, mhchecklib_RltnPair_hash,
                                                 mhchecklib_RltnPair_hash_equal, 1);
  ctx->hash_queries = qelsdk_hashtable_create(kQueriesMin, mhchecklib_QueryS_hash,
                                              mhchecklib_QueryS_hash_equal, 0);
  ctx->hash_awaited_queries = qelsdk_hashtable_create(kAwaitedMin, mhchecklib_voidp_hash,
                                                      mhchecklib_voidp_hash_equal, 0);
  ctx->dns_clients = static_cast<PMHChDNSClientS *>(std::calloc(dns_clients_max, sizeof(PMHChDNSClientS)));
  ctx->dns_clients_awq = static_cast<unsigned *>(std::calloc(dns_clients_max, sizeof(unsigned)));
  ctx->dns_clients_mask = static_cast<unsigned char *>(std::calloc(dns_clients_max, 1));
  ctx->dns_clients_max = dns_clients_max;
  // Testing after all the allocations lets one release call clean up whichever of them succeeded.
  if (ctx->hash_resolve_info == nullptr || ctx->hash_rltn_pairs == nullptr ||
      ctx->hash_queries == nullptr || ctx->hash_awaited_queries == nullptr ||
      ctx->dns_clients == nullptr || ctx->dns_clients_awq == nullptr ||
      ctx->dns_clients_mask == nullptr) {
    mhchecklib_dns_ctx_release(ctx);
    return MHCheckErr_Fail;
  }
  mhchecklib_dns_ctx_reset(ctx);
  return MHCheck_Ok;
}

// The order matters. The tables are emptied while the objects they refer to still exist, and the
// pool goes last, because finishing the object table walks pool memory to release what objects own
// outside it. Object pointers that clients still hold are invalid afterwards.
void mhchecklib_dns_ctx_reset(PMHChDNSCtxS ctx) {
  if (ctx == nullptr) return;
  for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
    // The arrays are tested because this also runs from a failed mhchecklib_dns_ctx_init, where
    // either may be missing.
    if (ctx->dns_clients != nullptr && ctx->dns_clients[i] != nullptr) {
      ctx->dns_clients[i]->no_dns_info_mode = 0;
    }
    if (ctx->dns_clients_awq != nullptr) ctx->dns_clients_awq[i] = 0;
  }
  mhch::ClearTable(ctx->hash_awaited_queries);
  mhchecklib_QueryS_hash_finished(ctx->hash_queries);
  mhch::ClearTable(ctx->hash_rltn_pairs);
  mhchecklib_DNSObj_hash_finished(ctx->hash_resolve_info);
  mhchst_clear_array(&ctx->update_qa);
  mhchecklib_memory_reset(&ctx->mem_blocks);
  ctx->update_rltn_q_fl = 0;
  ctx->q_asked_num = 0;
}

void mhchecklib_dns_ctx_release(PMHChDNSCtxS ctx) {
  if (ctx == nullptr) return;
  // Resetting first empties the query table, so the unsubscribe calls below have no masks left to
  // clear.
  mhchecklib_dns_ctx_reset(ctx);
  if (ctx->dns_clients != nullptr) {
    for (unsigned i = 0; i < ctx->dns_clients_max; ++i) {
      // Detaching resets each client's dns_ctx and clientID, so none keeps a pointer to a context
      // that is going away. It writes to the slot arrays, which is why they are freed afterwards.
      if (ctx->dns_clients[i] != nullptr) mhchecklib_unsubscribe_dns_client(ctx, ctx->dns_clients[i]);
    }
  }
  std::free(ctx->dns_clients);
  std::free(ctx->dns_clients_awq);
  std::free(ctx->dns_clients_mask);
  ctx->dns_clients = nullptr;
  ctx->dns_clients_awq = nullptr;
  ctx->dns_clients_mask = nullptr;
  ctx->dns_clients_max = 0;
  qelsdk_hashtable_destroy(ctx->hash_resolve_info);
  qelsdk_hashtable_destroy(ctx->hash_rltn_pairs);
  qelsdk_hashtable_destroy(ctx->hash_queries);
  qelsdk_hashtable_destroy(ctx->hash_awaited_queries);
  // With these pointers NULL, a later search returns NULL and a later subscribe fails instead of
  // reaching freed memory.
  ctx->hash_resolve_info = nullptr;
  ctx->hash_rltn_pairs = nullptr;
  ctx->hash_queries = nullptr;
  ctx->hash_awaited_queries = nullptr;
  mhchst_release_array(&ctx->update_qa);
  mhchecklib_memory_release(&ctx->mem_blocks);
}

// ---------------------------------------------------------------------------
// Objects

PDNSObjInfoS mhchecklib_dns_object_search(PMHChDNSCtxS ctx, const char *value, MHChDNSObjT type) {
  if (ctx == nullptr || value == nullptr || ctx->hash_resolve_info == nullptr) return nullptr;
  DNSObjectInfoStruct probe{};
  probe.object.type = type;
  probe.object.data.value = const_cast<char *>(value);
  return static_cast<PDNSObjInfoS>(qelsdk_hashtable_search(ctx->hash_resolve_info, &probe));
}

// Searching before creating keeps one object per type and value, which comparison by identity
// depends on. The truncated object is made and inserted before the full one, so names sharing a
// registrable part share that object.
PDNSObjInfoS mhchecklib_dns_object_create_prepared(PMHChDNSCtxS ctx, DNSObjS obj) {
  if (ctx == nullptr || obj.data.value == nullptr || ctx->hash_resolve_info == nullptr) {
    return nullptr;
  }
  PDNSObjInfoS found = mhchecklib_dns_object_search(ctx, obj.data.value, obj.type);
  // An existing object is returned as it is; the offsets passed in are ignored in favour of those
  // it was created with.
  if (found != nullptr) return found;
  const size_t len = std::strlen(obj.data.value);
  // Offsets from outside must lie inside the value.
  if (obj.data.tr_shift >= len && obj.data.tr_shift != 0) return nullptr;
  // Unlike a nonzero tr_shift, which must leave at least one character, tld_shift may equal the
  // length and point at the terminator.
  if (obj.data.tld_shift > len) return nullptr;
  // A value with nothing to cut off is its own truncated form, so tr_object points back at the
  // object rather than being NULL.
  if (obj.data.tr_shift == 0) {
    PDNSObjInfoS self = CreateObject(ctx, obj);
    if (self == nullptr) return nullptr;
    self->tr_object = self;
    return Insert(ctx, self) ? self : nullptr;
  }
  // The truncated value is a suffix of the full one: for 'mail.example.com' with tr_shift 5 it is
  // 'example.com'.
  char *tr_value = obj.data.value + obj.data.tr_shift;
  PDNSObjInfoS tr = mhchecklib_dns_object_search(ctx, tr_value, obj.type);
  if (tr == nullptr) {
    DNSObjS tr_obj = obj;
    tr_obj.data.value = tr_value;
    tr_obj.data.tr_shift = 0;
    // Offsets are rebased to the shorter text: tld_shift 13 in 'mail.example.com' becomes 13 - 5 =
    // 8 in 'example.com', the same character. An offset not beyond tr_shift becomes 0.
    tr_obj.data.tld_shift =
        obj.data.tld_shift > obj.data.tr_shift ? obj.data.tld_shift - obj.data.tr_shift : 0;
    tr = CreateObject(ctx, tr_obj);
    if (tr == nullptr) return nullptr;
    tr->tr_object = tr;
    // If creating the full object fails after this point, the truncated one stays in the store as
    // a complete object of its own.
    if (!Insert(ctx, tr)) return nullptr;
  }
  PDNSObjInfoS self = CreateObject(ctx, obj);
  if (self == nullptr) return nullptr;
  self->tr_object = tr;
  return Insert(ctx, self) ? self : nullptr;
}

// mhchecklib_get_trunc_value works out the offsets that the prepared form needs and may rewrite
// the buffer, so the value must be writable. An IP has to be passed already reversed;
// mhchecklib_check_in_IP takes the forward text.
PDNSObjInfoS mhchecklib_dns_object_create(PMHChDNSCtxS ctx, char *value, MHChDNSObjT type) {
  if (ctx == nullptr || value == nullptr) return nullptr;
  DNSObjS obj{};
  obj.type = type;
  obj.data.value = value;
  if (mhchecklib_get_trunc_value(type, &obj.data) == nullptr) return nullptr;
  return mhchecklib_dns_object_create_prepared(ctx, obj);
}

// Reversing puts the host octet first, so the /24 becomes a suffix, just as the registrable part
// is of a domain. That lets both types share the offset logic of
// mhchecklib_dns_object_create_prepared.
PDNSObjInfoS mhchecklib_check_in_IP(PMHChDNSCtxS ctx, const char *ip) {
  if (ctx == nullptr || ip == nullptr) return nullptr;
  if (mhchecklib_check_IP4(ip) != 0) return nullptr;
  char rev[MHCH_MAX_IP4_TEXT + 1];
  DNSObjS obj{};
  obj.type = MHChDNSObj_IP;
  if (!mhch::ReverseIP4(ip, rev, sizeof rev, &obj.data.tr_shift, &obj.data.tld_shift)) {
    return nullptr;
  }
  obj.data.value = rev;
  return mhchecklib_dns_object_create_prepared(ctx, obj);
}

PDNSObjInfoS mhchecklib_check_in_domain(PMHChDNSCtxS ctx, const char *domain) {
  if (ctx == nullptr || domain == nullptr) return nullptr;
  const size_t len = mhch::BoundedLength(domain, MAX_DOMAIN_LEN_RFC);
  // Leaves room for the terminator: with the limit of 256, a name of 255 characters still fits the
  // buffer.
  if (len >= MAX_DOMAIN_LEN_RFC) return nullptr;
  char copy[MAX_DOMAIN_LEN_RFC];
  std::memcpy(copy, domain, len + 1);
  DNSObjS obj{};
  obj.type = MHChDNSObj_Domain;
  // Normalises the copy in place and yields offsets into the normalised text, so the copy and not
  // the original must go on to the store.
  if (mhchecklib_trunc_and_low_domain(copy, &obj.data.tr_shift, &obj.data.tld_shift, 1, 1, 1) !=
      MHCheck_Ok) {
    return nullptr;
  }
  obj.data.value = copy;
  return mhchecklib_dns_object_create_prepared(ctx, obj);
}

// The text is stored without normalising. With both offsets 0 the object is its own truncated
// form, and an empty text yields NULL from CreateObject.
PDNSObjInfoS mhchecklib_check_in_binary(PMHChDNSCtxS ctx, const char *text) {
  if (ctx == nullptr || text == nullptr) return nullptr;
  DNSObjS obj{};
  obj.type = MHChDNSObj_Binary;
  // Only read here: the store keeps its own copy.
  obj.data.value = const_cast<char *>(text);
  return mhchecklib_dns_object_create_prepared(ctx, obj);
}

PDNSObjInfoS mhchecklib_dns_object_init_IPR(PMHChDNSCtxS ctx, PDNSObjInfoS ip_obj) {
  if (ctx == nullptr || ip_obj == nullptr) return nullptr;
  if (ip_obj->IPR_object != nullptr) return ip_obj->IPR_object;
  if (ip_obj->object.type != MHChDNSObj_IP) return nullptr;
  char rev[MHCH_MAX_IP4_TEXT + 1];
  DNSObjS obj{};
  obj.type = MHChDNSObj_IP;
  if (!mhch::ReverseIP4(ip_obj->object.data.value, rev, sizeof rev, &obj.data.tr_shift,
                        &obj.data.tld_shift)) {
    return nullptr;
  }
  obj.data.value = rev;
  PDNSObjInfoS r = mhchecklib_dns_object_create_prepared(ctx, obj);
  if (r == nullptr) return nullptr;
  ip_obj->IPR_object = r;
  r->IPR_object = ip_obj;
  return r;
}

PDNSObjInfoS mhchecklib_dns_object_init_www(PMHChDNSCtxS ctx, PDNSObjInfoS d_obj) {
  if (ctx == nullptr || d_obj == nullptr) return nullptr;
  if (d_obj->www_object != nullptr) return d_obj->www_object;
  if (d_obj->object.type != MHChDNSObj_Domain) return nullptr;
  if (std::strncmp(d_obj->object.data.value, "www.", 4) == 0) {
    d_obj->www_object = d_obj;
    return d_obj;
  }
  char www[MAX_DOMAIN_LEN_RFC];
  if (mhchecklib_get_www(www, d_obj->object.data.value, sizeof www) == nullptr) return nullptr;
  DNSObjS obj{};
  obj.type = MHChDNSObj_Domain;
  obj.data.value = www;
  obj.data.tr_shift = d_obj->object.data.tld_shift != 0 ? d_obj->object.data.tr_shift + 4 : 0;
  obj.data.tld_shift = d_obj->object.data.tld_shift + 4;
  PDNSObjInfoS w = mhchecklib_dns_object_create_prepared(ctx, obj);
  // After a failure this stays NULL, so the next call tries again.
  d_obj->www_object = w;
  return w;
}

// The result points into the object itself, so it is valid until the context's next reset. The
// value must be in stored form, as for the search.
RRsStruct *mhchecklib_get_RRs(PMHChDNSCtxS ctx, const char *value, MHChDNSObjT type) {
  PDNSObjInfoS obj = mhchecklib_dns_object_search(ctx, value, type);
  return obj == nullptr ? nullptr : &obj->rrs;
}

// NULL can also mean that the object exists but its record contexts have not been built.
PMHChDNSObjCtxS mhchecklib_dns_obj_ctx_get(PMHChDNSCtxS ctx, const char *value, MHChDNSObjT type) {
  PDNSObjInfoS obj = mhchecklib_dns_object_search(ctx, value, type);
  return obj == nullptr ? nullptr : obj->ctxs;
}

// ---------------------------------------------------------------------------
// Public query data to objects

MHChErrT mhchecklib_check_in_qdata(PMHChDNSCtxS ctx, MHChQT qT, const void *qData,
                                   PDNSObjInfoS *dst_object1, PDNSObjInfoS *dst_object2,
                                   PMHChMTAPrS dst_mta1, PMHChMTAPrS /*dst_mta2*/) {
  if (ctx == nullptr || qData == nullptr) return MHCheckErr_NullPointer;
  // A missing or invalid text gives a NULL object while the function still returns MHCheck_Ok, so
  // callers must test each output as well as the return code. Valid texts are added to the store
  // even if no answer ever arrives for them.
  auto domain = [ctx](const char *t) { return t == nullptr ? nullptr : mhchecklib_check_in_domain(ctx, t); };
  auto ip = [ctx](const char *t) { return t == nullptr ? nullptr : mhchecklib_check_in_IP(ctx, t); };
  switch (qT) {
    case MHChQ_A:
    case MHChQ_MX:
    case MHChQ_NS:
    case MHChQ_TXT:
    case MHChQ_PTR: {
      // Each query type demands just the outputs it fills and leaves the others untouched. PTR
      // asks about an IP, the other types in this group about a domain.
      if (dst_object1 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_RR *>(qData);
      *dst_object1 = qT == MHChQ_PTR ? ip(d->object) : domain(d->object);
      return MHCheck_Ok;
    }
    case MHChQ_SPF: {
      if (dst_object1 == nullptr || dst_object2 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_SPF *>(qData);
      *dst_object1 = domain(d->domain);
      *dst_object2 = ip(d->IP);
      return MHCheck_Ok;
    }
    case MHChQ_RRCtx: {
      if (dst_object1 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_RRCtx *>(qData);
      *dst_object1 = d->ip_fl ? ip(d->object) : domain(d->object);
      return MHCheck_Ok;
    }
    // The IP goes to the first output and the domain to the second, the reverse of the SPF case.
    case MHChQ_IPD: {
      if (dst_object1 == nullptr || dst_object2 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_IPD *>(qData);
      *dst_object1 = ip(d->IP);
      *dst_object2 = domain(d->domain);
      return MHCheck_Ok;
    }
    case MHChQ_DD: {
      if (dst_object1 == nullptr || dst_object2 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_DD *>(qData);
      *dst_object1 = domain(d->domain1);
      *dst_object2 = domain(d->domain2);
      return MHCheck_Ok;
    }
    // The three sender fields go into dst_mta1 and the domain into the second output; dst_object1
    // is not written.
    case MHChQ_MTAD: {
      if (dst_mta1 == nullptr || dst_object2 == nullptr) return MHCheckErr_NullPointer;
      const auto *d = static_cast<const MHChQData_MTAD *>(qData);
      dst_mta1->frIP = ip(d->frIP);
      dst_mta1->frHELO = domain(d->frHELO);
      dst_mta1->frRDNS = domain(d->frRDNS);
      *dst_object2 = domain(d->domain);
      return MHCheck_Ok;
    }
    default:
      return MHCheckErr_InvParam;
  }
}

}  // extern "C"

namespace mhch {

// Borrows the shared context when there is one, ignoring the client count, and otherwise makes a
// private one. The owned flag tells the caller whether to pass the context to DropOwnedDnsContext;
// after a failure the context is NULL and the flag 0.
MHChErrT TakeDnsContext(PMHChDNSCtxS shared, unsigned clients, PMHChDNSCtxS *out,
                        unsigned *owned) {
  *out = shared;
  *owned = 0;
  if (shared != nullptr) return MHCheck_Ok;
  auto *ctx = static_cast<PMHChDNSCtxS>(std::calloc(1, sizeof(MHCheckDNSContextStruct)));
  if (ctx == nullptr) return MHCheckErr_NoMemory;
  const MHChErrT r = mhchecklib_dns_ctx_init(ctx, clients);
  if (r != MHCheck_Ok) {
    // A failed initialisation has already released what the context held, so just the structure is
    // left to free.
    std::free(ctx);
    return r;
  }
  *out = ctx;
  *owned = 1;
  return MHCheck_Ok;
}

// Meant for a context that TakeDnsContext reported as owned; a shared one would be freed while its
// other users still point at it.
void DropOwnedDnsContext(PMHChDNSCtxS ctx) {
  if (ctx == nullptr) return;
  mhchecklib_dns_ctx_release(ctx);
  std::free(ctx);
}

}  // namespace mhch
