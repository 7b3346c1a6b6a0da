#include "walk/lock.h"

#include <thread>

#include "walk/threads.h"

namespace marrowby::walk {

namespace {

// How long a thread spins on the workers' lock before it sleeps.
constexpr int kLockSpins = 1000;

}  // namespace

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void SpinLock::lock() {
  for (int spin = 0; spin < kLockSpins; ++spin) {
    std::uint32_t free = 0;
    if (word_.load(std::memory_order_relaxed) == 0 &&
        word_.compare_exchange_weak(free, 1, std::memory_order_acquire)) {
      return;
    }
    Relax();
  }
  while (word_.exchange(2, std::memory_order_acquire) != 0) {
    WaitWord(word_, 2);
    ForgetWaits();  // a sleep on the lock is no read's (asked before the lock is held)
  }
}

void SpinLock::unlock() {
  if (word_.exchange(0, std::memory_order_release) == 2) {
    WakeWord(word_);
  }
}

void Signal::wait(SpinLock& lock) {
  const std::uint32_t seen = word_.load();
  lock.unlock();
  WaitWord(word_, seen);
  ForgetWaits();  // nor one for a change
  lock.lock();
}

void Signal::notify_one() {
  word_.fetch_add(1);
  WakeWord(word_);
}

void Signal::notify_all() {
  word_.fetch_add(1);
  WakeWord(word_, true);
}

}  // namespace marrowby::walk
