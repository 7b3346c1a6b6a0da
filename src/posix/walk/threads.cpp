// The engine's threads on Linux: the futex, detached pthreads with a small stack, and the
// thread's own context switches and block reads for whether it waited.
#include "walk/threads.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <new>

namespace marrowby::walk {

namespace {

struct Start {
  void (*Entry)(void*);
  void* Argument;
};

void* Run(void* start) {
  const Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.Entry(copy.Argument);
  return nullptr;
}

}  // namespace

// The futex itself: std::atomic's wait yields the CPU before it sleeps, and a thread that yields
// on a busy machine may wait a long time for it again (measured: 230 ms once); the walk
// must not.
void WaitWord(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
          nullptr, 0);
}

void WakeWord(std::atomic<std::uint32_t>& word, bool all) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1,
          nullptr, nullptr, 0);
}

bool StartThread(void (*entry)(void*), void* argument, std::size_t stack) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_attr_setstacksize(&attributes, stack);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto* start = new (std::nothrow) Start{entry, argument};
  pthread_t thread;
  const bool started = start != nullptr && pthread_create(&thread, &attributes, &Run, start) == 0;
  if (!started) {
    delete start;
  }
  pthread_attr_destroy(&attributes);
  return started;
}

// A voluntary switch is a sleep; a block read is a wait for the disk even where the page was
// found at once.
bool ThreadWaited() {
  thread_local long seenSwitches = 0;
  thread_local long seenBlocks = 0;
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) {
    return false;
  }
  const bool slept = usage.ru_nvcsw != seenSwitches || usage.ru_inblock != seenBlocks;
  seenSwitches = usage.ru_nvcsw;
  seenBlocks = usage.ru_inblock;
  return slept;
}

void ForgetWaits() {
  ThreadWaited();
}

int UsableCpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return CPU_COUNT(&cpus);
  }
  return 1;
}

long long Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

}  // namespace marrowby::walk
