// The walk's plan from the process's limits: the exact shares each limit leaves, and that what
// the plan lets the workers and the window hold fits in what the limits give.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>

#include "walk/walk_plan.h"

namespace marrowby::walk {

// Printed by GoogleTest in a failure: every field, by name.
void PrintTo(const WalkLimits& limits, std::ostream* out) {
  *out << "{Cpus " << limits.Cpus << ", AskedWorkers " << limits.AskedWorkers << ", Descriptors "
       << limits.Descriptors << ", DescriptorsOpen " << limits.DescriptorsOpen << ", Memory "
       << limits.Memory << "}";
}

namespace {

// The 64-bit type carries into products such as 4 * kMiB, which lets them stand in one braced list
// with std::uint64_t values, where the element type must be deduced alike from each.
constexpr std::uint64_t kMiB = 1024 * 1024;

// Both sides of a comparison pass through here, so a field left out of the tuple would go
// unchecked in the table of cases.
auto Fields(const WalkPlan& plan) {
  return std::make_tuple(plan.Workers, plan.MaxWorkers, plan.WindowDirectories, plan.WindowBytes,
                         plan.TableReserve);
}

// The table grown for a full window of directories, the closing ring and each worker.
constexpr long Reserve(std::size_t windowDirectories, int maxWorkers) {
  // Counts for the most workers the plan may grow to, not those it starts. With no workers the sum
  // would still be above zero, so the cases for a walk that reads alone write 0 themselves.
  return static_cast<long>(windowDirectories) * kDescriptorsPerWindowDirectory +
         static_cast<long>(kClosingSlots) + kDescriptorsPerWorker * maxWorkers;
}

// The limits name only the fields a case sets and leave the rest at their defaults; the plan is
// given by position and must follow the order of WalkPlan's fields.
struct Case {
  const char* label;
  WalkLimits limits;
  WalkPlan plan;
};

// Expected values are worked out from the planner's own constants, so tuning a constant moves both
// sides together; what is pinned is how the shares are divided and rounded.
TEST(WalkPlan, EachLimitsShare) {
  constexpr long kFullReserve = Reserve(kWindowDirectories, kMaxWorkers);
  // 64 descriptors with 3 open; 1,024 with 900 open.
  constexpr long kSmallSpare = 64 - 3 - kSpareDescriptors;
  constexpr long kLeftSpare = 1024 - 900 - kSpareDescriptors;
  // Workers take at most half of what is spare.
  constexpr int kSmallWorkers = static_cast<int>(kSmallSpare / 2 / kDescriptorsPerWorker);
  // The window takes all that the workers leave, including what their rounded-down division could
  // not use, and not a fixed half. A remainder too small for one more directory stays unused.
  constexpr std::size_t kSmallWindow =
      (kSmallSpare - kDescriptorsPerWorker * kSmallWorkers) / kDescriptorsPerWindowDirectory;
  // This caps growth only: 16 CPUs still start 12 workers in the case that uses it, while with 64
  // descriptors the cap falls below the CPUs' count and cuts the start as well.
  constexpr int kLeftWorkers = static_cast<int>(kLeftSpare / 2 / kDescriptorsPerWorker);
  // 16 MiB left: a quarter of it for workers and reads, half of that at most for workers.
  constexpr std::uint64_t kShare = 16 * kMiB / kMemoryShareDivisor;
  // The share is 4 MiB, so workers may take up to 2 MiB of it. The byte window then gets the share
  // less what these workers really use, which is at least the other half.
  constexpr int kShareWorkers = static_cast<int>(kShare / 2 / kWorkerMemory);
  // The start count is CPUs * 3 / 4 in whole numbers: 12 gives 9, and 15 gives 45 / 4 = 11. Where
  // the descriptor limit cuts the reserve, it ends one below the limit, 63 for 64 and 1023 for
  // 1024. A window of one directory remains even when more is open than the limit allows.
  const Case cases[] = {
      {"one CPU: none to start with, more once reads wait",
       {.Cpus = 1},
       {0, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"no CPU said: as one",
       {.Cpus = 0},
       {0, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"two CPUs: the least start",
       {.Cpus = 2},
       {kStartWorkers, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"twelve CPUs: three for every four",
       {.Cpus = 12},
       {9, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"fifteen CPUs: rounded down",
       {.Cpus = 15},
       {11, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"64 CPUs: the most start",
       {.Cpus = 64},
       {kMostStartWorkers, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"a test's count is fixed, whatever the CPUs",
       {.Cpus = 64, .AskedWorkers = 3},
       {3, 3, kWindowDirectories, kWindowBytes, Reserve(kWindowDirectories, 3)}},
      {"a test's count of none: the walk reads alone",
       {.Cpus = 64, .AskedWorkers = 0},
       {0, 0, kWindowDirectories, kWindowBytes, 0}},
      {"a test's count past the most",
       {.Cpus = 1, .AskedWorkers = kMaxWorkers + 36},
       {kMaxWorkers, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"a small descriptor limit: fewer workers, a smaller window, the reserve under the limit",
       {.Cpus = 1, .AskedWorkers = 8, .Descriptors = 64, .DescriptorsOpen = 3},
       {kSmallWorkers, kSmallWorkers, kSmallWindow, kWindowBytes, 63}},
      {"a small limit, by the CPUs: half of the spare for workers",
       {.Cpus = 64, .Descriptors = 64, .DescriptorsOpen = 3},
       {kSmallWorkers, kSmallWorkers, kSmallWindow, kWindowBytes, 63}},
      {"descriptors left open by a caller count against the limit",
       {.Cpus = 16, .Descriptors = 1024, .DescriptorsOpen = 900},
       {12, kLeftWorkers,
        (kLeftSpare - kDescriptorsPerWorker * kLeftWorkers) / kDescriptorsPerWindowDirectory,
        kWindowBytes, 1023}},
      {"too few descriptors for one worker",
       {.Cpus = 16, .Descriptors = 16, .DescriptorsOpen = 5},
       {0, 0, 1, kWindowBytes, 0}},
      {"more open than the limit",
       {.Cpus = 16, .Descriptors = 64, .DescriptorsOpen = 100},
       {0, 0, 1, kWindowBytes, 0}},
      {"a large limit keeps the whole window",
       {.Cpus = 16, .Descriptors = 1 << 20, .DescriptorsOpen = 3},
       {12, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"little memory: the walk reads alone",
       {.Cpus = 16, .Memory = 4 * kMiB},
       {0, 0, kWindowDirectories, kMiB - 2 * kWorkerMemory, 0}},
      {"some memory: fewer workers, a smaller byte window",
       {.Cpus = 16, .Memory = 16 * kMiB},
       {kShareWorkers, kShareWorkers, kWindowDirectories, kShare - kShareWorkers * kWorkerMemory,
        Reserve(kWindowDirectories, kShareWorkers)}},
      {"some memory, a test's count under what fits",
       {.Cpus = 1, .AskedWorkers = 2, .Memory = 16 * kMiB},
       {2, 2, kWindowDirectories, kShare - 2 * kWorkerMemory, Reserve(kWindowDirectories, 2)}},
      {"plenty of memory: as with none",
       {.Cpus = 16, .Memory = std::uint64_t{1} << 30},
       {12, kMaxWorkers, kWindowDirectories, kWindowBytes, kFullReserve}},
      {"descriptors and memory both short: each takes its share",
       {.Cpus = 1, .AskedWorkers = 8, .Descriptors = 64, .DescriptorsOpen = 3, .Memory = 16 * kMiB},
       {kSmallWorkers, kSmallWorkers, kSmallWindow, kShare - kSmallWorkers * kWorkerMemory, 63}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(PlanWalk(c.limits)), Fields(c.plan)) << c.label;
  }
}

// Every combination of a spread of limits, the edges among them.
template <typename Check>
void ForEachLimits(Check check) {
  // The nested lists give 6 * 6 * 14 * 4 * 11 = 22,176 combinations, so a check should stay cheap
  // and free of sleeps.
  for (const int cpus : {1, 2, 4, 15, 64, 1024}) {
    // -1 stands for no count asked, which leaves the choice to the CPUs; 0 is a real request for
    // no workers.
    for (const int asked : {-1, 0, 1, 3, kMaxWorkers, kMaxWorkers + 1}) {
      for (const long descriptors :
           {-1L, 0L, 8L, 12L, 14L, 16L, 20L, 24L, 32L, 64L, 100L, 1024L, 4096L, 1L << 20}) {
        // 2000 exceeds most of the limits above, so what is spare goes negative there and must not
        // turn into a huge or negative count.
        for (const long open : {0L, 3L, 50L, 2000L}) {
          // 0 means that no memory figure is known, while 1 is a real figure whose share rounds
          // down to nothing.
          for (const std::uint64_t memory :
               {std::uint64_t{0}, std::uint64_t{1}, kMiB, 4 * kMiB, 5 * kMiB, 6 * kMiB, 8 * kMiB,
                16 * kMiB, 64 * kMiB, std::uint64_t{1} << 30, std::uint64_t{1} << 40}) {
            check(WalkLimits{cpus, asked, descriptors, open, memory});
          }
        }
      }
    }
  }
}

TEST(WalkPlan, WorkersWindowAndMemoryHoldTogether) {
  ForEachLimits([](const WalkLimits& limits) {
    const WalkPlan plan = PlanWalk(limits);
    std::ostringstream shown;
    PrintTo(limits, &shown);
    SCOPED_TRACE(shown.str());
    EXPECT_GE(plan.Workers, 0);
    EXPECT_LE(plan.Workers, plan.MaxWorkers);
    EXPECT_LE(plan.MaxWorkers, kMaxWorkers);
    // An asked count leaves no room to grow, hence the equality; the limits may still lower it, so
    // it is only an upper bound.
    if (limits.AskedWorkers >= 0) {
      EXPECT_EQ(plan.Workers, plan.MaxWorkers);
      EXPECT_LE(plan.MaxWorkers, limits.AskedWorkers);
    }
    EXPECT_GE(plan.WindowDirectories, 1u);
    EXPECT_LE(plan.WindowDirectories, kWindowDirectories);
    EXPECT_LE(plan.WindowBytes, kWindowBytes);
    // The return ends this combination only, since the check is a lambda called once for each. The
    // bounds further down hold only for a plan with workers.
    if (plan.MaxWorkers == 0) {
      EXPECT_EQ(plan.TableReserve, 0);
      return;
    }
    // A worker's read always fits, and the table is grown where the limit lets it.
    EXPECT_GE(plan.WindowBytes, kLeastWindowBytes);
    EXPECT_GT(plan.TableReserve, 0);
    if (limits.Descriptors >= 0) {
      EXPECT_LT(plan.TableReserve, limits.Descriptors);
    }
    if (limits.Memory != 0) {
      // Measured with MaxWorkers, so that the bound still holds after the pool has grown from its
      // starting size.
      EXPECT_LE(plan.MaxWorkers * kWorkerMemory + plan.WindowBytes,
                limits.Memory / kMemoryShareDivisor);
    }
  });
}

// What the logic holds comes out of the workers' share: the window only shrinks as it grows,
// fits beside it, and is none at all once a worker's read would not fit.
TEST(WalkPlan, TheWindowGivesWayToWhatIsHeld) {
  ForEachLimits([](const WalkLimits& limits) {
    const WalkPlan plan = PlanWalk(limits);
    if (plan.MaxWorkers == 0) {
      return;
    }
    SCOPED_TRACE(::testing::PrintToString(limits));
    // With nothing held the answer must equal the plan's own window, which ties the two
    // calculations together at their common point.
    EXPECT_EQ(WindowBesideHeld(plan, 0, plan.MaxWorkers), plan.WindowBytes);
    std::size_t before = plan.WindowBytes;
    // Growing by half each round (512 KiB, 768 KiB, 1152 KiB) reaches twice a memory of 1 TiB in
    // under forty rounds. The start must not be zero, or held would never grow. Going past the
    // memory also covers more held than there is.
    for (std::uint64_t held = kMiB / 2; held <= 2 * limits.Memory + kMiB; held += held / 2) {
      const std::size_t window = WindowBesideHeld(plan, held, plan.MaxWorkers);
      EXPECT_LE(window, before) << held;
      before = window;
      // Without a memory figure there is no share to shrink, so the window stays whole however
      // much is held.
      if (limits.Memory == 0) {
        EXPECT_EQ(window, plan.WindowBytes);
        continue;
      }
      // The comparison comes first because the subtraction is unsigned and would wrap to a huge
      // share once held passes the memory. With 16 MiB and 4 MiB held, the share is 12 / 4 = 3
      // MiB.
      const std::uint64_t share =
          (limits.Memory > held ? limits.Memory - held : 0) / kMemoryShareDivisor;
      if (window == 0) {
        // A closed window is accepted only when the share cannot hold the workers and the least
        // window, so closing too early fails here.
        EXPECT_LT(share, plan.MaxWorkers * kWorkerMemory + kLeastWindowBytes) << held;
        continue;
      }
      EXPECT_GE(window, kLeastWindowBytes) << held;
      EXPECT_LE(plan.MaxWorkers * kWorkerMemory + window, share) << held;
    }
    if (limits.Memory != 0) {
      // The loop's steps need not land exactly on the memory, so the point where the share reaches
      // zero is checked by itself.
      EXPECT_EQ(WindowBesideHeld(plan, limits.Memory, plan.MaxWorkers), 0u);
    }
  });
}

// What the workers and a full window may hold open, beside the walk's own spare and what was
// open already, within the limit.
TEST(WalkPlan, WorkersAndWindowFitTheDescriptorLimit) {
  ForEachLimits([](const WalkLimits& limits) {
    const WalkPlan plan = PlanWalk(limits);
    // A plan without workers must be skipped: it keeps a window of one directory even where the
    // limit has no room for it, so the sum below could exceed the limit.
    if (limits.Descriptors < 0 || plan.MaxWorkers == 0) {
      return;
    }
    // The worst case at one moment: the pool at its largest, and each directory of the window
    // open.
    const long held = plan.MaxWorkers * kDescriptorsPerWorker +
                      static_cast<long>(plan.WindowDirectories) * kDescriptorsPerWindowDirectory;
    // For 64 descriptors with 3 open, the workers and window may hold at most 61 less the walk's
    // spare.
    EXPECT_LE(limits.DescriptorsOpen + kSpareDescriptors + held, limits.Descriptors)
        << ::testing::PrintToString(limits) << ": " << plan.MaxWorkers << " workers, "
        << plan.WindowDirectories << " directories";
  });
}

}  // namespace
}  // namespace marrowby::walk
