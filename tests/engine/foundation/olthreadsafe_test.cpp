/*
 * Tests a read-write lock whose int mode picks the kind of hold: 0 is exclusive, and the non-zero
 * values used here are shared. The first test asks from a second thread what each hold still
 * admits; the next two check that a writer waits for a reader and that exclusive holds lose no
 * updates. The last test repeats such checks through scope guards. One lock object serves a whole
 * test, so a hold left behind by one step would change the result of the next.
 */
#include "foundation/olthreadsafe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace Orlinde {
namespace {

// What another thread can take while this thread holds the lock in `mode`.
struct Probe {
  bool shared;
  bool exclusive;
};

// A successful try is released before the next one, or the probe's own shared hold would make the
// exclusive try fail. The join comes before the return because the thread writes p by reference.
Probe probe_from_other_thread(OLThreadSafe& lock) {
  Probe p{};
  std::thread([&] {
    p.shared = lock.TryClaim(1);
    if (p.shared) lock.Release(1);
    p.exclusive = lock.TryClaim(0);
    if (p.exclusive) lock.Release(0);
  }).join();
  return p;
}

TEST(OLThreadSafe, ModesExcludeAsReadWriteLock) {
  OLThreadSafe lock;
  struct Case {
    const char* name;
    int mode;  // -1: not held
    Probe want;
  };
  const Case cases[] = {
      {"free", -1, {true, true}},
      {"held shared", 1, {true, false}},
      {"held shared (any non-zero)", 7, {true, false}},
      {"held exclusive", 0, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mode >= 0) {
      EXPECT_EQ(lock.Claim(c.mode), 0);
    }
    const Probe got = probe_from_other_thread(lock);
    EXPECT_EQ(got.shared, c.want.shared);
    EXPECT_EQ(got.exclusive, c.want.exclusive);
    if (c.mode >= 0) {
      EXPECT_EQ(lock.Release(c.mode), 0);
    }
  }
  EXPECT_TRUE(lock.TryClaim(0)) << "released after every case";
  EXPECT_FALSE(lock.TryClaim(1)) << "own exclusive hold blocks a reader";
  lock.Release(0);
}

TEST(OLThreadSafe, WriterWaitsForReaders) {
  OLThreadSafe lock;
  lock.Claim(1);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    lock.Claim(0);
    writer_in = true;
    lock.Release(0);
  });
  // The sleep gives the writer time to reach Claim. A writer that starts late only weakens the
  // check; it cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_in) << "writer entered while a reader held the lock";
  lock.Release(1);
  writer.join();
  EXPECT_TRUE(writer_in);
}

TEST(OLThreadSafe, ExclusiveModeSerialisesUpdates) {
  OLThreadSafe lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.Claim(0);
        // Read and write are separate steps, so two threads inside at once could store the same
        // value and leave the total below 80000.
        const long seen = counter;
        counter = seen + 1;
        lock.Release(0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 4 * 20000);
}

// The guards hold their mode for their scope and release it on every way
// out, an exception included.
TEST(OLThreadSafe, GuardsHoldTheirModeForTheirScope) {
  OLThreadSafe lock;
  {
    OLThreadSafe::SharedGuard a(lock);
    OLThreadSafe::SharedGuard b(lock);  // shared mode admits more readers
    EXPECT_FALSE(lock.TryClaim(0));
  }
  EXPECT_TRUE(lock.TryClaim(0));
  lock.Release(0);
  try {
    OLThreadSafe::ExclusiveGuard g(lock);
    EXPECT_FALSE(lock.TryClaim(1));
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(lock.TryClaim(1));
  lock.Release(1);

  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        OLThreadSafe::ExclusiveGuard g(lock);
        ++counter;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
}  // namespace Orlinde
