// What memory the Windows walk may still take: what a job object's limit leaves the process, the
// one limit the system enforces by refusing an allocation.
#include <windows.h>

#include <psapi.h>

#include <cstdint>

#include "win32_layer.h"

namespace marrowby::win32 {

std::uint64_t MemoryLeft() {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job{};
  if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job,
                                nullptr) == 0) {
    return 0;  // in no job, or the system does not tell
  }
  const DWORD flags = job.BasicLimitInformation.LimitFlags;
  std::uint64_t limit = 0;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
    limit = job.ProcessMemoryLimit;
  }
  if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0 && (limit == 0 || job.JobMemoryLimit < limit)) {
    limit = job.JobMemoryLimit;
  }
  if (limit == 0) {
    return 0;
  }
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  std::uint64_t used = 0;
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof counters) != 0) {
    used = counters.PrivateUsage;
  }
  // Never 0, which would mean no limit at all.
  return limit > used ? limit - used : 1;
}

}  // namespace marrowby::win32
