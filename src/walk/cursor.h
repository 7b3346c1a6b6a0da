// One directory as the walk goes through it, and the walk's order within it: its files first
// (as a worker read them ahead, or read now as the walk goes), then its subdirectories in their
// listed order, each taken from the engine as the walk comes to it. Each platform's listing is a
// cursor over its record format (records.h) with the platform's own look at an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "walk/dir_tree.h"
#include "walk/directory_source.h"
#include "walk/read_ahead.h"
#include "walk/records.h"

namespace marrowby::walk {

template <class Records>
class Cursor {
 public:
  // A directory as Take gave it: Taken (read ahead) or Streaming (read now).
  Cursor(ReadAhead& reads, Dir& dir, State taken)
      : reads_(reads),
        source_(reads.Source()),
        dir_(dir),
        mode_(taken == State::Streaming ? Mode::Streaming : Mode::Ahead) {
    if (mode_ == Mode::Streaming) {
      // Where entries are examined, the walk's own reads are examined in pieces, shared.
      shared_ = !source_.TrustsIds() && reads_.SharesLooks();
      if (!shared_) {
        buffer_ = reads_.TakeBuffer();
      }
    }
  }
  // Its file pass is over, whatever was left of it; where the walk went through every
  // subdirectory, what lies below is freed.
  ~Cursor() {
    EndFilePass();
    if (mode_ == Mode::Replaying && replayed_ == dir_.Subdirs.size()) {
      reads_.Finished(dir_);
    }
  }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next entry of the file pass, or after Rewind the next subdirectory; false at the end,
  // or where the directory cannot be read further (its Error says why).
  bool Next(Entry& entry) {
    if (mode_ == Mode::Replaying) {
      return Replay(entry);
    }
    if (mode_ == Mode::Streaming) {
      return shared_ ? StreamShared(entry) : Stream(entry);
    }
    if (filePassDone_) {
      return false;
    }
    if (!started_) {
      started_ = true;
      chunk_ = dir_.Entries;
    }
    while (chunk_ != nullptr) {
      if (offset_ < chunk_->Size) {
        // Typed already, by the worker that read it.
        Records::Decode(chunk_->Data(), offset_, entry);
        current_ = nullptr;
        if (seen_ < chunk_->SeenCount && IsExamined(entry)) {
          current_ = chunk_->SeenAt(seen_++);
        }
        return true;
      }
      chunk_ = chunk_->Next;
      offset_ = 0;
      seen_ = 0;
    }
    EndFilePass();
    return false;
  }
  // What a worker found the entry Next gave last to be, where it examined it; null otherwise.
  const Seen* Examined() const { return current_; }
  // Over to the subdirectories, every one of them known: the file pass is read to its end
  // where it stopped short.
  void Rewind() {
    if (mode_ == Mode::Streaming && shared_) {
      // What is left is read for its subdirectories alone: nothing more is examined.
      Retire(now_);
      Retire(next_);
      while (!ended_) {
        Chunk* rest = ReadShared(false);
        if (rest != nullptr) {
          reads_.GiveChunk(rest);
        }
      }
      if (endError_ != 0) {
        dir_.Error = endError_;
      }
    } else if (mode_ == Mode::Streaming) {
      Entry ignored;
      while (Stream(ignored)) {
      }
    }
    EndFilePass();
    mode_ = Mode::Replaying;
    replayed_ = 0;
  }
  // Takes the subdirectory Next gave last from the engine: Taken or Streaming with child set to
  // it, Failed (child->Error says why) or Skipped; Skipped too where the last entry given was
  // no subdirectory.
  State OpenChild(Dir*& child) {
    child = nullptr;
    if (mode_ != Mode::Replaying || replayed_ == 0 || replayed_ > dir_.Subdirs.size()) {
      return State::Skipped;
    }
    child = dir_.Subdirs[replayed_ - 1];
    return reads_.Take(child);
  }
  // Whether Next gives subdirectories now.
  bool Replaying() const { return mode_ == Mode::Replaying; }
  Dir& Directory() const { return dir_; }
  // The directory's handle, open while its file pass lasts.
  DirHandle Handle() const { return dir_.Handle.load(std::memory_order_relaxed); }

 private:
  enum class Mode {
    Ahead,      // giving the entries a worker read
    Streaming,  // reading the directory now, as its files are given
    Replaying,  // its file pass through: giving its subdirectories
  };

  bool Replay(Entry& entry) {
    // The one given before is through: what lies below it can go.
    if (replayed_ > 0 && replayed_ <= dir_.Subdirs.size()) {
      reads_.Finished(*dir_.Subdirs[replayed_ - 1]);
    }
    if (replayed_ >= dir_.Subdirs.size()) {
      return false;
    }
    entry = Entry{};
    entry.Name = dir_.Subdirs[replayed_++]->CName();
    entry.IsDirectory = true;
    return true;
  }

  bool Stream(Entry& entry) {
    if (filePassDone_) {
      return false;
    }
    while (offset_ == used_) {
      int error = 0;
      reads_.MayWait();
      const long got = source_.Read(Handle(), buffer_.get(), kReadSize, error);
      offset_ = 0;
      used_ = got > 0 ? static_cast<std::size_t>(got) : 0;
      if (got <= 0) {
        if (got < 0) {
          dir_.Error = error;
        }
        EndFilePass();
        return false;
      }
    }
    char* record = buffer_.get() + offset_;
    if (!Records::Decode(buffer_.get(), offset_, entry)) {
      Seen unused;
      source_.Resolve(Handle(), record, entry, unused);
    }
    if (IsSubdirectory(entry) && MakeChild(dir_, entry.Name, std::strlen(entry.Name)) == nullptr) {
      OutOfMemory();
    }
    return true;
  }

  // The walk's own read of the directory, with what it examines offered in pieces: the read
  // given now, and the next one read while workers examine this one.
  bool StreamShared(Entry& entry) {
    if (filePassDone_) {
      return false;
    }
    for (;;) {
      if (now_ == nullptr) {
        now_ = next_ != nullptr ? next_ : ReadShared(true);
        next_ = nullptr;
        if (now_ == nullptr) {
          if (endError_ != 0) {
            dir_.Error = endError_;
          }
          EndFilePass();
          return false;
        }
        offset_ = 0;
        seen_ = 0;
        joined_ = 0;
        if (!ended_) {
          next_ = ReadShared(true);
        }
      }
      if (offset_ < now_->Size) {
        break;
      }
      Retire(now_);
    }
    Records::Decode(now_->Data(), offset_, entry);  // typed as it was sorted
    current_ = nullptr;
    if (seen_ < now_->SeenCount && IsExamined(entry)) {
      const auto piece = static_cast<std::uint32_t>(seen_ / kPieceEntries);
      if (piece >= joined_) {
        reads_.Join(*now_, piece);
        joined_ = piece + 1;
      }
      current_ = now_->SeenAt(seen_++);
    }
    return true;
  }

  // The next read, sorted (its subdirectories made, and offered in pieces where examine);
  // null at the end of the listing, or where it cannot be read further.
  Chunk* ReadShared(bool examine) {
    Chunk* chunk = reads_.TakeChunk();
    int error = 0;
    reads_.MayWait();
    const long got = source_.Read(Handle(), chunk->Data(), chunk->Capacity, error);
    if (got <= 0) {
      ended_ = true;
      // Said once the entries read before it are through.
      endError_ = got < 0 ? error : 0;
      reads_.GiveChunk(chunk);
      return nullptr;
    }
    chunk->Size = static_cast<std::size_t>(got);
    if (!SortRecords<Records>(source_, dir_, Handle(), *chunk, examine)) {
      OutOfMemory();
    }
    reads_.Offer(*chunk);
    return chunk;
  }

  // No more of a read is given: the pieces nobody took are let go of, and a worker still in
  // one frees it.
  void Retire(Chunk*& chunk) {
    if (chunk != nullptr && reads_.Settle(*chunk, false)) {
      reads_.GiveChunk(chunk);
    }
    chunk = nullptr;
    current_ = nullptr;
  }

  // Once: the directory's files are through (read to its end where the walk read it itself).
  void EndFilePass() {
    if (filePassDone_) {
      return;
    }
    filePassDone_ = true;
    Retire(now_);
    Retire(next_);
    current_ = nullptr;
    if (buffer_ != nullptr) {
      reads_.GiveBuffer(std::move(buffer_));
    }
    reads_.FilePassDone(dir_);
  }

  ReadAhead& reads_;
  DirectorySource& source_;
  Dir& dir_;
  Mode mode_;
  bool filePassDone_ = false;
  bool started_ = false;
  bool shared_ = false;  // streaming with its examinations in pieces
  bool ended_ = false;   // its listing read to its end
  Chunk* now_ = nullptr;
  Chunk* next_ = nullptr;
  std::uint32_t joined_ = 0;  // pieces of now_ joined
  int endError_ = 0;          // why the listing stopped short
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t offset_ = 0;
  Chunk* chunk_ = nullptr;
  std::size_t seen_ = 0;
  const Seen* current_ = nullptr;
  std::size_t replayed_ = 0;
};

}  // namespace marrowby::walk
