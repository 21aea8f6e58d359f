// The server thread of a lookup context: the only user of the resolver
// context while the context runs. It submits new query nodes, waits with
// poll on the resolver's sockets and the event pipe (descriptors of a mail
// server are often past FD_SETSIZE, so select is never used), lets the
// resolver process readiness and timeouts, and receives the resolver's
// callbacks, through which answers reach the nodes' answer slots.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "dudi_internal.h"

namespace {

// Calls the state callback and records the new state. REQUIRES: the state
// lock is held.
void SetState(DUDI ctx, DUDI_SRV_STATE state) {
  if (ctx->srvstate_chg_cb != nullptr) ctx->srvstate_chg_cb(ctx, ctx->srvstate, state, ctx->srvstate_chg_cb_uctx);
  ctx->srvstate = state;
  __atomic_store_n(&ctx->srv_running, state == ERBLSS_RUNNING ? 1 : 0, __ATOMIC_RELEASE);
}

// Waiters of a node are woken when it changes (dudi_wake_node), under the
// table lock; this clears the change mark and wakes the table condition,
// which needs no lock. Taking the table lock here would make the clients
// that the last change woke wait for the server thread once more.
void Broadcast(DUDI ctx) { dudi_table_broadcast(ctx); }

bool Infinite(const dns_timeval& tv) {
  return tv.tv_sec == dns_tv_infinite.tv_sec && tv.tv_usec == dns_tv_infinite.tv_usec;
}

// Milliseconds for poll: rounded up so that a due timeout is never polled
// early into a busy loop, bounded by INT_MAX.
int PollMillis(const dns_timeval& tv) {
  if (Infinite(tv)) return -1;
  if (tv.tv_sec < 0 || (tv.tv_sec == 0 && tv.tv_usec <= 0)) return 0;
  const int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + (static_cast<int64_t>(tv.tv_usec) + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Hands every node in the new state to the resolver. A failure to lock or
// to change a node's state is a failure of the thread.
DUDI_ERR SubmitNew(DUDI ctx) {
  if (dudi_table_lock(ctx) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to lock table");
    return ERBLE_THR;
  }
  const size_t bitmap = (2u * static_cast<size_t>(ctx->max_zones) + 7u) / 8u;
  STAT_RANGEITEM cursor;
  for (;;) {
    if (dudi_table_state_list(ctx, ERBLQS_NEW, &cursor) == nullptr) break;
    DUDI_QUERY_NODE node = dudi_table_list_item(ctx, &cursor);
    if (node == nullptr) break;
    node->first_count = 0;
    node->qh_count = 0;
    std::memset(node->first_answers, 0, bitmap);
    DUDI_CHECK(node->args_count && node->cb_args);
    const DUDI_ERR rc = dudi_submit_query(ctx, node, dudi_srv_cb);
    int target = ERBLQS_SUBMITTED;
    if (rc != ERBLE_OK) {
      DUDI_WARN("Unable to submit query, error %d", rc);
      target = ERBLQS_ERROR;
    }
    if (dudi_table_change_state(ctx, node, target) != ERBLE_OK) {
      DUDI_ERROR(ERBLE_FAIL, "Unable to change node state, target state %d", target);
      dudi_table_unlock(ctx);
      return ERBLE_FAIL;
    }
    // The error state has cancelled whatever was out; the server lets go.
    if (target == ERBLQS_ERROR) dudi_table_unsubscribe_node(ctx, node);
  }
  dudi_table_unlock(ctx);
  return ERBLE_OK;
}

// Drains the event pipe (non-blocking read end), then clears the wake-up
// mark: a subscription whose node the coming search might miss finds the
// mark cleared and writes a new byte. (Clearing it before the read could
// swallow that byte and leave the mark set with the pipe empty.)
void ReadPipe(DUDI ctx) {
  char buf[1024];
  for (;;) {
    const ssize_t n = read(ctx->qa_pipe[0], buf, sizeof buf);
    if (n > 0) {
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) DUDI_WARN("Events pipe reading error.");
    break;
  }
  __atomic_store_n(&ctx->wake_pending, 0, __ATOMIC_SEQ_CST);
}

// An expired cache entry while its question goes to the network: its
// content is delivered at once as an extra answer slot, so that waiters for
// the first answer need not wait for the network. Built in the context's
// fixed buffers; any failure drops the early answer.
void DeliverExpired(DUDI ctx, dns_qhdl* qh, dudi_cb_arg* arg, dns_cdata* cd) {
  int status = DNS_E_NOERROR;
  void* result = nullptr;
  unsigned size = 0;
  const int rcode = dns_cdata_rcode(cd);
  if (rcode != 0) {
    if (rcode != DNS_R_NXDOMAIN) return;
    status = DNS_E_NXDOMAIN;
  } else if (dns_cdata_nrr(cd) == 0) {
    status = DNS_E_NODATA;
  } else {
    dns_packet pk;
    if (dns_initpacket(&pk, ctx->pbuf, sizeof ctx->pbuf, dns_qdn(qh), dns_qtyp(qh), dns_qcls(qh)) < 0) return;
    ctx->pbuf[3] = static_cast<unsigned char>(ctx->pbuf[3] & 0xF0u);
    if (dns_end_section(&pk, DNS_S_AN) < 0) return;
    dns_cdata_rewind(cd);
    for (;;) {
      dns_rr rr;
      std::memset(&rr, 0, sizeof rr);
      rr.dnsrr_dptr = ctx->rrbuf;
      rr.dnsrr_dsz = sizeof ctx->rrbuf;
      const int r = dns_cdata_nextrr(cd, &rr);
      if (r == 0) break;
      if (r != 1) return;
      rr.dnsrr_dend = rr.dnsrr_dptr + rr.dnsrr_dsz;
      if (dns_addrr(&pk, nullptr, &rr) < 0) return;
    }
    dns_cdata_rewind(cd);
    if (dns_end_section(&pk, DNS_S_ALL) < 0) return;
    dns_parse_fn* parse = dns_qparse(qh);
    if (parse != nullptr) {
      dns_parse p;
      if (dns_initparse(&p, pk.dnspk_pkt, pk.dnspk_cur, nullptr) < 0 || dns_rewind_sec(&p, DNS_S_AN) < 0) return;
      const int n = parse(ctx->udns_ctx, qh, dns_qdn(qh), pk.dnspk_pkt, p.dnsp_cur, pk.dnspk_cur, &result, 0);
      if (n < 0) return;
      size = static_cast<unsigned>(n);
    } else {
      result = pk.dnspk_pkt;
      size = static_cast<unsigned>(pk.dnspk_cur - pk.dnspk_pkt);
    }
  }
  if (dudi_table_lock(ctx) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to lock table");
    return;
  }
  dudi_cb_arg* slot = dudi_table_get_args(ctx, arg->node, 1);
  if (slot != nullptr) {
    slot->answer.cache_code = ERBLCC_OLD;
    slot->n_zone = arg->n_zone + ctx->max_zones;
    slot->start_time = arg->start_time;
  }
  dudi_table_unlock(ctx);
  if (slot == nullptr) return;
  dns_set_status(ctx->udns_ctx, status);
  dns_set_sflags(ctx->udns_ctx, DNS_SF_CACHED);
  dudi_srv_cb(ctx->udns_ctx, nullptr, result, size, slot);
}

// One resolver round after another until the wake-up pipe is read (or,
// when closing, until nothing is in flight). REQUIRES: mx_resolver held.
DUDI_ERR IoProcess(DUDI ctx, int close) {
  dns_timeval now;
  dns_gettimeofday(&now);
  std::vector<pollfd> fds;
  for (;;) {
    const dns_timeval tv = dns_timeouts(ctx->udns_ctx, dns_tv_infinite, now);
    Broadcast(ctx);
    if (close && Infinite(tv)) return ERBLE_OK;
    int n = dns_sockio(ctx->udns_ctx, ctx->ios, ctx->nios);
    if (n < 0) {
      dns_gettimeofday(&now);
      continue;
    }
    if (static_cast<uint32_t>(n) > ctx->nios) {
      auto* grown = static_cast<dns_ios*>(dns_realloc(ctx->ios, static_cast<size_t>(n) * sizeof(dns_ios)));
      if (grown == nullptr) {
        DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate memory for IO processing");
        return ERBLE_NOMEM;
      }
      ctx->ios = grown;
      ctx->nios = static_cast<uint32_t>(n);
      n = dns_sockio(ctx->udns_ctx, ctx->ios, ctx->nios);
      if (n < 0) {
        dns_gettimeofday(&now);
        continue;
      }
      DUDI_CHECK(static_cast<uint32_t>(n) <= ctx->nios);
      if (static_cast<uint32_t>(n) > ctx->nios) n = static_cast<int>(ctx->nios);
    }
    try {
      fds.resize(static_cast<size_t>(n) + 1);
    } catch (const std::bad_alloc&) {
      DUDI_ERROR(ERBLE_NOMEM, "Unable to allocate memory for IO processing");
      return ERBLE_NOMEM;
    }
    fds[0].fd = ctx->qa_pipe[0];
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    for (int i = 0; i < n; ++i) {
      DUDI_CHECK(ctx->ios[i].dnsio_events);
      fds[i + 1].fd = ctx->ios[i].dnsio_sock;
      fds[i + 1].events = static_cast<short>(((ctx->ios[i].dnsio_events & DNS_IO_IN) ? POLLIN : 0) |
                                             ((ctx->ios[i].dnsio_events & DNS_IO_OUT) ? POLLOUT : 0));
      fds[i + 1].revents = 0;
    }
    // Nothing pending means nothing in flight: wait for the pipe alone.
    if (Infinite(tv)) DUDI_CHECK(!dns_active(ctx->udns_ctx));
    qelsdk_mutex_unlock(&ctx->mx_resolver);
    const int ready = poll(fds.data(), static_cast<nfds_t>(n) + 1, PollMillis(tv));
    qelsdk_mutex_lock(&ctx->mx_resolver);
    dns_gettimeofday(&now);
    if (ready < 0) {
      DUDI_CHECK(EBADF != errno && ENOMEM != errno);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const short re = fds[i + 1].revents;
      int ev = 0;
      if (re & (POLLIN | POLLERR | POLLHUP)) ev |= DNS_IO_IN;
      if (re & POLLOUT) ev |= DNS_IO_OUT;
      if (ev == 0) continue;
      ctx->ios[i].dnsio_events = ev;
      dns_ioevent(ctx->udns_ctx, &ctx->ios[i], now);
      Broadcast(ctx);
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ReadPipe(ctx);
      if (!close) return ERBLE_OK;
    }
  }
}

void* ServerMain(void* arg) {
  dudi_srv(static_cast<DUDI>(arg));
  return nullptr;
}

}  // namespace

extern "C" {

DUDI_ERR dudi_ioprocess(DUDI ctx, int close) {
  // The resolver lock is held while the resolver works and dropped only
  // around the poll, so statistics readers wait at most one round.
  qelsdk_mutex_lock(&ctx->mx_resolver);
  const DUDI_ERR rc = IoProcess(ctx, close);
  qelsdk_mutex_unlock(&ctx->mx_resolver);
  return rc;
}

void dudi_fill_answer(DUDI ctx, DUDI_TYPE type, uint32_t flags, int32_t n_zone, int status, void* r,
                      const struct timeval* start, DUDI_ANSWER* a) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  a->type = (flags & ERBLQF_PKT) ? static_cast<DUDI_TYPE>(ERBLT_PKT) : type;
  const dudi_zones* zl = dudi_zonesmap_list(&ctx->zonesmap, type);
  const int32_t pos = ctx->max_zones > 0 ? n_zone % ctx->max_zones : 0;
  a->zone = zl != nullptr && pos < zl->count ? zl->zone_numbs[pos] : 0;
  a->err_code = dudi_convert_status(status);
  a->actual_size = 0;
  a->query_time = dudi_time_milli_delay(start, &now);
  if (r != nullptr && (a->err_code == ERBLE_OK || a->err_code == ERBLE_NXDOM || a->err_code == ERBLE_NODATA)) {
    DUDI_RR src = r;
    const DUDI_ERR rc = dudi_rr_dup(a->type, &src, &a->rr);
    if (rc != ERBLE_OK) {
      DUDI_INFO("Unable to duplicate RR, error %d", rc);
      a->err_code = rc;
    } else {
      a->actual_size = dudi_rr_get_size(&a->rr);
    }
  }
}

int dudi_live_cache_event(dns_qhdl* qh, int code, void* ddata) {
  if (code != DNS_D_CU_AN || ddata == nullptr || qh == nullptr) return 0;
  dns_cdata* cd = static_cast<dns_dcache*>(ddata)->dnsd_cdata;
  if (cd == nullptr) return 0;
  dnsc_t dn[DNS_MAXDN];
  unsigned dnsiz = sizeof dn;
  if (dns_cdata_dn(cd, dn, &dnsiz) < 0 || !dns_dnequal(dn, dns_qdn(qh))) return 0;
  return dns_cdata_ttl(cd) >= 0 ? 1 : 0;
}

void dudi_srv_cb(dns_ctx* dnsctx, dns_qhdl* qh, void* r, unsigned size, void* data) {
  (void)size;
  auto* arg = static_cast<dudi_cb_arg*>(data);
  if (arg == nullptr || arg->node == nullptr) return;
  const int status = dns_get_status(dnsctx);
  if (status == DNS_E_CANCEL) return;
  DUDI_QUERY_NODE node = arg->node;
  DUDI ctx = node->ctx;
  DUDI_CHECK(arg->qh == qh);
  DUDI_TYPE type;
  std::memcpy(&type, dudi_node_key(ctx, node), DUDI_KEY_HEAD);
  dudi_fill_answer(ctx, type, node->flags, arg->n_zone, status, r, &arg->start_time, &arg->answer);
  if (dudi_table_lock(ctx) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to lock table");
    return;
  }
  if (arg->qh != nullptr) {
    arg->qh = nullptr;
    if (node->qh_count > 0) --node->qh_count;
  }
  ++node->first_count;
  if (arg->n_zone >= 0 && arg->n_zone < 2 * ctx->max_zones)
    node->first_answers[arg->n_zone / 8] = static_cast<unsigned char>(node->first_answers[arg->n_zone / 8] |
                                                                      (1u << (arg->n_zone % 8)));
  const int target = node->qh_count != 0 ? ERBLQS_PRESOLVED : ERBLQS_RESOLVED;
  if (dudi_table_change_state(ctx, node, target) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_FAIL, "Unable to change node state, target state %d", target);
  } else if (target == ERBLQS_RESOLVED) {
    dudi_table_unsubscribe_node(ctx, node);
  }
  dudi_table_unlock(ctx);
}

void dudi_srv_dccb(dns_ctx*, dns_qhdl* qh, int code, void*, void*) {
  if (code != DNS_DC_CHFAIL || qh == nullptr || dns_qcbck(qh) != dudi_srv_cb) return;
  auto* arg = static_cast<dudi_cb_arg*>(dns_qudata(qh));
  if (arg == nullptr || arg->node == nullptr) return;
  DUDI ctx = arg->node->ctx;
  if (dudi_table_lock(ctx) != ERBLE_OK) {
    DUDI_ERROR(ERBLE_THR, "Unable to lock table");
    return;
  }
  if (arg->node->state <= ERBLQS_WAIT && dudi_table_change_state(ctx, arg->node, ERBLQS_DCFAIL) != ERBLE_OK)
    DUDI_ERROR(ERBLE_FAIL, "Unable to change node state to wait");
  dudi_table_unlock(ctx);
}

void dudi_srv_dbgcb(dns_ctx*, dns_qhdl* qh, int code, void* ddata, void*) {
  if (((code & DNS_D_SYS) >> 16) != DNS_D_CU || qh == nullptr || dns_qcbck(qh) != dudi_srv_cb) return;
  auto* arg = static_cast<dudi_cb_arg*>(dns_qudata(qh));
  if (arg == nullptr || arg->node == nullptr) return;
  DUDI ctx = arg->node->ctx;
  if (code == DNS_D_CU_NOAN) {
    if (dudi_table_lock(ctx) != ERBLE_OK) {
      DUDI_ERROR(ERBLE_THR, "Unable to lock table");
      return;
    }
    if (arg->node->state <= ERBLQS_SUBMITTED) {
      arg->answer.cache_code = ERBLCC_NEXISTS;
      if (dudi_table_change_state(ctx, arg->node, ERBLQS_WAIT) != ERBLE_OK)
        DUDI_ERROR(ERBLE_FAIL, "Unable to change node state to wait");
    }
    dudi_table_unlock(ctx);
    return;
  }
  if (code != DNS_D_CU_AN || ddata == nullptr) return;
  // A live entry answers through the normal completion.
  if (dudi_live_cache_event(qh, code, ddata)) {
    if (dudi_table_lock(ctx) != ERBLE_OK) return;
    arg->answer.cache_code = ERBLCC_EXISTS;
    dudi_table_unlock(ctx);
    return;
  }
  dns_cdata* cd = static_cast<dns_dcache*>(ddata)->dnsd_cdata;
  if (cd == nullptr) return;
  dnsc_t dn[DNS_MAXDN];
  unsigned dnsiz = sizeof dn;
  if (dns_cdata_dn(cd, dn, &dnsiz) < 0 || !dns_dnequal(dn, dns_qdn(qh)) || dns_cdata_ttl(cd) >= 0) return;
  DeliverExpired(ctx, qh, arg, cd);
}
void* dudi_srv(DUDI ctx) {
  qelsdk_mutex_lock(&ctx->mx_srvstate);
  if (ctx->srvstate != ERBLSS_STARTING) {
    DUDI_ERROR(ERBLE_SRV, "Invalid starting state");
    SetState(ctx, ERBLSS_ERROR);
    qelsdk_cond_broadcast(&ctx->cond_srvstate);
    qelsdk_mutex_unlock(&ctx->mx_srvstate);
    return nullptr;
  }
  SetState(ctx, ERBLSS_RUNNING);
  qelsdk_cond_broadcast(&ctx->cond_srvstate);
  qelsdk_mutex_unlock(&ctx->mx_srvstate);

  bool failed = false;
  for (;;) {
    qelsdk_mutex_lock(&ctx->mx_srvstate);
    const DUDI_SRV_STATE st = ctx->srvstate;
    qelsdk_mutex_unlock(&ctx->mx_srvstate);
    if (st != ERBLSS_RUNNING) break;
    qelsdk_mutex_lock(&ctx->mx_resolver);
    const DUDI_ERR submitted = SubmitNew(ctx);
    qelsdk_mutex_unlock(&ctx->mx_resolver);
    if (submitted != ERBLE_OK) {
      failed = true;
      break;
    }
    Broadcast(ctx);
    if (dudi_ioprocess(ctx, 0) != ERBLE_OK) {
      failed = true;
      break;
    }
  }
  if (failed) {
    qelsdk_mutex_lock(&ctx->mx_srvstate);
    SetState(ctx, ERBLSS_ERROR);
    qelsdk_cond_broadcast(&ctx->cond_srvstate);
    qelsdk_mutex_unlock(&ctx->mx_srvstate);
  }
  if (!ctx->close_fast) dudi_ioprocess(ctx, 1);
  Broadcast(ctx);
  qelsdk_mutex_lock(&ctx->mx_srvstate);
  if (ctx->srvstate == ERBLSS_STOPPING) {
    SetState(ctx, ERBLSS_STOPPED);
  } else if (ctx->srvstate != ERBLSS_ERROR) {
    DUDI_ERROR(ERBLE_SRV, "Invalid starting state");
    SetState(ctx, ERBLSS_ERROR);
  }
  qelsdk_cond_broadcast(&ctx->cond_srvstate);
  qelsdk_mutex_unlock(&ctx->mx_srvstate);
  return nullptr;
}

DUDI_ERR dudi_open(DUDI dudi) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  if (dudi_srv_is_running(dudi)) {
    DUDI_WARN("Attempt to open already opened context");
    return ERBLE_OK;
  }
  dns_set_dcfn(dudi->udns_ctx, dudi_srv_dccb, dudi);
  const DUDI_ERR orc = dudi_open_transport(dudi);
  if (orc != ERBLE_OK) return orc;
  qelsdk_mutex_lock(&dudi->mx_srvstate);
  if (dudi->srvstate == ERBLSS_RUNNING) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    DUDI_ERROR(ERBLE_SRV, "Invalid server state (already running)");
    return ERBLE_SRV;
  }
  if (dudi->srvstate == ERBLSS_STARTING || dudi->srvstate == ERBLSS_STOPPING) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    DUDI_ERROR(ERBLE_SRV, "Invalid server state (already starting or stopping)");
    return ERBLE_SRV;
  }
  // A thread that ended in error is joined before the next one starts.
  if (dudi->srvstate == ERBLSS_ERROR && dudi->srv_started) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    qelsdk_thread_join(&dudi->srv_tid);
    dudi->srv_started = 0;
    qelsdk_mutex_lock(&dudi->mx_srvstate);
  }
  // The caller-thread cache answers copy the resolver settings now, while
  // no server thread uses the resolver context.
  dudi_probes_open(dudi);
  SetState(dudi, ERBLSS_STARTING);
  __atomic_store_n(&dudi->wake_pending, 0, __ATOMIC_SEQ_CST);
  if (qelsdk_thread_create(&dudi->srv_tid, ServerMain, dudi) != 0) {
    SetState(dudi, ERBLSS_ERROR);
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    DUDI_ERROR(ERBLE_THR, "Unable to create server thread");
    return ERBLE_THR;
  }
  dudi->srv_started = 1;
  while (dudi->srvstate != ERBLSS_RUNNING && dudi->srvstate != ERBLSS_ERROR)
    qelsdk_cond_wait(&dudi->cond_srvstate, &dudi->mx_srvstate);
  const bool err = dudi->srvstate == ERBLSS_ERROR;
  qelsdk_mutex_unlock(&dudi->mx_srvstate);
  if (err) {
    DUDI_ERROR(ERBLE_SRV, "Server starting error");
    return ERBLE_SRV;
  }
  return ERBLE_OK;
}

DUDI_ERR dudi_close(DUDI dudi) {
  if (dudi == nullptr) return ERBLE_BADPAR;
  qelsdk_mutex_lock(&dudi->mx_srvstate);
  if (dudi->srvstate == ERBLSS_STOPPED) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    DUDI_INFO("Server is already stopped");
    return ERBLE_OK;
  }
  if (dudi->srvstate == ERBLSS_ERROR) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    dudi_probes_close(dudi);
    DUDI_ERROR(ERBLE_SRV, "Server thread error");
    return ERBLE_SRV;
  }
  SetState(dudi, ERBLSS_STOPPING);
  const char b = 1;
  ssize_t w;
  do {
    w = write(dudi->qa_pipe[1], &b, 1);
  } while (w < 0 && errno == EINTR);
  if (w != 1) {
    qelsdk_mutex_unlock(&dudi->mx_srvstate);
    DUDI_ERROR(ERBLE_FAIL, "Unable to send event to a server (via pipe)");
    return ERBLE_FAIL;
  }
  while (dudi->srvstate == ERBLSS_STOPPING) qelsdk_cond_wait(&dudi->cond_srvstate, &dudi->mx_srvstate);
  const bool stopped = dudi->srvstate == ERBLSS_STOPPED;
  qelsdk_mutex_unlock(&dudi->mx_srvstate);
  if (dudi->srv_started) {
    qelsdk_thread_join(&dudi->srv_tid);
    dudi->srv_started = 0;
  }
  // No cache answer starts any more (the server is not running); those in
  // progress end before the caches may change.
  dudi_probes_close(dudi);
  if (!stopped) {
    DUDI_ERROR(ERBLE_SRV, "Server stopping error");
    return ERBLE_SRV;
  }
  DUDI_ERR rc = dudi_table_lock(dudi);
  if (rc != ERBLE_OK) {
    DUDI_ERROR(rc, "Unable to lock query table");
    return rc;
  }
  // Nodes still in progress fail; their server reference goes.
  static const int kPending[] = {ERBLQS_NEW, ERBLQS_SUBMITTED, ERBLQS_PRESOLVED};
  for (int st : kPending) {
    STAT_RANGEITEM cursor;
    while (dudi_table_state_list(dudi, st, &cursor) != nullptr) {
      DUDI_QUERY_NODE node = dudi_table_list_item(dudi, &cursor);
      if (node == nullptr) break;
      rc = dudi_table_change_state(dudi, node, ERBLQS_ERROR);
      if (rc != ERBLE_OK) {
        DUDI_ERROR(rc, "Unable to change node state, target state %d", ERBLQS_ERROR);
        dudi_table_unlock(dudi);
        return rc;
      }
      rc = dudi_table_unsubscribe_node(dudi, node);
      if (rc != ERBLE_OK) {
        DUDI_INFO("Unable to unsubscribe query node, error %d", rc);
        dudi_table_unlock(dudi);
        return rc;
      }
    }
  }
  __atomic_store_n(&dudi->event, 1u, __ATOMIC_RELAXED);
  dudi_table_broadcast(dudi);
  dudi_close_transport(dudi);
  dudi_table_unlock(dudi);
  return ERBLE_OK;
}

}  // extern "C"
