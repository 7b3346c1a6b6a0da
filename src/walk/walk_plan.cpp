#include "walk/walk_plan.h"

#include <algorithm>

namespace marrowby::walk {

WalkPlan PlanWalk(const WalkLimits& limits) {
  WalkPlan plan;
  if (limits.AskedWorkers >= 0) {
    plan.Workers = plan.MaxWorkers = std::min(limits.AskedWorkers, kMaxWorkers);
  } else if (limits.Cpus > 1) {
    plan.Workers = std::clamp(limits.Cpus * 3 / 4, kStartWorkers, kMostStartWorkers);
    plan.MaxWorkers = kMaxWorkers;
  } else {
    plan.MaxWorkers = kMaxWorkers;  // none to start with, more once reads wait
  }
  plan.Memory = limits.Memory;
  plan.WindowDirectories = kWindowDirectories;
  plan.WindowBytes = kWindowBytes;
  if (limits.Descriptors >= 0) {
    // Workers take at most half of what is spare; the window the rest, at least one.
    const long spare = limits.Descriptors - limits.DescriptorsOpen - kSpareDescriptors;
    plan.MaxWorkers =
        static_cast<int>(std::clamp<long>(spare / 2 / kDescriptorsPerWorker, 0, plan.MaxWorkers));
    const long window =
        (spare - kDescriptorsPerWorker * plan.MaxWorkers) / kDescriptorsPerWindowDirectory;
    plan.WindowDirectories = static_cast<std::size_t>(
        std::clamp<long>(window, 1, static_cast<long>(kWindowDirectories)));
    if (window < 1) {
      plan.MaxWorkers = 0;
    }
  }
  if (limits.Memory != 0) {
    // Workers and what they read share a part of what is left; the walk alone needs the rest.
    const std::uint64_t share = limits.Memory / kMemoryShareDivisor;
    const std::uint64_t workersFit = share / 2 / kWorkerMemory;
    plan.MaxWorkers = static_cast<int>(std::min<std::uint64_t>(workersFit, plan.MaxWorkers));
    const std::uint64_t forReads =
        share - static_cast<std::uint64_t>(plan.MaxWorkers) * kWorkerMemory;
    plan.WindowBytes = static_cast<std::size_t>(std::min<std::uint64_t>(forReads, kWindowBytes));
    if (plan.WindowBytes < kLeastWindowBytes) {
      plan.MaxWorkers = 0;  // too little to read ahead: the walk reads alone
    }
  }
  plan.Workers = std::min(plan.Workers, plan.MaxWorkers);
  if (plan.MaxWorkers > 0) {
    plan.TableReserve = static_cast<long>(plan.WindowDirectories) * kDescriptorsPerWindowDirectory +
                        static_cast<long>(kClosingSlots) + kDescriptorsPerWorker * plan.MaxWorkers;
    if (limits.Descriptors >= 0) {
      plan.TableReserve = std::min(plan.TableReserve, limits.Descriptors - 1);
    }
  }
  return plan;
}

std::size_t WindowBesideHeld(const WalkPlan& plan, std::uint64_t held, int maxWorkers) {
  if (plan.Memory == 0) {
    return plan.WindowBytes;
  }
  const std::uint64_t share = (plan.Memory > held ? plan.Memory - held : 0) / kMemoryShareDivisor;
  const std::uint64_t workers = static_cast<std::uint64_t>(maxWorkers) * kWorkerMemory;
  const std::uint64_t window =
      std::min<std::uint64_t>(share > workers ? share - workers : 0, plan.WindowBytes);
  return window < kLeastWindowBytes ? 0 : static_cast<std::size_t>(window);
}

}  // namespace marrowby::walk
