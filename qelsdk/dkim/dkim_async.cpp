// The asynchronous verification service: a pool of verification contexts,
// three queues (input, await, ready) and one worker thread per library
// context.
//
// A host submits a whole message (dkim_begin_chunk_verify); the worker
// parses it, subscribes the key queries of its signatures on the library's
// lookup context, waits on every pending query of the await queue at once
// (plus a sync node that wakes it for new input and for collectors) and
// checks each signature as its key arrives; when the last key is in it ends
// the message and moves the context to the ready queue. A collector
// (dkim_end_chunk_verify) takes a ready verdict, or takes a context still
// waiting for keys out of the await queue and finishes it in its own
// thread.
//
// Locks, each guarding its queue (and the queue fields of the contexts in
// it): pool_lock the free list; input_lock the input queue; await_lock the
// await queue (held by the worker during its wait, so that the wait's
// iterator sees a stable queue; a collector signals the sync node first,
// which ends the wait); ready_lock the ready queue and the collector's
// reading of a context's state. Order: ready_lock before await_lock; the
// worker, which holds await_lock while it waits, only tries ready_lock. No
// other two locks are held together. States, results and queue lengths are
// atomics: hosts poll them without locks.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <time.h>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// The worker's wake-up node is subscribed with this bound on the wait for a
// free query slot.
constexpr unsigned int kServiceNodeTimeoutMs = 500;
// Pause after a failed wait (the lookup context stopped under the service),
// so that the worker does not spin while it can do nothing.
constexpr long kFailedWaitPauseNs = 10 * 1000 * 1000;

}  // namespace

// One subscribed key query of a context and the signature it is for.
struct dkim_dudi_node {
  DUDI_QUERY_NODE work_node;  // NULL when free
  DKIM_SIGINFO *sig;
  dkim_dudi_node *next;      // active chain: the current message's queries
  dkim_dudi_node *next_mem;  // every node of the context (reused, freed with the pool)
};

struct dkim_async_ctx_list;

struct dkim_async_verify {
  DKIM_LIB *lib = nullptr;
  DKIM *work_ctx = nullptr;  // NULL while pooled and for the service context
  dkim_dudi_node *mem = nullptr;     // every node ever made
  dkim_dudi_node *active = nullptr;  // pending queries
  unsigned char *input_chunk = nullptr;
  uint32_t chunk_size = 0;
  uint32_t chunk_len = 0;
  bool fed = false;  // the message went through intake
  std::atomic<int> level{DKIM_ASYNC_VRF_IDLE};
  std::atomic<int> current_error{DKIM_OK};
  dkim_async_verify *prev = nullptr;
  dkim_async_verify *next = nullptr;
  dkim_async_ctx_list *owner = nullptr;  // the queue that holds it
};

// A queue of contexts; guarded by its lock, except `count`, which is read
// without it as a hint.
struct dkim_async_ctx_list {
  dkim_async_verify *head = nullptr;
  dkim_async_verify *tail = nullptr;
  std::atomic<uint32_t> count{0};
  // Position of the wait iterator: a context and one of its active nodes.
  dkim_async_verify *cur = nullptr;
  dkim_dudi_node *cur_node = nullptr;

  void Push(dkim_async_verify *c) {
    c->prev = tail;
    c->next = nullptr;
    if (tail != nullptr) {
      tail->next = c;
    } else {
      head = c;
    }
    tail = c;
    c->owner = this;
    count.fetch_add(1);
  }
  // False when the context is not in this queue.
  bool Unlink(dkim_async_verify *c) {
    if (c->owner != this) return false;
    if (c->prev != nullptr) {
      c->prev->next = c->next;
    } else {
      head = c->next;
    }
    if (c->next != nullptr) {
      c->next->prev = c->prev;
    } else {
      tail = c->prev;
    }
    c->prev = c->next = nullptr;
    c->owner = nullptr;
    count.fetch_sub(1);
    return true;
  }
  dkim_async_verify *Pop() {
    dkim_async_verify *c = head;
    if (c != nullptr) Unlink(c);
    return c;
  }
};

struct dkim_async_service {
  DKIM_LIB *lib = nullptr;
  DUDI dudi = nullptr;
  uint32_t max = 0;  // contexts the await queue may hold, the service context included
  std::atomic<int> stop{0};
  std::thread worker;
  std::mutex pool_lock, input_lock, await_lock, ready_lock;
  dkim_async_ctx_list free_list, input, await, ready;
  std::vector<dkim_async_verify> contexts;  // pool size + 1, never resized
  dkim_async_verify *service_ctx = nullptr;
  dkim_dudi_node service_node{};
  bool service_subscribed = false;
};

namespace {

using Guard = std::lock_guard<std::mutex>;

void Wake(dkim_async_service *svc) { dudi_signal_syncnode(svc->dudi, svc->service_node.work_node); }

// Releases every pending query of the context.
void ReleaseNodes(dkim_async_service *svc, dkim_async_verify *c) {
  for (dkim_dudi_node *n = c->active; n != nullptr; n = n->next) {
    if (n->work_node != nullptr) dudi_unsubscribe_node(svc->dudi, n->work_node);
    n->work_node = nullptr;
    n->sig = nullptr;
  }
  c->active = nullptr;
}

// A free node of the context's memory chain, made when none is left.
dkim_dudi_node *FreeNode(dkim_async_verify *c) {
  for (dkim_dudi_node *n = c->mem; n != nullptr; n = n->next_mem)
    if (n->work_node == nullptr) return n;
  auto *n = static_cast<dkim_dudi_node *>(calloc(1, sizeof(dkim_dudi_node)));
  if (n == nullptr) {
    dkim_log_nomem("dkim_async_thread", __LINE__, sizeof(dkim_dudi_node));
    return nullptr;
  }
  n->next_mem = c->mem;
  c->mem = n;
  return n;
}

// Removes `node` from the active chain and releases its query.
void DropNode(dkim_async_service *svc, dkim_async_verify *c, dkim_dudi_node *node) {
  for (dkim_dudi_node **p = &c->active; *p != nullptr; p = &(*p)->next) {
    if (*p != node) continue;
    *p = node->next;
    break;
  }
  if (node->work_node != nullptr) dudi_unsubscribe_node(svc->dudi, node->work_node);
  node->work_node = nullptr;
  node->sig = nullptr;
  node->next = nullptr;
}

// Checks the signature of one answered query; the node is released. The
// step's result: DKIM_TRYLATER leaves the signature undecided (its key query
// timed out), other failures end the message.
DKIM_ERR CheckNode(dkim_async_service *svc, dkim_async_verify *c, dkim_dudi_node *node) {
  DKIM_PROGRESS progress = DKIM_ASYNC_VRF_WAIT_DNS;
  DKIM_ERR rc = DKIM_OK;
  if (node->sig != nullptr) rc = dkim_sig_process_async(c->work_ctx, node->sig, node->work_node, &progress);
  DropNode(svc, c, node);
  return rc;
}

// The verdict of a message whose keys are all in (or given up).
DKIM_ERR EndMessage(dkim_async_verify *c) { return dkim_eom(c->work_ctx); }

// Worker: subscribes the key queries of a fed message. DKIM_OK with the
// queries in the active chain; DKIM_TRYLATER when no query slot was free
// (nothing stays subscribed); DKIM_RESOLV_ERROR or DKIM_NORESOURCE.
DKIM_ERR SubscribeKeys(dkim_async_service *svc, dkim_async_verify *c) {
  DKIM *dkim = c->work_ctx;
  dkim_dudi_node **tail = &c->active;
  for (uint32_t k = 0; k < dkim->dkim_sigcount; ++k) {
    DKIM_SIGINFO *sig = dkim->dkim_siglist[k];
    if ((sig->sig_flags & (DKIM_SIGFLAG_IGNORE | DKIM_SIGFLAG_PROCESSED)) != 0 ||
        sig->sig_error != DKIM_SIGERROR_UNKNOWN)
      continue;
    dkim_dudi_node *node = FreeNode(c);
    if (node == nullptr) {
      ReleaseNodes(svc, c);
      return DKIM_NORESOURCE;
    }
    DUDI_ERR derr = ERBLE_OK;
    DUDI_QUERY_NODE q = nullptr;
    const DKIM_CBSTAT st = dkim_lib_get_key_dns(svc->lib->dkiml_resolver, sig, 0, &q, &derr);
    if (st == DKIM_CBSTAT_ERROR && derr == ERBLE_BADPAR) {
      // A selector and domain that make no DNS name cannot have a record.
      sig->sig_flags |= DKIM_SIGFLAG_PROCESSED;
      sig->sig_error = DKIM_SIGERROR_NOKEY;
      continue;
    }
    if (st != DKIM_CBSTAT_CONTINUE) {
      ReleaseNodes(svc, c);
      return derr == ERBLE_TIMEOUT ? DKIM_TRYLATER : DKIM_RESOLV_ERROR;
    }
    node->work_node = q;
    node->sig = sig;
    node->next = nullptr;
    *tail = node;
    tail = &node->next;
  }
  return DKIM_OK;
}

void ToReady(dkim_async_service *svc, dkim_async_verify *c, DKIM_ERR rc, DKIM_PROGRESS state) {
  ReleaseNodes(svc, c);
  Guard g(svc->ready_lock);
  c->current_error.store(rc);
  c->level.store(state);
  svc->ready.Push(c);
}

void ToAwait(dkim_async_service *svc, dkim_async_verify *c) {
  Guard g(svc->await_lock);
  svc->await.Push(c);
  c->level.store(DKIM_ASYNC_VRF_WAIT_DNS);
}

// Worker: parses a message taken from the input queue and subscribes its
// key queries. The context ends in the await queue, the ready queue, or
// back in the input queue (no query slot free). False in the last case.
bool FirstStage(dkim_async_service *svc, dkim_async_verify *c) {
  c->level.store(DKIM_ASYNC_VRF_ABSORB);
  if (!c->fed) {
    c->fed = true;
    DKIM_ERR rc = dkim_chunk(c->work_ctx, c->input_chunk, c->chunk_len);
    if (rc == DKIM_OK) rc = dkim_chunk(c->work_ctx, nullptr, 0);
    if (rc != DKIM_OK) {
      const bool unusable = rc == DKIM_NORESOURCE || rc == DKIM_INTERNAL || rc == DKIM_SMALL_BUFFER;
      ToReady(svc, c, rc, unusable ? DKIM_ASYNC_VRF_UNUSABLE : DKIM_ASYNC_VRF_RESULT_READY);
      return true;
    }
  }
  const DKIM_ERR rc = SubscribeKeys(svc, c);
  if (rc == DKIM_TRYLATER) {
    Guard g(svc->input_lock);
    c->level.store(DKIM_ASYNC_VRF_IDLE);
    svc->input.Push(c);
    return false;
  }
  if (rc != DKIM_OK) {
    ToReady(svc, c, rc, rc == DKIM_NORESOURCE ? DKIM_ASYNC_VRF_UNUSABLE : DKIM_ASYNC_VRF_RESULT_READY);
    return true;
  }
  if (c->active == nullptr) {
    // Every signature was decided without a key query.
    ToReady(svc, c, EndMessage(c), DKIM_ASYNC_VRF_RESULT_READY);
    return true;
  }
  ToAwait(svc, c);
  return true;
}

// Worker: admits new messages while the await queue has room.
void InputPhase(dkim_async_service *svc) {
  const uint32_t waiting = svc->await.count.load();
  if (waiting >= svc->max) return;
  uint32_t n = std::min(svc->input.count.load(), svc->max - waiting);
  while (n-- > 0 && svc->stop.load() == 0) {
    dkim_async_verify *c;
    {
      Guard g(svc->input_lock);
      c = svc->input.Pop();
    }
    if (c == nullptr || !FirstStage(svc, c)) return;
  }
}

// The node-list iterator over the await queue for the lookup service's
// wait: every active node of every context, in queue order. Called with
// the await lock held by the worker.
uint32_t IterCount(void *ctx) { return static_cast<dkim_async_ctx_list *>(ctx)->count.load(); }

// Moves to the first context, from `c` on, that has an active node.
void IterSettle(dkim_async_ctx_list *q, dkim_async_verify *c) {
  while (c != nullptr && c->active == nullptr) c = c->next;
  q->cur = c;
  q->cur_node = c == nullptr ? nullptr : c->active;
}

void IterRewind(void *ctx) {
  auto *q = static_cast<dkim_async_ctx_list *>(ctx);
  IterSettle(q, q->head);
}

int IterAdvance(void *ctx) {
  auto *q = static_cast<dkim_async_ctx_list *>(ctx);
  if (q->cur == nullptr) return 0;
  if (q->cur_node != nullptr && q->cur_node->next != nullptr) {
    q->cur_node = q->cur_node->next;
  } else {
    IterSettle(q, q->cur->next);
  }
  return 1;
}

DUDI_QUERY_NODE IterValue(void *ctx) {
  auto *q = static_cast<dkim_async_ctx_list *>(ctx);
  return q->cur_node == nullptr ? nullptr : q->cur_node->work_node;
}

void Pause() {
  struct timespec ts = {0, kFailedWaitPauseNs};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void WorkerLoop(dkim_async_service *svc) {
  DUDI_NODELIST_ITERATOR it{&svc->await, IterCount, IterRewind, IterAdvance, IterValue};
  while (svc->stop.load() == 0) {
    std::unique_lock<std::mutex> await(svc->await_lock);
    const DUDI_ERR rc = dudi_wait_nodelist(svc->dudi, &it, ERBLWT_FULL, 0, nullptr);
    if (svc->stop.load() != 0) break;
    if (rc != ERBLE_OK) {
      await.unlock();
      InputPhase(svc);
      Pause();
      continue;
    }
    dkim_async_verify *c = svc->await.cur;
    dkim_dudi_node *node = svc->await.cur_node;
    if (c == nullptr || node == nullptr || c == svc->service_ctx) {
      await.unlock();
      InputPhase(svc);
      continue;
    }
    std::unique_lock<std::mutex> ready(svc->ready_lock, std::try_to_lock);
    if (!ready.owns_lock()) {
      // A collector holds it and is about to take the await lock.
      await.unlock();
      InputPhase(svc);
      continue;
    }
    svc->await.Unlink(c);
    await.unlock();
    // The context is in no queue now; a collector of it waits on the ready
    // lock until it is in one again.
    DKIM_ERR step = CheckNode(svc, c, node);
    if (step == DKIM_OK || step == DKIM_TRYLATER) {
      if (c->active != nullptr) {
        ToAwait(svc, c);
        continue;
      }
      step = EndMessage(c);
    }
    ReleaseNodes(svc, c);
    c->current_error.store(step);
    c->level.store(DKIM_ASYNC_VRF_RESULT_READY);
    svc->ready.Push(c);
    ready.unlock();
    // A place in the await queue came free.
    InputPhase(svc);
  }
}

// Back to the pool: the handle is freed, buffers and nodes stay.
void ToPool(dkim_async_service *svc, dkim_async_verify *c) {
  ReleaseNodes(svc, c);
  DKIM *dkim = c->work_ctx;
  c->work_ctx = nullptr;
  if (dkim != nullptr) dkim_free(dkim);
  c->chunk_len = 0;
  c->fed = false;
  c->current_error.store(DKIM_OK);
  c->level.store(DKIM_ASYNC_VRF_IDLE);
  Guard g(svc->pool_lock);
  svc->free_list.Push(c);
}

// Collector: finishes a context taken out of the await queue, waiting at
// most the per-key time for the keys still outstanding. A key that did not
// come leaves its signature undecided.
DKIM_ERR FinishHere(dkim_async_service *svc, dkim_async_verify *c) {
  std::vector<DUDI_QUERY_NODE> nodes;
  for (dkim_dudi_node *n = c->active; n != nullptr; n = n->next) nodes.push_back(n->work_node);
  if (nodes.empty()) return DKIM_INTERNAL;
  struct timeval when;
  const DUDI_ERR rc = dudi_wait_multiple_nodes(svc->dudi, nodes.data(), static_cast<int32_t>(nodes.size()),
                                               ERBLWT_FULL, 1, dudi_get_deadline(svc->lib->dkiml_timeout, &when),
                                               nullptr);
  if (rc != ERBLE_OK && rc != ERBLE_TIMEOUT) return DKIM_RESOLV_ERROR;
  while (c->active != nullptr) {
    const DKIM_ERR step = CheckNode(svc, c, c->active);
    if (step != DKIM_OK && step != DKIM_TRYLATER) return step;
  }
  return EndMessage(c);
}

void FreeContext(dkim_async_verify *c) {
  if (c->work_ctx != nullptr) dkim_free(c->work_ctx);
  c->work_ctx = nullptr;
  free(c->input_chunk);
  c->input_chunk = nullptr;
  for (dkim_dudi_node *n = c->mem; n != nullptr;) {
    dkim_dudi_node *next = n->next_mem;
    free(n);
    n = next;
  }
  c->mem = nullptr;
  c->active = nullptr;
}

}  // namespace

void dkim_async_free(DKIM_LIB *lib) {
  if (lib == nullptr || lib->dkiml_async == nullptr) return;
  dkim_async_service *svc = lib->dkiml_async;
  if (svc->worker.joinable()) dkim_stop_async_thread(lib);
  // Contexts still queued are dropped without verdicts.
  for (dkim_async_ctx_list *q : {&svc->await, &svc->input, &svc->ready}) {
    while (dkim_async_verify *c = q->Pop()) {
      if (c != svc->service_ctx) ReleaseNodes(svc, c);
    }
  }
  if (svc->service_subscribed) dudi_unsubscribe_node(svc->dudi, svc->service_node.work_node);
  for (dkim_async_verify &c : svc->contexts) {
    if (&c != svc->service_ctx) ReleaseNodes(svc, &c);
    FreeContext(&c);
  }
  delete svc;
  lib->dkiml_async = nullptr;
  lib->dkiml_pool_size = 0;
}

extern "C" {

DKIM_ERR dkim_lib_init_async(DKIM_LIB *lib, unsigned int max_ctx_number, unsigned int wait_timeout) {
  if (lib == nullptr || max_ctx_number == 0 || lib->dkiml_async != nullptr || lib->dkiml_resolver == nullptr ||
      lib->dkiml_resolver->dudi == nullptr)
    return DKIM_BAD_PARAM;
  auto *svc = new (std::nothrow) dkim_async_service;
  if (svc == nullptr) {
    dkim_log_nomem("dkim_lib_init_async", __LINE__, sizeof(dkim_async_service));
    return DKIM_NORESOURCE;
  }
  try {
    svc->contexts = std::vector<dkim_async_verify>(static_cast<size_t>(max_ctx_number) + 1);
  } catch (const std::bad_alloc &) {
    dkim_log_nomem("dkim_lib_init_async", __LINE__, (static_cast<size_t>(max_ctx_number) + 1) * sizeof(dkim_async_verify));
    delete svc;
    return DKIM_NORESOURCE;
  }
  svc->lib = lib;
  svc->dudi = lib->dkiml_resolver->dudi;
  // At most a third of the pool waits for keys at once, and always at least
  // one message besides the service context, whatever the pool size.
  svc->max = std::max<uint32_t>(2, static_cast<uint32_t>(static_cast<float>(max_ctx_number) * 0.33f));
  for (dkim_async_verify &c : svc->contexts) {
    c.lib = lib;
    svc->free_list.Push(&c);
  }
  lib->dkiml_async = svc;
  lib->dkiml_pool_size = max_ctx_number;
  if (wait_timeout != 0) lib->dkiml_timeout = wait_timeout;
  const DKIM_ERR rc = dkim_start_async_thread(lib);
  if (rc != DKIM_OK) dkim_async_free(lib);
  return rc;
}

DKIM_ERR dkim_start_async_thread(DKIM_LIB *lib) {
  if (lib == nullptr || lib->dkiml_async == nullptr) return DKIM_BAD_PARAM;
  dkim_async_service *svc = lib->dkiml_async;
  if (svc->worker.joinable()) return DKIM_BAD_PARAM;
  if (!svc->service_subscribed) {
    struct timeval when;
    DUDI_QUERY_NODE node = nullptr;
    const DUDI_ERR rc =
        dudi_subscribe_syncnode(svc->dudi, dudi_get_deadline(kServiceNodeTimeoutMs, &when), &node);
    if (rc != ERBLE_OK) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_start_async_thread", __LINE__, 0, DKIM_ASYNC_ERROR,
                   "Unable to subscribe the service node, code - %d", static_cast<int>(rc));
      return DKIM_ASYNC_ERROR;
    }
    svc->service_node.work_node = node;
    svc->service_subscribed = true;
    // The service context heads the await queue for the worker's life, so
    // that a signal of its node always ends the worker's wait.
    {
      Guard g(svc->pool_lock);
      svc->service_ctx = svc->free_list.Pop();
    }
    svc->service_ctx->active = &svc->service_node;
    Guard g(svc->await_lock);
    svc->await.Push(svc->service_ctx);
  }
  svc->stop.store(0);
  try {
    svc->worker = std::thread(WorkerLoop, svc);
  } catch (...) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_start_async_thread", __LINE__, 0, DKIM_ASYNC_ERROR,
                 "Unable to start the service thread");
    return DKIM_ASYNC_ERROR;
  }
  return DKIM_OK;
}

DKIM_ERR dkim_stop_async_thread(DKIM_LIB *lib) {
  if (lib == nullptr || lib->dkiml_async == nullptr) return DKIM_BAD_PARAM;
  dkim_async_service *svc = lib->dkiml_async;
  if (!svc->worker.joinable()) return DKIM_BAD_PARAM;
  svc->stop.store(1);
  // A failed signal (the lookup context stopped) leaves the worker in its
  // paced retry loop, which sees the stop flag.
  DKIM_ERR rc = DKIM_OK;
  if (dudi_signal_syncnode(svc->dudi, svc->service_node.work_node) != ERBLE_OK) rc = DKIM_ASYNC_ERROR;
  try {
    svc->worker.join();
  } catch (...) {
    return DKIM_ASYNC_ERROR;
  }
  return rc;
}

DKIM_ASYNC_VRF *dkim_begin_chunk_verify(DKIM_LIB *lib, const char *msg, unsigned int len, DKIM_ERR *err) {
  DKIM_ERR scratch = DKIM_OK;
  if (err == nullptr) err = &scratch;
  if (lib == nullptr || lib->dkiml_async == nullptr || msg == nullptr || len == 0) {
    *err = DKIM_BAD_PARAM;
    return nullptr;
  }
  dkim_async_service *svc = lib->dkiml_async;
  dkim_async_verify *c;
  {
    Guard g(svc->pool_lock);
    c = svc->free_list.Pop();
  }
  if (c == nullptr) {
    *err = DKIM_NORESOURCE;
    return nullptr;
  }
  DKIM_ERR st = DKIM_OK;
  DKIM *dkim = dkim_verify(lib, "async-verify", &st);
  if (dkim == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_begin_chunk_verify", __LINE__, 0, st,
                 "Error while initializing new handler for verifying");
    ToPool(svc, c);
    *err = st == DKIM_OK ? DKIM_NORESOURCE : st;
    return nullptr;
  }
  dkim->dkim_async_keys = 1;
  c->work_ctx = dkim;
  if (c->chunk_size < len) {
    auto *grown = static_cast<unsigned char *>(realloc(c->input_chunk, len));
    if (grown == nullptr) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_begin_chunk_verify", __LINE__, errno, DKIM_NORESOURCE,
                   "Can't allocate (%u) bytes", len);
      ToPool(svc, c);
      *err = DKIM_NORESOURCE;
      return nullptr;
    }
    c->input_chunk = grown;
    c->chunk_size = len;
  }
  memcpy(c->input_chunk, msg, len);
  c->chunk_len = len;
  c->fed = false;
  c->current_error.store(DKIM_OK);
  c->level.store(DKIM_ASYNC_VRF_IDLE);
  {
    Guard g(svc->input_lock);
    svc->input.Push(c);
  }
  *err = dudi_signal_syncnode(svc->dudi, svc->service_node.work_node) == ERBLE_OK ? DKIM_OK : DKIM_ASYNC_ERROR;
  return c;
}

DKIM_ERR dkim_end_chunk_verify(DKIM_ASYNC_VRF *vrf, DKIM_ERR *verdict, DKIM *unused) {
  (void)unused;
  if (vrf == nullptr || verdict == nullptr || vrf->lib == nullptr || vrf->lib->dkiml_async == nullptr)
    return DKIM_BAD_PARAM;
  dkim_async_service *svc = vrf->lib->dkiml_async;
  DKIM_ERR rc = DKIM_OK;
  std::unique_lock<std::mutex> ready(svc->ready_lock);
  if (vrf->work_ctx == nullptr) return DKIM_BAD_PARAM;  // pooled: collected already
  switch (vrf->level.load()) {
    case DKIM_ASYNC_VRF_UNUSABLE:
      // Resources failed: that failure is the answer, not a verdict on the
      // signatures.
      if (!svc->ready.Unlink(vrf)) return DKIM_INTERNAL;
      ready.unlock();
      rc = vrf->current_error.load();
      *verdict = rc;
      break;
    case DKIM_ASYNC_VRF_RESULT_READY:
      if (!svc->ready.Unlink(vrf)) return DKIM_INTERNAL;
      ready.unlock();
      *verdict = vrf->current_error.load();
      break;
    case DKIM_ASYNC_VRF_WAIT_DNS: {
      // The worker holds the await lock while it waits: wake it first.
      if (dudi_signal_syncnode(svc->dudi, svc->service_node.work_node) != ERBLE_OK) return DKIM_ASYNC_ERROR;
      {
        Guard await(svc->await_lock);
        if (!svc->await.Unlink(vrf)) return DKIM_INTERNAL;
      }
      ready.unlock();
      rc = FinishHere(svc, vrf);
      *verdict = rc;
      break;
    }
    default:
      // Not parsed yet: make sure the worker looks at its input.
      ready.unlock();
      Wake(svc);
      return DKIM_NOT_READY;
  }
  ToPool(svc, vrf);
  // A place in the await queue may have come free.
  Wake(svc);
  return rc;
}

DKIM_PROGRESS dkim_async_get_verify_progress(DKIM_ASYNC_VRF *vrf) {
  return vrf == nullptr ? DKIM_ASYNC_VRF_UNUSABLE : static_cast<DKIM_PROGRESS>(vrf->level.load());
}

}  // extern "C"
