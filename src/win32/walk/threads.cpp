// The engine's threads on Windows: WaitOnAddress and WakeByAddress (synchronization.lib),
// CreateThread with a small stack reserved, and the thread's CPU time (its cycles, where the
// system counts them) against its wall time for whether it waited.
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

// The system counts a thread's CPU time in ticks of the clock (15.6 ms by default; Wine, in the
// kernel's, 10 ms): a wait shorter than that cannot be told from a computation.
constexpr long long kTickNanoseconds = 16 * 1000 * 1000;
// A thread's cycles are counted to the cycle, but the rate they are turned into time by is the
// processor's nominal one, and a read's system call costs cycles of its own: a wait must exceed
// the CPU time by this much.
constexpr long long kCycleMarginNanoseconds = 100 * 1000;

// The rate of the cycle counter QueryThreadCycleTime reads (the time-stamp counter, which runs at
// the processor's nominal clock), in cycles a nanosecond; 0 where the system tells no rate, or
// has no such counter (Wine 8).
double CyclesPerNanosecond() {
  static const double rate = [] {
    ULONG64 cycles = 0;
    if (QueryThreadCycleTime(GetCurrentThread(), &cycles) == 0) {
      return 0.0;
    }
    DWORD megahertz = 0;
    DWORD size = sizeof megahertz;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"~MHz", RRF_RT_REG_DWORD, nullptr, &megahertz, &size) != ERROR_SUCCESS) {
      return 0.0;
    }
    return static_cast<double>(megahertz) / 1000.0;
  }();
  return rate;
}

// The thread's CPU time in nanoseconds, and how finely it is counted; false where the system
// does not tell.
bool ThreadCpu(long long& nanoseconds, long long& resolution) {
  if (const double rate = CyclesPerNanosecond(); rate > 0) {
    ULONG64 cycles = 0;
    if (QueryThreadCycleTime(GetCurrentThread(), &cycles) != 0) {
      nanoseconds = static_cast<long long>(static_cast<double>(cycles) / rate);
      resolution = kCycleMarginNanoseconds;
      return true;
    }
  }
  FILETIME created;
  FILETIME exited;
  FILETIME kernel;
  FILETIME user;
  if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) == 0) {
    return false;
  }
  nanoseconds = (Ticks(kernel) + Ticks(user)) * 100;
  resolution = kTickNanoseconds;
  return true;
}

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

// What the thread's last look saw, and since when a span counts (a wait forgotten moves it on
// without a look: asking costs Wine a call to its server and a read of the kernel's counts).
thread_local long long tSeenCpu = -1;
thread_local long long tCountsFrom = 0;

// A span counts as a wait where its wall time exceeds the CPU time the thread spent in it twice
// over and by more than that time's resolution (a tick of GetThreadTimes, which ticks too
// coarsely to tell a short wait; QueryThreadCycleTime's cycles where the system counts them).
// After a wait forgotten, the CPU time since the last look stands in for the span's own: more,
// never less, so that a forgotten wait never counts.
bool ThreadWaited() {
  const long long wall = Now();
  long long cpu = 0;
  long long resolution = 0;
  if (!ThreadCpu(cpu, resolution)) {
    return false;
  }
  const bool first = tSeenCpu < 0;
  const long long wallSpent = wall - tCountsFrom;
  const long long cpuSpent = cpu - tSeenCpu;
  tSeenCpu = cpu;
  tCountsFrom = wall;
  return !first && wallSpent > 2 * cpuSpent + resolution;
}

void ForgetWaits() {
  tCountsFrom = Now();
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
