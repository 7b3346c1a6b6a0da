// The files of a list, taken a name at a time as the reports use them: an endless list (a pipe
// whose writer never stops) holds no more memory than its longest name.
#include "marrowby.h"

namespace marrowby {

namespace {

constexpr std::size_t kListRead = 64 * 1024;

}  // namespace

bool NextListed(FileList& list, std::string& name) {
  // A name cut short by a failing read is no name.
  while (!list.TooLong && !list.Failed) {
    const std::size_t end = list.Pending.find('\0', list.Searched);
    const std::size_t length = (end == std::string::npos ? list.Pending.size() : end) - list.Start;
    if (length > kLongestListedName) {
      list.TooLong = true;
      break;
    }
    if (end != std::string::npos) {
      name.assign(list.Pending, list.Start, length);
      list.Start = end + 1;
      list.Searched = list.Start;
      return true;
    }
    list.Searched = list.Pending.size();

    if (list.Ended) {
      // The last name may go without its NUL.
      if (length == 0) {
        break;
      }
      name.assign(list.Pending, list.Start, length);
      list.Start = list.Pending.size();
      return true;
    }
    // What was given is let go before more is read.
    list.Pending.erase(0, list.Start);
    list.Searched -= list.Start;
    list.Start = 0;
    const std::size_t had = list.Pending.size();
    list.Pending.resize(had + kListRead);
    std::size_t got = 0;
    if (list.BeforeWaiting && list.Reader->WouldWait()) {
      list.BeforeWaiting();
    }
    list.Failed = !list.Reader->Read(list.Pending.data() + had, kListRead, got, list.Error);
    list.Pending.resize(had + (list.Failed ? 0 : got));
    list.Ended = !list.Failed && got == 0;
  }
  return false;
}

bool ListedReady(const FileList& list) {
  return list.Failed || list.TooLong || list.Ended ||
         list.Pending.find('\0', list.Searched) != std::string::npos;
}

}  // namespace marrowby
