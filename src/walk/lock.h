// The workers' lock and the signal they wait on, over the system's wait on an address (a futex
// on Linux, WaitOnAddress on Windows: threads.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "walk/thread_safety.h"

namespace marrowby::walk {

// The workers' lock is held for a few pointer moves at a time: a thread that finds it taken
// spins a while before it sleeps, since a sleep and a wake-up cost more than the wait (15 CPUs,
// 14 workers: the pthread mutex's sleeps and wake-ups took about a fifth of the workers' time;
// with this lock the workers take 1.25 to 1.3 times the ordered probe's CPU, with that 1.47).
class MARROWBY_CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;
  void lock() MARROWBY_ACQUIRE();
  void unlock() MARROWBY_RELEASE();

 private:
  // 0 free, 1 taken, 2 taken and a thread may sleep on it.
  std::atomic<std::uint32_t> word_ = 0;
};

// Threads wait here, with the lock held, for a change; each wake-up moves the word on, so none
// that comes between the look and the sleep is lost.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  // Lets go of the lock while it sleeps, and takes it again.
  void wait(SpinLock& lock) MARROWBY_REQUIRES(lock);
  void notify_one();
  void notify_all();

 private:
  std::atomic<std::uint32_t> word_ = 0;
};

// A moment's pause in a spin.
void Relax();

}  // namespace marrowby::walk
