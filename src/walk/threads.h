// What the walk's engine needs of the system's threads, one file a platform
// (src/posix/walk/threads.cpp, src/win32/walk/threads.cpp): so that the engine itself includes no
// platform header.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace marrowby::walk {

// Sleeps while word still holds seen; may return early, as any wake-up may be spurious.
void WaitWord(std::atomic<std::uint32_t>& word, std::uint32_t seen);
// Wakes one thread asleep on word, or every one.
void WakeWord(std::atomic<std::uint32_t>& word, bool all = false);
// Starts a thread that runs entry(argument) with a stack of about stack bytes, never joined;
// false when the system makes none.
bool StartThread(void (*entry)(void*), void* argument, std::size_t stack);
// Whether this thread waited (slept: for a disk, a server, a lock) since it last asked, rather
// than only ran or waited for a CPU.
bool ThreadWaited();
// What this thread waited until now is no read's (a sleep on a lock, for work): the next
// ThreadWaited counts from here, or says less.
void ForgetWaits();
// The CPUs this process may run on.
int UsableCpus();
// Monotonic nanoseconds.
long long Now();

}  // namespace marrowby::walk
