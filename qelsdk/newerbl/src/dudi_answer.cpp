// Reading a node's answers: the answer iterator that walks the answer slots
// in place, copying them with their records into a caller's array, the
// node's type and name, and the resolver's per-server statistics.
#include <cstring>

#include "dudi_internal.h"

// An iterator is bound to one node, then hands out pointers to that node's answer slots one at a
// time, while the copying functions walk the same slot list into a caller's array. Both ways first
// pass the node's state through one read check under the query table lock, and both filter by the
// node's first-answers bitmap while the node is only pre-resolved. An iterator must be set before
// it yields anything, and its bitmap must cover the zone count of the context it is set for. The
// statistics functions stand apart: they take the resolver mutex, not the table lock.
struct dudi_answer_iterator_t {
  DUDI_QUERY_NODE node;
  // The next slot to look at, not the one last returned; null at the end of the list.
  dudi_cb_arg* current;
  // The node's state when the iterator was set. It decides whether the bitmap filters slots, even
  // if the node resolves during the walk.
  dudi_query_state initial_state;
  // The zone count first_answers has room for; it grows on demand and is not reduced.
  int32_t max_zones;
  unsigned char* first_answers;
};

namespace {

constexpr int32_t kIteratorZones = 8;
// Seconds from the Unix epoch to the resolver's epoch (2000-01-01).
constexpr int64_t kResolverEpoch = 946684800;

// Two bits are kept per zone, rounded up to whole bytes: 8 zones need (16 + 7) / 8 = 2 bytes, 9
// zones need (18 + 7) / 8 = 3.
size_t BitmapBytes(int32_t max_zones) { return (2u * static_cast<size_t>(max_zones) + 7u) / 8u; }

// Bit 10 is bit 2 of byte 1. A negative slot number reads as not set; the upper bound is the
// caller's to keep.
bool BitSet(const unsigned char* map, int32_t bit) { return bit >= 0 && (map[bit / 8] >> (bit % 8)) & 1u; }

// Whether a node's answers can be read in its state (the table lock held):
// OK once resolved or pre-resolved, ERBLE_BADPAR before submission,
// ERBLE_NODATA while in progress, ERBLE_SRV after a failed submission.
DUDI_ERR AnswerReadCode(DUDI_QUERY_NODE node) {
  switch (node->state) {
    case ERBLQS_READY: return ERBLE_BADPAR;
    case ERBLQS_NEW:
    case ERBLQS_SUBMITTED:
    case ERBLQS_WAIT:
    case ERBLQS_DCFAIL: return ERBLE_NODATA;
    // The two checks tie the state to qh_count: a pre-resolved node still has queries out, a
    // resolved one has none.
    case ERBLQS_PRESOLVED: DUDI_CHECK(node->qh_count); return ERBLE_OK;
    case ERBLQS_RESOLVED: DUDI_CHECK(!node->qh_count); return ERBLE_OK;
    case ERBLQS_ERROR: return ERBLE_SRV;
    default:
      DUDI_ERROR(ERBLE_FAIL, "Invalid node state");
      return ERBLE_FAIL;
  }
}

// Leaves the bitmap and its size alone, so an unbound iterator can be set again without a new
// allocation. The null node is what makes dudi_get_answer return null.
void Unbind(DUDI_ANSWER_ITERATOR it) {
  it->node = nullptr;
  it->initial_state = ERBLQS_READY;
  it->current = nullptr;
}

// The type sits in the first DUDI_KEY_HEAD bytes of the node's key, ahead of the name. It is
// copied out by bytes because the key gives no promise of alignment.
DUDI_TYPE KeyType(DUDI ctx, DUDI_QUERY_NODE n) {
  DUDI_TYPE t;
  std::memcpy(&t, dudi_node_key(ctx, n), DUDI_KEY_HEAD);
  return t;
}

// Statistics reads share one shape: the resolver's status converted.
template <typename T, typename F>
DUDI_ERR ServStat(DUDI dudi, const struct sockaddr* sa, T* out, F fn) {
  // Both null checks come before the lock, and fn runs only with mx_resolver held.
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (sa == nullptr || out == nullptr) return ERBLE_BADPAR;
  dns_sockaddr addr;
  std::memset(&addr, 0, sizeof addr);
  // The family picks the length read from sa, so a caller's sockaddr_in is not read past its end.
  // The part of addr not covered stays zero.
  std::memcpy(&addr, sa, sa->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in));
  // The server thread updates these records as it sends and receives.
  qelsdk_mutex_lock(&dudi->mx_resolver);
  const int st = fn(dudi->udns_ctx, &addr, out);
  qelsdk_mutex_unlock(&dudi->mx_resolver);
  // Only a negative return is a status; zero and positive returns both convert as success.
  return dudi_convert_status(st < 0 ? st : 0);
}

}  // namespace

extern "C" {

DUDI_ANSWER_ITERATOR dudi_alloc_answer_iterator(void) {
  auto* it = static_cast<DUDI_ANSWER_ITERATOR>(dns_calloc(1, sizeof(dudi_answer_iterator_t)));
  if (it == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for answer iterator",
               static_cast<int>(sizeof(dudi_answer_iterator_t)));
    return nullptr;
  }
  it->first_answers = static_cast<unsigned char*>(dns_calloc(1, BitmapBytes(kIteratorZones)));
  if (it->first_answers == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for answer iterator",
               static_cast<int>(BitmapBytes(kIteratorZones)));
    // The bitmap failed, so the half-built iterator is released here and the caller gets null.
    dns_free(it);
    return nullptr;
  }
  it->max_zones = kIteratorZones;
  Unbind(it);
  return it;
}

void dudi_free_answer_iterator(DUDI_ANSWER_ITERATOR iterator) {
  if (iterator == nullptr) return;
  dns_free(iterator->first_answers);
  dns_free(iterator);
}

DUDI_ERR dudi_set_answer_iterator(DUDI dudi, DUDI_QUERY_NODE node, DUDI_ANSWER_ITERATOR iterator) {
  if (node == nullptr || dudi == nullptr || iterator == nullptr) return ERBLE_BADPAR;
  // An iterator starts with room for 8 zones and may meet a context with more. For 20 zones the
  // bitmap grows from 2 to 5 bytes.
  if (iterator->max_zones < dudi->max_zones) {
    const size_t bytes = BitmapBytes(dudi->max_zones);
    auto* grown = static_cast<unsigned char*>(dns_realloc(iterator->first_answers, bytes));
    // The result goes to a separate pointer, so a failure leaves the iterator's own pointer and
    // size in step.
    if (grown == nullptr) {
      DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes to set answer iterator", static_cast<int>(bytes));
      return ERBLE_NOMEM;
    }
    iterator->first_answers = grown;
    iterator->max_zones = dudi->max_zones;
  }
  // Done before the lock and the state check, so that a failure in either leaves the iterator
  // yielding nothing rather than the previous node's answers.
  Unbind(iterator);
  DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock query table");
    return rc;
  }
  const dudi_query_state st = node->state;
  rc = AnswerReadCode(node);
  if (rc == ERBLE_OK && st == ERBLQS_PRESOLVED) {
    // The walk uses this snapshot, not the live bitmap, so answers that arrive later do not appear
    // halfway through it. A resolved node needs none, as its slots are not filtered.
    std::memcpy(iterator->first_answers, node->first_answers, BitmapBytes(dudi->max_zones));
  }
  if (rc == ERBLE_OK) {
    iterator->node = node;
    iterator->initial_state = st;
    iterator->current = node->cb_args;
  }
  dudi_table_unlock(dudi);
  return rc;
}

// Returns the slot's own answer, not a copy, so the pointer lives no longer than the slot. With
// bits 0 and 2 set and slots numbered 0, 1, 2, successive calls give slot 0, slot 2, then null.
const DUDI_ANSWER* dudi_get_answer(DUDI dudi, DUDI_ANSWER_ITERATOR iterator) {
  if (dudi == nullptr || iterator == nullptr || iterator->node == nullptr) return nullptr;
  DUDI_CHECK(iterator->node->ctx == dudi);
  // The server thread may append an expired-cache slot at the tail while
  // the links are read, so they are read under the table lock.
  if (dudi_table_lock(dudi) != ERBLE_OK) return nullptr;
  const DUDI_ANSWER* out = nullptr;
  while (iterator->current != nullptr) {
    dudi_cb_arg* slot = iterator->current;
    DUDI_CHECK(static_cast<dudi_query_node_t*>(iterator->node) == slot->node);
    // Advanced before the filter below, since its continue would otherwise test the same slot
    // again without end.
    iterator->current = slot->next;
    if (iterator->initial_state == ERBLQS_PRESOLVED && !BitSet(iterator->first_answers, slot->n_zone)) continue;
    out = &slot->answer;
    break;
  }
  dudi_table_unlock(dudi);
  return out;
}

// The caller must hold the table lock. A failed record copy does not fail the call: it shows in
// that entry's err_code.
DUDI_ERR dudi_copy_answer_locked(DUDI dudi, DUDI_QUERY_NODE node, DUDI_ANSWER** answer, uint32_t answer_len,
                                 uint32_t* answer_written, int alloc) {
  DUDI_ERR rc = AnswerReadCode(node);
  if (rc != ERBLE_OK) return rc;
  // Under the lock the node's bitmap is the snapshot an iterator would
  // take: while answers are still out only the arrived ones are copied.
  const bool partial = node->state == ERBLQS_PRESOLVED;
  uint32_t count = 0;
  if (partial) {
    // Counts the set bits over both halves of the bitmap, matching its two bits per zone.
    for (int32_t b = 0; b < 2 * dudi->max_zones; ++b) count += BitSet(node->first_answers, b) ? 1u : 0u;
  } else {
    const dudi_zones* zl = dudi_zonesmap_list(&dudi->zonesmap, KeyType(dudi, node));
    // A resolved node's count comes from the zone list of its type, so slots beyond that number
    // are not copied.
    count = zl != nullptr && zl->count > 0 ? static_cast<uint32_t>(zl->count) : 0u;
  }
  // Set before the size test, so a caller whose array is too short learns how many entries are
  // needed.
  if (answer_written != nullptr) *answer_written = count;
  if (answer_len < count) {
    if (!alloc) return ERBLE_NOMEM;
    const DUDI_ERR grc = dudi_answers_grow(answer, answer_len, count);
    if (grc != ERBLE_OK) return grc;
  }
  uint32_t i = 0;
  // The bound on i keeps the copy inside the array even when the slot list is longer than count.
  for (dudi_cb_arg* slot = node->cb_args; slot != nullptr && i < count; slot = slot->next) {
    DUDI_CHECK(node == slot->node);
    if (partial && !BitSet(node->first_answers, slot->n_zone)) continue;
    dudi_answer_copy_one(&slot->answer, &(*answer)[i++], alloc);
  }
  return ERBLE_OK;
}

// Needs answer_len no greater than count, or the size of the cleared tail would wrap. On failure
// the caller's pointer is unchanged.
DUDI_ERR dudi_answers_grow(DUDI_ANSWER** answer, uint32_t answer_len, uint32_t count) {
  const size_t bytes = static_cast<size_t>(count) * sizeof(DUDI_ANSWER);
  auto* grown = static_cast<DUDI_ANSWER*>(dns_realloc(*answer, bytes));
  if (grown == nullptr) {
    DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate %d bytes for answers coping", static_cast<int>(bytes));
    return ERBLE_NOMEM;
  }
  // Only the new tail is cleared, so the old entries keep their record pointers: growing from 2 to
  // 5 clears the last 3.
  std::memset(grown + answer_len, 0, (count - answer_len) * sizeof(DUDI_ANSWER));
  *answer = grown;
  return ERBLE_OK;
}

// Plain fields are assigned, but the record set is copied in depth. When the source failed or is
// empty, dst->rr is left as it was.
void dudi_answer_copy_one(const DUDI_ANSWER* src, DUDI_ANSWER* dst, int alloc) {
  dst->type = src->type;
  dst->err_code = src->err_code;
  dst->cache_code = src->cache_code;
  dst->actual_size = src->actual_size;
  dst->zone = src->zone;
  if (src->err_code == ERBLE_OK && src->actual_size != 0) {
    DUDI_RR from = src->rr;
    // The copy's own result replaces the err_code taken from the source, so an entry reads as OK
    // only if its records were copied too.
    dst->err_code = alloc ? dudi_rr_dup(src->type, &from, &dst->rr) : dudi_rr_cpy(src->type, &from, &dst->rr);
  }
}

DUDI_ERR dudi_copy_answer(DUDI dudi, DUDI_QUERY_NODE node, DUDI_ANSWER** answer, uint32_t answer_len,
                          uint32_t* answer_written, int alloc) {
  if (answer_written != nullptr) *answer_written = 0;
  if (node == nullptr || dudi == nullptr || answer == nullptr) return ERBLE_BADPAR;
  // One hold of the table lock reads the state and copies the answers.
  DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock query table");
    return rc;
  }
  rc = dudi_copy_answer_locked(dudi, node, answer, answer_len, answer_written, alloc);
  dudi_table_unlock(dudi);
  // With alloc set, a failed allocation has already been logged by dudi_answers_grow, so only the
  // short-array case is logged here.
  if (rc == ERBLE_NOMEM && !alloc) DUDI_INFO("Not enough buffers to copy answers");
  if (rc != ERBLE_OK && rc != ERBLE_NOMEM) DUDI_INFO("Answer iterator setting error, code %d", rc);
  return rc;
}

DUDI_TYPE dudi_node_type(DUDI dudi, DUDI_QUERY_NODE node) {
  if (dudi == nullptr || node == nullptr || !dudi_srv_is_running(dudi)) return ERBLT_INVALID;
  if (dudi_table_lock(dudi) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to lock query table");
    return ERBLT_INVALID;
  }
  // A node in the ready state has not been submitted, so its key is not read.
  const DUDI_TYPE t = node->state == ERBLQS_READY ? static_cast<DUDI_TYPE>(ERBLT_INVALID) : KeyType(dudi, node);
  dudi_table_unlock(dudi);
  return t;
}

DUDI_ERR dudi_node_qdn(DUDI dudi, DUDI_QUERY_NODE node, unsigned char* qdn, uint32_t size, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (dudi == nullptr || node == nullptr || qdn == nullptr || size == 0 || !dudi_srv_is_running(dudi))
    return ERBLE_BADPAR;
  DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock query table");
    return rc;
  }
  // A ERBLT_SYNC node is refused along with unsubmitted ones, before its key is read as a name.
  if (node->state == ERBLQS_READY || KeyType(dudi, node) == ERBLT_SYNC) {
    dudi_table_unlock(dudi);
    return ERBLE_BADPAR;
  }
  const unsigned char* dn = dudi_node_key(dudi, node) + DUDI_KEY_HEAD;
  const uint32_t n = dns_dnlen(dn);
  // Reported even when the buffer is too small, so the caller can retry with the right size.
  if (written != nullptr) *written = n;
  if (size < n) {
    rc = ERBLE_NOMEM;
  } else {
    std::memcpy(qdn, dn, n);
  }
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_get_serv_ntimeout(DUDI dudi, const struct sockaddr* sa, uint64_t* ntimeout) {
  return ServStat(dudi, sa, ntimeout, dns_get_serv_ntimeout);
}
DUDI_ERR dudi_get_serv_nused(DUDI dudi, const struct sockaddr* sa, uint64_t* nused) {
  return ServStat(dudi, sa, nused, dns_get_serv_nused);
}
DUDI_ERR dudi_get_serv_nqsent(DUDI dudi, const struct sockaddr* sa, uint64_t* nqsent) {
  return ServStat(dudi, sa, nqsent, dns_get_serv_nqsent);
}
DUDI_ERR dudi_get_serv_last_check(DUDI dudi, const struct sockaddr* sa, int32_t* last_check) {
  // Checked here because ServStat is given the address of the local t and cannot see a null
  // last_check.
  if (last_check == nullptr) return ERBLE_BADPAR;
  dns_time t = 0;
  const DUDI_ERR rc = ServStat(dudi, sa, &t, dns_get_serv_last_check);
  // The sum is made in 64 bits before narrowing: a resolver time of 86400 gives 946771200, which
  // is 2000-01-02. The output is written only on success.
  if (rc == ERBLE_OK) *last_check = static_cast<int32_t>(static_cast<int64_t>(t) + kResolverEpoch);
  return rc;
}
DUDI_ERR dudi_get_serv_lastrtt(DUDI dudi, const struct sockaddr* sa, int32_t* lastrtt) {
  if (lastrtt == nullptr) return ERBLE_BADPAR;
  dns_msec v = 0;
  // Read into a local of the resolver's own type, then converted, so the caller's value is kept on
  // failure.
  const DUDI_ERR rc = ServStat(dudi, sa, &v, dns_get_serv_lastrtt);
  if (rc == ERBLE_OK) *lastrtt = static_cast<int32_t>(v);
  return rc;
}
DUDI_ERR dudi_get_serv_avgrtt(DUDI dudi, const struct sockaddr* sa, int32_t* avgrtt) {
  if (avgrtt == nullptr) return ERBLE_BADPAR;
  dns_msec v = 0;
  const DUDI_ERR rc = ServStat(dudi, sa, &v, dns_get_serv_avgrtt);
  if (rc == ERBLE_OK) *avgrtt = static_cast<int32_t>(v);
  return rc;
}

}  // extern "C"
