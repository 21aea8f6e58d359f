// The asynchronous verification service: messages submitted and collected
// by several threads at once through pools of one, seven and sixty-four
// contexts, with keys served by a local unbound; and the service's
// refusals, its pool limit, repeated collection, stopping and restarting
// the worker, key queries that time out, and closing with messages still
// queued.
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dkim.h"
#include "dkim_internal.h"
#include "qelsdk/dkim/dkim_dns_driver.h"

namespace {

// Collects `vrf`, calling again while it is not ready. The verdict, with
// the result checked against it: the result is 0 for a verdict the worker
// made and the verdict itself when the collector finished the work.
DKIM_ERR Collect(DKIM_ASYNC_VRF* vrf) {
  for (;;) {
    DKIM_ERR verdict = -1;
    const DKIM_ERR rc = dkim_end_chunk_verify(vrf, &verdict, nullptr);
    if (rc == DKIM_NOT_READY) {
      std::this_thread::yield();
      continue;
    }
    EXPECT_TRUE(rc == DKIM_OK || rc == verdict) << "result " << rc << ", verdict " << verdict;
    return verdict;
  }
}

DKIM_LIB* ServiceFor(const dkim_test::KeyServer& server, unsigned pool) {
  return dkim_lib_init_internal_resolver(pool, "127.0.0.1", static_cast<unsigned>(server.port()), 5000, 256,
                                         1 << 20, 60, 0, nullptr);
}

TEST(DkimAsync, ManyThreadsVerifyThroughPoolsOfAnySize) {
  dkim_test::KeyServer server;
  if (server.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  const auto cases = dkim_test::ServedCases();
  constexpr int kMessages = 500;
  constexpr int kThreads = 4;
  for (unsigned pool : {1u, 7u, 64u}) {
    SCOPED_TRACE("pool of " + std::to_string(pool));
    DKIM_LIB* lib = ServiceFor(server, pool);
    ASSERT_NE(lib, nullptr);
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread submits its share and collects its own, oldest first,
        // whenever the pool is used up.
        std::deque<std::pair<DKIM_ASYNC_VRF*, size_t>> flight;
        const auto collect_oldest = [&] {
          const auto [vrf, k] = flight.front();
          flight.pop_front();
          const DKIM_ERR verdict = Collect(vrf);
          if (verdict != cases[k].verdict)
            wrong[t].push_back(std::string(cases[k].name) + ": got " + std::to_string(verdict) + ", want " +
                               std::to_string(cases[k].verdict));
        };
        for (int i = t; i < kMessages; i += kThreads) {
          const size_t k = static_cast<size_t>(i) % cases.size();
          for (;;) {
            DKIM_ERR err = -1;
            DKIM_ASYNC_VRF* vrf = dkim_begin_chunk_verify(lib, cases[k].message.data(),
                                                          static_cast<unsigned>(cases[k].message.size()), &err);
            if (vrf != nullptr) {
              if (err != DKIM_OK) wrong[t].push_back("submitted with " + std::to_string(err));
              flight.emplace_back(vrf, k);
              break;
            }
            if (err != DKIM_NORESOURCE) {
              wrong[t].push_back("refused with " + std::to_string(err));
              break;
            }
            // Every context is in use: free one of ours, or wait for others.
            if (flight.empty()) {
              std::this_thread::yield();
            } else {
              collect_oldest();
            }
          }
        }
        while (!flight.empty()) collect_oldest();
      });
    }
    for (std::thread& th : threads) th.join();
    for (const auto& w : wrong) EXPECT_EQ(w, std::vector<std::string>{});
    EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
  }
}

TEST(DkimAsync, WorkerFinishesQueuedMessagesWithoutCollectors) {
  dkim_test::KeyServer server;
  if (server.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  // Seven contexts: one message at a time waits for its keys, the others
  // wait for input. A host that only watches the states sees every one
  // finished by the worker alone.
  DKIM_LIB* lib = ServiceFor(server, 7);
  ASSERT_NE(lib, nullptr);
  const auto cases = dkim_test::ServedCases();
  std::vector<DKIM_ASYNC_VRF*> all;
  for (size_t k = 0; k < 7; ++k) {
    DKIM_ERR err = -1;
    all.push_back(dkim_begin_chunk_verify(lib, cases[k].message.data(),
                                          static_cast<unsigned>(cases[k].message.size()), &err));
    ASSERT_NE(all.back(), nullptr);
  }
  for (size_t k = 0; k < all.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    DKIM_PROGRESS p;
    while ((p = dkim_async_get_verify_progress(all[k])) != DKIM_ASYNC_VRF_RESULT_READY) {
      ASSERT_NE(p, DKIM_ASYNC_VRF_UNUSABLE);
      std::this_thread::yield();
    }
    DKIM_ERR verdict = -1;
    EXPECT_EQ(dkim_end_chunk_verify(all[k], &verdict, nullptr), DKIM_OK);
    EXPECT_EQ(verdict, cases[k].verdict);
  }
  EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
}

TEST(DkimAsync, RefusalsPoolLimitRestartAndClose) {
  dkim_test::KeyServer server;
  if (server.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  const std::string msg = dkim_test::SignedFor("sel");
  const char* m = msg.data();
  const auto len = static_cast<unsigned>(msg.size());

  DKIM_ERR err = -1;
  DKIM_LIB* plain = dkim_lib_init();
  EXPECT_EQ(dkim_begin_chunk_verify(plain, m, len, &err), nullptr);
  EXPECT_EQ(err, DKIM_BAD_PARAM);  // no service
  EXPECT_EQ(dkim_lib_init_async(plain, 4, 0), DKIM_BAD_PARAM);  // no lookup context
  EXPECT_EQ(dkim_start_async_thread(plain), DKIM_BAD_PARAM);
  // Set up on a context with a borrowed lookup context: a count of 0 is
  // refused, a wait of 0 keeps the per-key wait.
  DUDI host = nullptr;
  ASSERT_EQ(dudi_init(&host, 16, 0, 0), ERBLE_OK);
  ASSERT_EQ(dkim_lib_set_resolver(plain, host), DKIM_OK);
  EXPECT_EQ(dkim_lib_init_async(plain, 0, 0), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_lib_init_async(plain, 3, 0), DKIM_OK);
  EXPECT_EQ(plain->dkiml_timeout, 300u);
  EXPECT_EQ(plain->dkiml_pool_size, 3u);
  EXPECT_EQ(dkim_lib_close(plain), DKIM_OK);
  EXPECT_EQ(dudi_nactive(host), 0);
  EXPECT_EQ(dudi_free(host), ERBLE_OK);

  DKIM_LIB* lib = ServiceFor(server, 2);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(dkim_lib_init_async(lib, 4, 0), DKIM_BAD_PARAM);  // set up already
  EXPECT_EQ(dkim_lib_init_async(nullptr, 4, 0), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_start_async_thread(lib), DKIM_BAD_PARAM);  // running already
  EXPECT_EQ(dkim_begin_chunk_verify(lib, nullptr, len, &err), nullptr);
  EXPECT_EQ(err, DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_begin_chunk_verify(lib, m, 0, &err), nullptr);
  EXPECT_EQ(err, DKIM_BAD_PARAM);
  DKIM_ERR verdict = -1;
  EXPECT_EQ(dkim_end_chunk_verify(nullptr, &verdict, nullptr), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_async_get_verify_progress(nullptr), DKIM_ASYNC_VRF_UNUSABLE);

  // Two contexts: a third message waits for one of them.
  DKIM_ASYNC_VRF* a = dkim_begin_chunk_verify(lib, m, len, &err);
  DKIM_ASYNC_VRF* b = dkim_begin_chunk_verify(lib, m, len, &err);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dkim_end_chunk_verify(a, nullptr, nullptr), DKIM_BAD_PARAM);
  EXPECT_EQ(dkim_begin_chunk_verify(lib, m, len, &err), nullptr);
  EXPECT_EQ(err, DKIM_NORESOURCE);
  EXPECT_EQ(Collect(a), DKIM_OK);
  // Collected: the context is back in the pool and refuses a second call.
  EXPECT_EQ(dkim_end_chunk_verify(a, &verdict, nullptr), DKIM_BAD_PARAM);
  DKIM_ASYNC_VRF* c = dkim_begin_chunk_verify(lib, m, len, &err);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Collect(b), DKIM_OK);
  EXPECT_EQ(Collect(c), DKIM_OK);

  // A stopped worker takes no input; started again, it goes on.
  ASSERT_EQ(dkim_stop_async_thread(lib), DKIM_OK);
  EXPECT_EQ(dkim_stop_async_thread(lib), DKIM_BAD_PARAM);
  DKIM_ASYNC_VRF* d = dkim_begin_chunk_verify(lib, m, len, &err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(dkim_async_get_verify_progress(d), DKIM_ASYNC_VRF_IDLE);
  EXPECT_EQ(dkim_end_chunk_verify(d, &verdict, nullptr), DKIM_NOT_READY);
  ASSERT_EQ(dkim_start_async_thread(lib), DKIM_OK);
  EXPECT_EQ(Collect(d), DKIM_OK);

  // Closing with a message still queued frees it (leaks show under ASan).
  ASSERT_NE(dkim_begin_chunk_verify(lib, m, len, &err), nullptr);
  EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
}

TEST(DkimAsync, KeyQueryThatTimesOutIsTriedLater) {
  dns_engine_test::SilentServer silent;
  DUDI quiet = nullptr;
  ASSERT_EQ(dudi_init(&quiet, 64, 0, 0), ERBLE_OK);
  ASSERT_EQ(dudi_zonesmap_init(quiet), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_TIMEOUT_MSEC, 200), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_NTRIES, 1), ERBLE_OK);
  ASSERT_EQ(dudi_set_opt(quiet, ERBLOPT_CLOSE_FAST, 1), ERBLE_OK);
  ASSERT_EQ(dudi_set_dns_server(quiet, "127.0.0.1", static_cast<uint32_t>(silent.port()), 1), ERBLE_OK);
  ASSERT_EQ(dudi_open(quiet), ERBLE_OK);
  DKIM_LIB* lib = dkim_lib_init_external_resolver(7, 300, quiet);
  ASSERT_NE(lib, nullptr);
  const std::string signed_msg = dkim_test::SignedFor("sel");
  std::vector<DKIM_ASYNC_VRF*> all;
  for (const std::string& msg : {signed_msg, dkim_test::SampleMessage(), signed_msg}) {
    DKIM_ERR err = -1;
    all.push_back(dkim_begin_chunk_verify(lib, msg.data(), static_cast<unsigned>(msg.size()), &err));
    ASSERT_NE(all.back(), nullptr);
  }
  EXPECT_EQ(Collect(all[0]), DKIM_TRYLATER);
  EXPECT_EQ(Collect(all[1]), DKIM_NOSIG);
  EXPECT_EQ(Collect(all[2]), DKIM_TRYLATER);
  EXPECT_EQ(dkim_lib_close(lib), DKIM_OK);
  EXPECT_EQ(dudi_nactive(quiet), 0);
  EXPECT_EQ(dudi_close(quiet), ERBLE_OK);
  EXPECT_EQ(dudi_free(quiet), ERBLE_OK);
}

}  // namespace
