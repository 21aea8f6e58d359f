// The client side of the lookup service: subscribing query nodes, waiting
// for them (one, an array, or a caller's list) until a level or a deadline,
// sync nodes that other threads signal, the one-call question, and the
// time helpers the waits use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "dudi_internal.h"

namespace {

constexpr int64_t kSecMax = 2147483647;
constexpr int64_t kSecMin = -2147483647 - 1;

bool ValidLevel(DUDI_WAIT_LEVEL l) { return l >= ERBLWT_NONE && l <= ERBLWT_FULL; }

// The node state a wait level needs: NONE -> SUBMITTED ... FULL -> RESOLVED.
int TargetState(DUDI_WAIT_LEVEL l) { return ERBLQS_SUBMITTED + (l - ERBLWT_NONE); }

bool Reached(DUDI_QUERY_NODE n, int target) { return static_cast<int>(n->state) >= target; }

DUDI_TYPE NodeType(DUDI ctx, DUDI_QUERY_NODE n) {
  DUDI_TYPE t;
  std::memcpy(&t, dudi_node_key(ctx, n), DUDI_KEY_HEAD);
  return t;
}

bool IsAddressType(DUDI_TYPE t) { return t == ERBLT_DNS_PTR || t == ERBLT_BL_IP || t == ERBLT_BL_IP_TXT; }

// A signalled sync node goes back to waiting: its signal is consumed.
DUDI_ERR Rearm(DUDI ctx, DUDI_QUERY_NODE n) {
  if (n == nullptr || n->state != ERBLQS_SYNCSIG) return ERBLE_OK;
  const DUDI_ERR rc = dudi_table_change_state(ctx, n, ERBLQS_SYNCWAIT);
  if (rc != ERBLE_OK) DUDI_ERROR(rc, "Error occured while sync node state changing");
  return rc;
}

DUDI_ERR WaitFailed(DUDI_ERR rc) {
  if (rc != ERBLE_TIMEOUT) DUDI_ERROR(rc, "Error occured while waiting of table state changing");
  return rc;
}

// A waiter listed in the context for the length of one wait: the server
// thread wakes it when one of its nodes changes, not on every change.
// REQUIRES: constructed and destroyed with the table lock held.
class Waiter {
 public:
  Waiter(DUDI ctx, DUDI_QUERY_NODE node, DUDI_QUERY_NODE* nodes, int32_t len, bool any, int target)
      : ctx_(ctx) {
    w_.next = w_.prev = nullptr;
    w_.node = node;
    w_.nodes = nodes;
    w_.len = len;
    w_.any = any ? 1 : 0;
    w_.target = target;
    ok_ = qelsdk_cond_init(&w_.cond) == 0;
    if (!ok_) return;
    w_.next = ctx->waiters;
    if (w_.next != nullptr) w_.next->prev = &w_;
    ctx->waiters = &w_;
  }
  ~Waiter() {
    if (!ok_) return;
    if (w_.prev != nullptr) {
      w_.prev->next = w_.next;
    } else {
      ctx_->waiters = w_.next;
    }
    if (w_.next != nullptr) w_.next->prev = w_.prev;
    qelsdk_cond_destroy(&w_.cond);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Sleeps until woken or the deadline (null: none); the table lock is
  // released meanwhile.
  DUDI_ERR Wait(const struct timeval* deadline) {
    if (!ok_) {
      DUDI_ERROR(ERBLE_THR, "Condition waiting error");
      return ERBLE_THR;
    }
    const int rc = deadline != nullptr ? qelsdk_cond_wait_deadline(&w_.cond, &ctx_->mx_table, deadline)
                                       : qelsdk_cond_wait(&w_.cond, &ctx_->mx_table);
    if (rc == 0) return ERBLE_OK;
    if (rc == QELSDK_TIMEDOUT) return ERBLE_TIMEOUT;
    DUDI_ERROR(ERBLE_THR, "Condition waiting error");
    return ERBLE_THR;
  }

 private:
  DUDI ctx_;
  dudi_waiter w_;
  bool ok_ = false;
};

// Whether a change of `node` (its new state already stored) concerns the
// waiter: one of its nodes reached the state it waits for, or was released.
// A step short of that (a question submitted, sent to the network, a sync
// signal consumed) would only wake it to sleep again.
bool Watches(const dudi_waiter* w, DUDI_QUERY_NODE node) {
  if (static_cast<int>(node->state) < w->target && node->state != ERBLQS_READY) return false;
  if (w->any || w->node == node) return true;
  for (int32_t i = 0; i < w->len; ++i)
    if (w->nodes[i] == node) return true;
  return false;
}

bool Normalised(int64_t sec, int64_t usec) {
  if (sec > 0) return usec >= 0 && usec <= 999999;
  if (sec < 0) return usec >= -999999 && usec <= 0;
  return usec >= -999999 && usec <= 999999;
}

// With the table locked: waits on `waiter` until one node of a set (full:
// every node) has reached `target`. `each(visit)` calls visit(node) for the
// set's nodes in order, stopping when visit answers false; `count` is the
// set's size. When not full, *found gets the first node that reached the
// target. A node that is missing or not subscribed is refused; a scan after
// the deadline still counts.
template <typename Each>
DUDI_ERR WaitForSet(Waiter& waiter, int target, bool full, size_t count, const struct timeval* deadline,
                    Each each, DUDI_QUERY_NODE* found) {
  bool timed_out = false;
  for (;;) {
    size_t reached = 0;
    bool refused = false;
    *found = nullptr;
    each([&](DUDI_QUERY_NODE n) {
      if (n == nullptr || n->state == ERBLQS_READY) {
        refused = true;
        return false;
      }
      if (!Reached(n, target)) return true;
      ++reached;
      if (full) return true;
      *found = n;
      return false;
    });
    if (refused) {
      DUDI_ERROR(ERBLE_BADPAR, "One of the passed nodes is not subscribed");
      return ERBLE_BADPAR;
    }
    if ((!full && *found != nullptr) || (full && reached >= count)) return ERBLE_OK;
    if (timed_out) return ERBLE_TIMEOUT;
    const DUDI_ERR rc = waiter.Wait(deadline);
    if (rc == ERBLE_TIMEOUT) {
      timed_out = true;  // one last scan: a change that came with the deadline counts
      continue;
    }
    if (rc != ERBLE_OK) return WaitFailed(rc);
  }
}

// Takes the table lock for a wait on a running server: ERBLE_SRV (with
// `stopped` logged) when the server is stopped, the lock's error (with
// `unlocked` logged) when it cannot be taken.
DUDI_ERR LockRunning(DUDI dudi, const char* stopped, const char* unlocked) {
  if (!dudi_srv_is_running(dudi)) {
    DUDI_INFO("%s", stopped);
    return ERBLE_SRV;
  }
  const DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) DUDI_ERROR(rc, "%s", unlocked);
  return rc;
}

}  // namespace

extern "C" {

void dudi_wake_node(DUDI ctx, DUDI_QUERY_NODE node) {
  for (dudi_waiter* w = ctx->waiters; w != nullptr; w = w->next)
    if (Watches(w, node)) qelsdk_cond_signal(&w->cond);
}

void dudi_time_add(const struct timeval* now, const struct timeval* timeout, struct timeval* out) {
  const int64_t ns = now->tv_sec, nu = now->tv_usec, ts = timeout->tv_sec, tu = timeout->tv_usec;
  if (!Normalised(ns, nu) || !Normalised(ts, tu)) {
    *out = *now;
    return;
  }
  int64_t sec = ns + ts;
  if (sec > kSecMax) {
    out->tv_sec = static_cast<time_t>(kSecMax);
    out->tv_usec = 999999;
    return;
  }
  if (sec < kSecMin) {
    out->tv_sec = static_cast<time_t>(kSecMin);
    out->tv_usec = -999999;
    return;
  }
  int64_t usec = nu + tu;
  sec += usec / 1000000;
  usec %= 1000000;
  if (sec > kSecMax) {
    out->tv_sec = static_cast<time_t>(kSecMax);
    out->tv_usec = 999999;
    return;
  }
  if (sec < kSecMin) {
    out->tv_sec = static_cast<time_t>(kSecMin);
    out->tv_usec = -999999;
    return;
  }
  if (sec > 0 && usec < 0) {
    --sec;
    usec += 1000000;
  } else if (sec < 0 && usec > 0) {
    ++sec;
    usec -= 1000000;
  }
  out->tv_sec = static_cast<time_t>(sec);
  out->tv_usec = static_cast<suseconds_t>(usec);
}

DUDI_ERR dudi_time_milli_timeval(int32_t milliseconds, struct timeval* result) {
  if (result == nullptr) return ERBLE_BADPAR;
  result->tv_sec = static_cast<time_t>(milliseconds / 1000);
  result->tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
  return ERBLE_OK;
}

uint32_t dudi_time_milli_delay(const struct timeval* start, const struct timeval* finish) {
  if (start == nullptr || finish == nullptr) return 0;
  const int64_t d = (static_cast<int64_t>(finish->tv_usec) + 500) / 1000 -
                    (static_cast<int64_t>(start->tv_usec) + 500) / 1000 +
                    (static_cast<int64_t>(finish->tv_sec) - static_cast<int64_t>(start->tv_sec)) * 1000;
  if (d < 0) return 0;
  return d > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
}

DUDI_ERR dudi_time_deadline(const struct timeval* timeout, struct timeval* deadline) {
  if (timeout == nullptr || deadline == nullptr) return ERBLE_BADPAR;
  struct timeval now;
  gettimeofday(&now, nullptr);
  dudi_time_add(&now, timeout, deadline);
  return ERBLE_OK;
}

struct timeval* dudi_get_deadline(uint32_t timeout, struct timeval* deadline) {
  if (timeout == 0xFFFFFFFFu || deadline == nullptr) return nullptr;
  struct timeval rel;
  rel.tv_sec = static_cast<time_t>(timeout / 1000);
  rel.tv_usec = static_cast<suseconds_t>((timeout % 1000) * 1000);
  dudi_time_deadline(&rel, deadline);
  return deadline;
}

DUDI_ERR dudi_subscribe_node_(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn,
                              const struct sockaddr* serv, uint32_t nserv, uint32_t flags,
                              const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  if (node != nullptr) *node = nullptr;
  if (dudi == nullptr || dn == nullptr || node == nullptr) return ERBLE_BADPAR;
  if (!dudi_srv_is_running(dudi)) {
    DUDI_INFO("Attempt to subscribe query node when server is stopped");
    return ERBLE_SRV;
  }
  const dudi_zones* zl = dudi_zonesmap_list(&dudi->zonesmap, query_type);
  if (zl == nullptr || zl->count <= 0) {
    DUDI_INFO("Cannot subscribe node, no zones defined for query type");
    return ERBLE_NOZONES;
  }
  dudi_sa sa[DUDI_MAX_SERV];
  uint32_t n = 0;
  if (serv != nullptr && nserv > 0) {
    flags &= ~ERBLQF_RECURSIVE;
    if (nserv > DUDI_MAX_SERV) return ERBLE_BADPAR;
    // The caller's addresses are read as sockaddr_in only after the family
    // says they are one.
    const auto* p = reinterpret_cast<const unsigned char*>(serv);
    for (; n < nserv; ++n, p += sizeof(struct sockaddr_in)) {
      struct sockaddr_in in;
      std::memcpy(&in, p, sizeof in);
      if (in.sin_family != AF_INET) {
        DUDI_INFO("Only IPv4 addresses are supported in servers list for node");
        return ERBLE_BADPAR;
      }
      std::memset(&sa[n], 0, sizeof sa[n]);
      std::memcpy(sa[n].addr, &in.sin_addr, 4);
      std::memcpy(sa[n].port, &in.sin_port, 2);
    }
  }
  if (dudi_get_parser(query_type, flags) == nullptr) {
    DUDI_INFO("There is no parser for such type, use raw packet answer flag");
    return ERBLE_NOPARSER;
  }
  const DUDI_ERR rc = dudi_table_add(dudi, query_type, dn, n > 0 ? sa : nullptr, n, deadline, flags, node);
  if (rc != ERBLE_OK || dudi_srv_is_running(dudi)) return rc;
  // The context was closed while the node was created: no server thread
  // will submit it, so it fails as close fails the nodes it finds, and the
  // subscription is refused.
  if (dudi_table_lock(dudi) == ERBLE_OK) {
    if ((*node)->state == ERBLQS_NEW && dudi_table_change_state(dudi, *node, ERBLQS_ERROR) == ERBLE_OK)
      dudi_table_unsubscribe_node(dudi, *node);
    dudi_table_unsubscribe_node(dudi, *node);
    dudi_table_unlock(dudi);
  }
  *node = nullptr;
  DUDI_INFO("Attempt to subscribe query node when server is stopped");
  return ERBLE_SRV;
}

DUDI_ERR dudi_subscribe_node_dn(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn, uint32_t flags,
                                const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  return dudi_subscribe_node_(dudi, query_type, dn, nullptr, 0, flags & 0xFFFFu, deadline, node);
}

DUDI_ERR dudi_query_dn(DUDI_TYPE query_type, const void* query, uint32_t query_len, unsigned char* dn) {
  if (query == nullptr) return ERBLE_BADPAR;
  if (IsAddressType(query_type)) {
    if (query_len != 4) return ERBLE_BADPAR;
    const auto* a = static_cast<const unsigned char*>(query);
    if (query_type == ERBLT_DNS_PTR) {
      char text[64];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u.in-addr.arpa", a[3], a[2], a[1], a[0]);
      if (dudi_dns_ptodn(text, 0, dn, DNS_MAXDN) <= 0) return ERBLE_BADPAR;
    } else if (dudi_dns_a4todn(a, dn, DNS_MAXDN) == 0) {
      return ERBLE_BADPAR;
    }
    return ERBLE_OK;
  }
  if (query_len < 1 || query_len > 255) return ERBLE_BADPAR;
  return dudi_dns_ptodn(static_cast<const char*>(query), query_len, dn, DNS_MAXDN) <= 0 ? ERBLE_BADPAR : ERBLE_OK;
}

DUDI_ERR dudi_subscribe_node(DUDI dudi, DUDI_TYPE query_type, const void* query, uint32_t query_len,
                             uint32_t flags, const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  if (node != nullptr) *node = nullptr;
  if (dudi == nullptr || query == nullptr || node == nullptr) return ERBLE_BADPAR;
  unsigned char dn[DNS_MAXDN];
  if (dudi_query_dn(query_type, query, query_len, dn) != ERBLE_OK) return ERBLE_BADPAR;
  return dudi_subscribe_node_dn(dudi, query_type, dn, flags, deadline, node);
}

DUDI_ERR dudi_subscribe_node_p(DUDI dudi, DUDI_TYPE query_type, const char* query, uint32_t flags,
                               const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  if (node != nullptr) *node = nullptr;
  if (query == nullptr) return ERBLE_BADPAR;
  if (IsAddressType(query_type)) {
    unsigned char a[4];
    if (dudi_dns_ptoa4(query, a) <= 0) return ERBLE_BADPAR;
    return dudi_subscribe_node(dudi, query_type, a, 4, flags, deadline, node);
  }
  const size_t len = std::strlen(query);
  if (len > 255) return ERBLE_BADPAR;
  return dudi_subscribe_node(dudi, query_type, query, static_cast<uint32_t>(len), flags, deadline, node);
}

DUDI_ERR dudi_subscribe_node_serv(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn,
                                  const struct sockaddr* serv, uint32_t nserv, const struct timeval* deadline,
                                  DUDI_QUERY_NODE* node) {
  return dudi_subscribe_node_(dudi, query_type, dn, serv, nserv, 0, deadline, node);
}

DUDI_ERR dudi_subscribe_node_serv_ext(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn,
                                      const struct sockaddr* serv, uint32_t nserv, uint32_t flags,
                                      const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  return dudi_subscribe_node_(dudi, query_type, dn, serv, nserv, flags & 0xFFFFu, deadline, node);
}

DUDI_ERR dudi_subscribe_node_dcache(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn,
                                    const struct sockaddr* dcserv, const struct timeval* deadline,
                                    DUDI_QUERY_NODE* node) {
  return dudi_subscribe_node_dcache_ext(dudi, query_type, dn, dcserv, 0, deadline, node);
}

DUDI_ERR dudi_subscribe_node_dcache_ext(DUDI dudi, DUDI_TYPE query_type, const unsigned char* dn,
                                        const struct sockaddr* dcserv, uint32_t flags,
                                        const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  if (dcserv == nullptr) {
    if (node != nullptr) *node = nullptr;
    return ERBLE_BADPAR;
  }
  return dudi_subscribe_node_(dudi, query_type, dn, dcserv, 1, (flags & 0xFFFFu) | ERBLQF_DCACHE, deadline, node);
}

DUDI_ERR dudi_unsubscribe_node(DUDI dudi, DUDI_QUERY_NODE node) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  const DUDI_ERR lrc = dudi_table_lock(dudi);
  if (lrc != ERBLE_OK) {
    DUDI_ERROR(lrc, "Unable to lock query table");
    return lrc;
  }
  const DUDI_ERR rc = dudi_table_unsubscribe_node(dudi, node);
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_subscribe_syncnode(DUDI dudi, const struct timeval* deadline, DUDI_QUERY_NODE* node) {
  if (node != nullptr) *node = nullptr;
  if (dudi == nullptr || node == nullptr) return ERBLE_BADPAR;
  uint32_t id = __atomic_fetch_add(&dudi->syncid, 1u, __ATOMIC_RELAXED);
  // One label: a dot, then the decimal digits least significant first.
  unsigned char dn[16];
  unsigned len = 1;
  dn[1] = '.';
  do {
    dn[1 + len++] = static_cast<unsigned char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  dn[0] = static_cast<unsigned char>(len);
  dn[1 + len] = 0;
  return dudi_table_add(dudi, ERBLT_SYNC, dn, nullptr, 0, deadline, 0, node);
}

DUDI_ERR dudi_signal_syncnode(DUDI dudi, DUDI_QUERY_NODE node) {
  if (dudi == nullptr || node == nullptr) return ERBLE_BADPAR;
  DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock query table");
    return rc;
  }
  if (node->state == ERBLQS_READY || NodeType(dudi, node) != ERBLT_SYNC) {
    dudi_table_unlock(dudi);
    return ERBLE_BADPAR;
  }
  rc = dudi_table_change_state(dudi, node, ERBLQS_SYNCSIG);
  if (rc != ERBLE_OK) DUDI_ERROR(rc, "Unable to change node state, target state %d", ERBLQS_SYNCSIG);
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_wait_node_locked(DUDI dudi, DUDI_QUERY_NODE node, DUDI_WAIT_LEVEL wait_level,
                               const struct timeval* deadline) {
  if (node->state == ERBLQS_READY) return ERBLE_BADPAR;
  const int target = TargetState(wait_level);
  DUDI_ERR rc = ERBLE_OK;
  // An answered node needs no waiter: joined nodes and cached answers
  // often are answered by the time their client asks.
  if (!Reached(node, target)) {
    Waiter waiter(dudi, node, nullptr, 0, false, target);
    while (!Reached(node, target) && node->state != ERBLQS_READY) {
      rc = waiter.Wait(deadline);
      if (rc != ERBLE_OK) {
        // A change that came with the deadline still counts.
        if (Reached(node, target)) rc = ERBLE_OK;
        break;
      }
    }
  }
  if (rc != ERBLE_OK) return WaitFailed(rc);
  if (node->state == ERBLQS_READY) {
    DUDI_WARN("Attempt to wait for answer using invalid node");
    return ERBLE_BADPAR;
  }
  return Rearm(dudi, node);
}

DUDI_ERR dudi_wait_node(DUDI dudi, DUDI_QUERY_NODE node, DUDI_WAIT_LEVEL wait_level,
                        const struct timeval* deadline) {
  if (!ValidLevel(wait_level) || dudi == nullptr || node == nullptr) return ERBLE_BADPAR;
  DUDI_ERR rc = LockRunning(dudi, "Attempt to wait answer when server is stopped", "Unable to lock query table");
  if (rc != ERBLE_OK) return rc;
  rc = dudi_wait_node_locked(dudi, node, wait_level, deadline);
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_wait_multiple_nodes(DUDI dudi, DUDI_QUERY_NODE* nodes, int32_t len, DUDI_WAIT_LEVEL wait_level,
                                  int full, const struct timeval* deadline, DUDI_QUERY_NODE* resolved) {
  if (resolved != nullptr) *resolved = nullptr;
  if (!ValidLevel(wait_level) || dudi == nullptr || nodes == nullptr || len <= 0) return ERBLE_BADPAR;
  DUDI_ERR rc = LockRunning(dudi, "Attempt to wait multiple nodes while server is stopped", "Unable to lock queries table");
  if (rc != ERBLE_OK) return rc;
  const int target = TargetState(wait_level);
  DUDI_QUERY_NODE first = nullptr;
  {
    // The waiter leaves the context's list before the lock is released.
    Waiter waiter(dudi, nullptr, nodes, len, false, target);
    rc = WaitForSet(waiter, target, full != 0, static_cast<size_t>(len), deadline,
                    [&](auto visit) {
                      for (int32_t i = 0; i < len; ++i) {
                        if (!visit(nodes[i])) return;
                      }
                    },
                    &first);
  }
  if (rc != ERBLE_OK) {
    dudi_table_unlock(dudi);
    return rc;
  }
  int32_t found = 0;
  while (!full && nodes[found] != first) ++found;
  if (!full && resolved != nullptr) *resolved = nodes[found];
  rc = ERBLE_OK;
  for (int32_t i = full ? 0 : found; i < len && rc == ERBLE_OK; ++i) rc = Rearm(dudi, nodes[i]);
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_wait_nodelist(DUDI dudi, DUDI_NODELIST_ITERATOR* it, DUDI_WAIT_LEVEL wait_level, int full,
                            const struct timeval* deadline) {
  if (!ValidLevel(wait_level) || dudi == nullptr || it == nullptr || it->count == nullptr ||
      it->rewind == nullptr || it->advance == nullptr || it->value == nullptr)
    return ERBLE_BADPAR;
  const uint32_t count = it->count(it->ctx);
  if (count == 0) return ERBLE_BADPAR;
  DUDI_ERR rc = LockRunning(dudi, "Attempt to wait answer when server is stopped", "Unable to lock queries table");
  if (rc != ERBLE_OK) return rc;
  const int target = TargetState(wait_level);
  DUDI_QUERY_NODE found = nullptr;
  {
    // The waiter leaves the context's list before the lock is released.
    Waiter waiter(dudi, nullptr, nullptr, 0, true, target);
    rc = WaitForSet(waiter, target, full != 0, count, deadline,
                    [&](auto visit) {
                      it->rewind(it->ctx);
                      for (DUDI_QUERY_NODE n = it->value(it->ctx); n != nullptr;
                           n = it->advance(it->ctx) ? it->value(it->ctx) : nullptr) {
                        if (!visit(n)) return;
                      }
                    },
                    &found);
  }
  if (rc != ERBLE_OK) {
    dudi_table_unlock(dudi);
    return rc;
  }
  rc = ERBLE_OK;
  if (!full) {
    rc = Rearm(dudi, found);
  } else {
    it->rewind(it->ctx);
    for (DUDI_QUERY_NODE n = it->value(it->ctx); n != nullptr && rc == ERBLE_OK;
         n = it->advance(it->ctx) ? it->value(it->ctx) : nullptr)
      rc = Rearm(dudi, n);
  }
  dudi_table_unlock(dudi);
  return rc;
}

DUDI_ERR dudi_query(DUDI dudi, DUDI_TYPE type, const void* query, uint32_t query_len, DUDI_ANSWER** answer,
                    uint32_t answer_len, uint32_t* answer_written, uint32_t timeout, DUDI_WAIT_LEVEL wait_level,
                    uint32_t flags) {
  if (answer_written != nullptr) *answer_written = 0;
  if (dudi == nullptr) return ERBLE_BADPAR;
  // A question whose answers are all live in the final-answer cache is
  // answered here, in the caller's thread; any other goes through a node
  // and the server thread.
  {
    unsigned char dn[DNS_MAXDN];
    DUDI_ERR cached = ERBLE_OK;
    if (query != nullptr && dudi_query_dn(type, query, query_len, dn) == ERBLE_OK &&
        dudi_query_cached(dudi, type, dn, answer, answer_len, answer_written, wait_level, flags, &cached))
      return cached;
  }
  struct timeval tv;
  const struct timeval* deadline = wait_level == ERBLWT_CACHE ? nullptr : dudi_get_deadline(timeout, &tv);
  DUDI_QUERY_NODE node = nullptr;
  DUDI_ERR rc = dudi_subscribe_node(dudi, type, query, query_len, flags, deadline, &node);
  if (rc != ERBLE_OK) {
    DUDI_INFO("Unable to subscribe node, error %d", rc);
    return rc;
  }
  // The wait, the copy and the unsubscription share one hold of the table
  // lock: the node cannot change between them except while the wait sleeps.
  if (!ValidLevel(wait_level)) {
    rc = ERBLE_BADPAR;
  } else if (!dudi_srv_is_running(dudi)) {
    DUDI_INFO("Attempt to wait answer when server is stopped");
    rc = ERBLE_SRV;
  } else {
    rc = dudi_table_lock(dudi);
    if (rc != ERBLE_OK) {
      DUDI_ERROR(rc, "Unable to lock query table");
      DUDI_INFO("Node waiting error, code %d", rc);
      dudi_unsubscribe_node(dudi, node);
      return rc;
    }
    rc = dudi_wait_node_locked(dudi, node, wait_level, deadline);
    DUDI_ERR copied = ERBLE_OK;
    if (rc == ERBLE_OK) {
      copied = dudi_copy_answer_locked(dudi, node, answer, answer_len, answer_written, 1);
    }
    const DUDI_ERR unsubscribed = dudi_table_unsubscribe_node(dudi, node);
    dudi_table_unlock(dudi);
    if (rc != ERBLE_OK) {
      DUDI_INFO("Node waiting error, code %d", rc);
      return rc;
    }
    if (copied != ERBLE_OK) {
      if (answer_written != nullptr) *answer_written = 0;
      DUDI_INFO("Unable to copy answer, error %d", copied);
      return copied;
    }
    if (unsubscribed != ERBLE_OK) DUDI_INFO("Unable to unsubscribe node, error %d", unsubscribed);
    return unsubscribed;
  }
  DUDI_INFO("Node waiting error, code %d", rc);
  dudi_unsubscribe_node(dudi, node);
  return rc;
}

}  // extern "C"
