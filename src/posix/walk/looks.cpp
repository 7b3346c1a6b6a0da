// The names the logic asks about again, looked at by a few threads of their own: kept for the
// walk's whole length, since the logic asks in many small batches and a thread costs more to
// start than a batch's looks.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "walk.h"
#include "walk/threads.h"

namespace marrowby::posix {

namespace {

// The looks one thread takes at a time, and the fewest worth another thread.
constexpr std::size_t kLooksATurn = 64;
constexpr std::size_t kLooksAThread = 256;
// A lookup of a path needs little stack.
constexpr std::size_t kLookerStack = 128 * 1024;

}  // namespace

// One batch at a time: the asker publishes it and bumps Batch; each looker takes turns until
// the batch runs out, and the last out of it wakes the asker. Freed by the last to let go.
struct LookerPool {
  PosixWalk* Walk = nullptr;
  const std::vector<NameLook>* Looks = nullptr;
  std::vector<char>* Leads = nullptr;
  std::atomic<std::size_t> Next = 0;
  std::atomic<std::uint32_t> Batch = 0;    // bumped for each batch, and for the end
  std::atomic<std::uint32_t> Busy = 0;     // lookers not yet through the batch
  std::atomic<std::uint32_t> Holders = 1;  // the walk, and each looker
  std::atomic<bool> Stop = false;
  // The batches published before a looker started: it waits for the next.
  std::atomic<std::uint32_t> StartedAt = 0;
  int Lookers = 0;  // the asker's alone
};

namespace {

void TakeTurns(LookerPool& pool) {
  std::string name;
  const std::vector<NameLook>& looks = *pool.Looks;
  for (std::size_t from = pool.Next.fetch_add(kLooksATurn); from < looks.size();
       from = pool.Next.fetch_add(kLooksATurn)) {
    const std::size_t to = std::min(from + kLooksATurn, looks.size());
    for (std::size_t i = from; i < to; ++i) {
      name.assign(looks[i].Name);
      (*pool.Leads)[i] = pool.Walk->StillLeadsTo(name, looks[i].File) ? 1 : 0;
    }
  }
}

void LetGo(LookerPool* pool) {
  if (pool->Holders.fetch_sub(1) == 1) {
    delete pool;
  }
}

void Look(void* argument) {
  auto* pool = static_cast<LookerPool*>(argument);
  std::uint32_t seen = pool->StartedAt.load();
  for (;;) {
    for (std::uint32_t batch = pool->Batch.load(); batch == seen; batch = pool->Batch.load()) {
      walk::WaitWord(pool->Batch, seen);
    }
    seen = pool->Batch.load();
    if (pool->Stop.load()) {
      break;
    }
    TakeTurns(*pool);
    if (pool->Busy.fetch_sub(1) == 1) {
      walk::WakeWord(pool->Busy, true);
    }
  }
  LetGo(pool);
}

}  // namespace

void PosixWalk::StillLeadTo(const std::vector<NameLook>& looks, std::vector<char>& leads) {
  leads.assign(looks.size(), 0);
  if (lookers_ == nullptr) {
    lookers_ = new LookerPool;
    lookers_->Walk = this;
  }
  LookerPool& pool = *lookers_;
  // Under a memory limit the program's reserve is small: no thread's stack and arena beside it.
  const int wanted = memory_ != 0 ? 0
                                  : static_cast<int>(std::min<std::size_t>(
                                        static_cast<std::size_t>(std::max(walk::UsableCpus(), 1)),
                                        looks.size() / kLooksAThread));
  pool.StartedAt.store(pool.Batch.load());
  while (pool.Lookers + 1 < wanted) {
    pool.Holders.fetch_add(1);
    if (!walk::StartThread(&Look, &pool, kLookerStack)) {
      pool.Holders.fetch_sub(1);
      break;
    }
    ++pool.Lookers;
  }
  pool.Looks = &looks;
  pool.Leads = &leads;
  pool.Next.store(0);
  pool.Busy.store(static_cast<std::uint32_t>(pool.Lookers));
  if (pool.Lookers > 0) {
    pool.Batch.fetch_add(1);
    walk::WakeWord(pool.Batch, true);
  }
  TakeTurns(pool);
  for (std::uint32_t busy = pool.Busy.load(); busy != 0; busy = pool.Busy.load()) {
    walk::WaitWord(pool.Busy, busy);
  }
}

void PosixWalk::EndLookers() {
  if (lookers_ == nullptr) {
    return;
  }
  // Every looker is between batches: each sees the end and lets go.
  lookers_->Stop.store(true);
  lookers_->Batch.fetch_add(1);
  walk::WakeWord(lookers_->Batch, true);
  LetGo(lookers_);
  lookers_ = nullptr;
}

}  // namespace marrowby::posix
