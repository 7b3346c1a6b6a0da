// The engine's threads on Windows: WaitOnAddress and WakeByAddress (synchronization.lib),
// CreateThread with a small stack reserved, and the thread's CPU time against its wall time for
// whether it waited.
#include <windows.h>

#include <synchapi.h>

#include <new>

#include "walk/threads.h"

namespace marrowby::walk {

namespace {

struct Start {
  void (*Entry)(void*);
  void* Argument;
};

DWORD WINAPI Run(void* start) {
  const Start copy = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  copy.Entry(copy.Argument);
  return 0;
}

long long Ticks(const FILETIME& time) {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

// The thread's CPU time (kernel and user) in nanoseconds; -1 where the system does not tell.
long long ThreadCpu() {
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) == 0) {
    return -1;
  }
  return (Ticks(kernel) + Ticks(user)) * 100;
}

// The system counts a thread's CPU time in ticks of the clock (15.6 ms by default): a wait
// shorter than that cannot be told from a computation, and one that is not far longer than the
// CPU time the same span shows was no wait.
constexpr long long kTickNanoseconds = 16 * 1000 * 1000;

}  // namespace

void WaitWord(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  WaitOnAddress(reinterpret_cast<volatile void*>(&word), &seen, sizeof seen, INFINITE);
}

void WakeWord(std::atomic<std::uint32_t>& word, bool all) {
  if (all) {
    WakeByAddressAll(reinterpret_cast<void*>(&word));
  } else {
    WakeByAddressSingle(reinterpret_cast<void*>(&word));
  }
}

bool StartThread(void (*entry)(void*), void* argument, std::size_t stack) {
  auto* start = new (std::nothrow) Start{entry, argument};
  if (start == nullptr) {
    return false;
  }
  HANDLE thread =
      CreateThread(nullptr, stack, &Run, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

// A span counts as a wait where its wall time exceeds the CPU time the thread spent in it by
// more than a tick and twice over.
bool ThreadWaited() {
  thread_local long long seenWall = 0;
  thread_local long long seenCpu = 0;
  const long long wall = Now();
  const long long cpu = ThreadCpu();
  if (cpu < 0) {
    return false;
  }
  const long long wallSpent = wall - seenWall;
  const long long cpuSpent = cpu - seenCpu;
  const bool first = seenWall == 0;
  seenWall = wall;
  seenCpu = cpu;
  return !first && wallSpent > 2 * cpuSpent + kTickNanoseconds;
}

int UsableCpus() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0) {
    return 1;
  }
  int cpus = 0;
  for (; process != 0; process &= process - 1) {
    ++cpus;
  }
  return cpus;
}

long long Now() {
  static const long long frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<long long>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Split, so that the product does not overflow at high counter rates.
  const long long count = static_cast<long long>(now.QuadPart);
  return count / frequency * 1000000000LL + count % frequency * 1000000000LL / frequency;
}

}  // namespace marrowby::walk
