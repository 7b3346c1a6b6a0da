// The walk's concurrency pieces on real threads: the workers' lock and signal, and the ring of
// descriptors the walk leaves for workers to close. A lost wake-up shows as a hang, which the
// test's time limit turns into a failure.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "walk/handle_cache.h"
#include "walk/read_ahead.h"

namespace marrowby::walk {
namespace {

// Whether a thread of this process is asleep (state S in its stat line).
bool Asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');
  return end != std::string::npos && line.size() > end + 2 && line[end + 2] == 'S';
}

// Yields until every thread is asleep, a bounded number of times; whether they all were.
bool AllAsleep(const std::vector<std::atomic<pid_t>>& tids) {
  for (int round = 0; round < 100000; ++round) {
    bool all = true;
    for (const std::atomic<pid_t>& tid : tids) {
      all = all && tid.load() != 0 && Asleep(tid.load());
    }
    if (all) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST(WalkLock, ExcludesUnderContention) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 20000;
  SpinLock lock;
  // Read and written back apart, so that two threads inside at once lose an update.
  volatile long count = 0;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const Held<SpinLock> held(lock);
        const long seen = count;
        // Now and then a long hold, so that the others spin out and sleep on the lock.
        if ((round + thread) % 256 == 0) {
          std::this_thread::yield();
        }
        count = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(count, static_cast<long>(kThreads) * kRounds);
}

// Threads asleep on the lock are each woken in turn: the one that takes it after a sleep marks
// it contended, so that its own unlock wakes the next.
TEST(WalkLock, WakesEveryThreadAsleepOnIt) {
  constexpr int kSleepers = 4;
  SpinLock lock;
  lock.lock();
  std::vector<std::atomic<pid_t>> tids(kSleepers);
  std::atomic<int> through = 0;
  std::vector<std::thread> sleepers;
  sleepers.reserve(kSleepers);
  for (int sleeper = 0; sleeper < kSleepers; ++sleeper) {
    sleepers.emplace_back([&, sleeper] {
      tids[sleeper] = gettid();
      const Held<SpinLock> held(lock);
      through.fetch_add(1);
    });
  }
  EXPECT_TRUE(AllAsleep(tids));
  EXPECT_EQ(through.load(), 0);
  lock.unlock();
  for (std::thread& sleeper : sleepers) {
    sleeper.join();
  }
  EXPECT_EQ(through.load(), kSleepers);
}

// Two threads hand a turn back and forth, each notifying after it has let go of the lock: the
// other's notify often lands between its look at the turn and its sleep.
TEST(WalkSignal, LosesNoWakeUpBetweenTheLookAndTheSleep) {
  constexpr int kRounds = 50000;
  SpinLock lock;
  Signal signal;
  int turn = 0;  // under the lock
  auto player = [&](int me) {
    for (int round = 0; round < kRounds; ++round) {
      Held<SpinLock> held(lock);
      while (turn != me) {
        signal.wait(lock);
      }
      turn = 1 - me;
      held.unlock();
      signal.notify_one();
    }
  };
  std::thread other(player, 1);
  player(0);
  other.join();
  EXPECT_EQ(turn, 0);
}

// Each round wakes every waiter at once, and each waiter says it has seen the round before the
// next begins. That is polled, not waited for: the lock passes from the last waiter's wait
// straight to the next round, whose notify then often lands between that waiter's look and its
// sleep.
TEST(WalkSignal, NotifyAllWakesEveryWaiter) {
  constexpr int kWaiters = 8;
  constexpr int kRounds = 5000;
  SpinLock lock;
  Signal next;
  int round = 0;    // under the lock
  int arrived = 0;  // under the lock: waiters that have seen this round
  std::vector<std::thread> waiters;
  waiters.reserve(kWaiters);
  for (int waiter = 0; waiter < kWaiters; ++waiter) {
    waiters.emplace_back([&] {
      Held<SpinLock> held(lock);
      for (int mine = 0; mine < kRounds; ++mine) {
        while (round == mine) {
          next.wait(lock);
        }
        ++arrived;
      }
    });
  }
  for (int started = 1; started <= kRounds; ++started) {
    Held<SpinLock> held(lock);
    while (started > 1 && arrived < kWaiters) {
      held.unlock();
      std::this_thread::yield();
      held.lock();
    }
    arrived = 0;
    round = started;
    held.unlock();
    next.notify_all();
  }
  for (std::thread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(arrived, kWaiters);
}

TEST(WalkClosing, RefusesWhenFullAndGivesEachBackOnce) {
  auto ring = std::make_unique<CloseRing>();
  EXPECT_EQ(ring->Get(), -1);
  // Twice round, so that the second fill reuses every slot.
  for (int pass = 0; pass < 2; ++pass) {
    const int first = pass * 100000;
    for (std::size_t put = 0; put < kClosingSlots; ++put) {
      ASSERT_TRUE(ring->Put(first + static_cast<int>(put)));
    }
    EXPECT_FALSE(ring->Put(first - 1));
    std::vector<int> got(kClosingSlots, 0);
    for (std::size_t get = 0; get < kClosingSlots; ++get) {
      const int fd = ring->Get();
      ASSERT_GE(fd, first);
      ASSERT_LT(fd, first + static_cast<int>(kClosingSlots));
      ++got[fd - first];
    }
    EXPECT_EQ(ring->Get(), -1);
    EXPECT_EQ(std::count(got.begin(), got.end(), 1), static_cast<long>(kClosingSlots));
  }
  // Room for one again once one is taken.
  ASSERT_TRUE(ring->Put(7));
  ASSERT_TRUE(ring->Put(8));
  EXPECT_EQ(ring->Get() + ring->Get(), 15);
  EXPECT_EQ(ring->Get(), -1);
}

// One writer, as the walk, putting many times the ring's size and putting again what a full
// ring refused; readers, as workers, take them: each descriptor put is got exactly once.
TEST(WalkClosing, EachPutIsGotOnceByManyReaders) {
  constexpr int kReaders = 6;
  constexpr int kPuts = 200000;
  auto ring = std::make_unique<CloseRing>();
  std::atomic<bool> done = false;
  std::latch start(kReaders + 1);
  std::vector<std::vector<int>> got(kReaders);
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int reader = 0; reader < kReaders; ++reader) {
    readers.emplace_back([&, reader] {
      start.arrive_and_wait();
      for (;;) {
        // Looked at before the ring: once the writer is done, an empty ring stays empty.
        const bool finished = done.load(std::memory_order_acquire);
        const int fd = ring->Get();
        if (fd >= 0) {
          got[reader].push_back(fd);
        } else if (finished) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  start.arrive_and_wait();
  for (int fd = 0; fd < kPuts; ++fd) {
    while (!ring->Put(fd)) {
      std::this_thread::yield();
    }
  }
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) {
    reader.join();
  }
  std::vector<int> times(kPuts, 0);
  std::size_t total = 0;
  for (const std::vector<int>& mine : got) {
    total += mine.size();
    for (const int fd : mine) {
      ASSERT_GE(fd, 0);
      ASSERT_LT(fd, kPuts);
      ++times[fd];
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kPuts));
  EXPECT_EQ(std::count(times.begin(), times.end(), 1), kPuts);
}

}  // namespace
}  // namespace marrowby::walk
