// Compiled, never run, by clang with -Wthread-safety -Werror: clean as it stands, and refused
// with each FAULT_* macro defined, each planting one mistake the analysis must catch.
#include <mutex>

#include "thread_safety.h"

namespace {

using marrowby::walk::Held;

class MARROWBY_CAPABILITY("mutex") Mutex {
 public:
  void lock() MARROWBY_ACQUIRE() { mutex_.lock(); }
  void unlock() MARROWBY_RELEASE() { mutex_.unlock(); }
  bool try_lock() MARROWBY_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void AssertHeld() MARROWBY_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

class Counter {
 public:
  Mutex& Lock() MARROWBY_RETURN_CAPABILITY(mutex_) { return mutex_; }

  void Add() MARROWBY_EXCLUDES(mutex_) {
    const Held<Mutex> held(mutex_);
    Bump();
#if defined(FAULT_EXCLUDED_CALL)
    Leak();
#endif
  }

  // The wait pattern: let go, then take it again before the next look.
  int Wait() MARROWBY_EXCLUDES(mutex_) {
    Held<Mutex> held(mutex_);
    held.unlock();
#if defined(FAULT_READ_WHILE_LET_GO)
    const int seen = count_;
#else
    const int seen = 0;
#endif
    held.lock();
#if defined(FAULT_TAKEN_TWICE)
    held.lock();
#endif
    return count_ + seen;
  }

  int Peek() MARROWBY_EXCLUDES(mutex_) {
#if defined(FAULT_UNGUARDED_READ)
    if (count_ < 0) {
      return -2;
    }
#elif defined(FAULT_UNGUARDED_POINTEE)
    if (*shared_ < 0) {
      return -2;
    }
#elif defined(FAULT_CALL_WITHOUT_LOCK)
    Bump();
#endif
    if (!mutex_.try_lock()) {
      return -1;
    }
    const int count = count_ + *shared_;
    mutex_.unlock();
    return count;
  }

  void Leak() MARROWBY_EXCLUDES(mutex_) {
    mutex_.lock();
    ++count_;
#if !defined(FAULT_STILL_HELD)
    mutex_.unlock();
#endif
  }

  // A caller that took the lock by its accessor.
  void Reset() MARROWBY_REQUIRES(mutex_) {
    mutex_.AssertHeld();
    count_ = 0;
  }

 private:
  void Bump() MARROWBY_REQUIRES(mutex_) {
    ++count_;
  }

  Mutex mutex_;
  int count_ MARROWBY_GUARDED_BY(mutex_) = 0;
  int value_ = 0;
  int* shared_ MARROWBY_PT_GUARDED_BY(mutex_) = &value_;
};

}  // namespace

int main() {
  Counter counter;
  counter.Add();
  counter.Leak();
  {
    const Held<Mutex> held(counter.Lock());
    counter.Reset();
  }
  return counter.Wait() + counter.Peek();
}
