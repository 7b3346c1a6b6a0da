// The program logic, written once for every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace marrowby {

inline constexpr int kExitReported = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = -1;
// Null-separated output only: a list that may miss names of its file.
inline constexpr int kExitIncomplete = 2;

// What the command line asks for.
enum class Request {
  Report,   // a report on File
  Usage,    // the usage text, for a command line that asks for it or is wrong
  Help,     // the usage text as an answer ("--help")
  Version,  // the program's name and version ("--version")
};

struct CommandLine {
  Request What = Request::Usage;
  bool BannerSuppressed = false;
  std::vector<std::string> Files;  // the files as typed: what is opened
  bool All = false;                // every file with other names under Under
  std::string Under;
  bool FromList = false;  // the files are read from List, each ended by a NUL
  std::string List;
  bool NullSeparated = false;  // each name ended by a NUL, and nothing else on standard output
};

// Reads the command line; args[0] is the program's name. Takes the banner switch out of args.
CommandLine ParseCommandLine(const Platform& system, std::vector<std::string>& args);

// Entry point of the logic: args[0] is the program's name. Returns the exit code.
int Run(Platform system, std::vector<std::string>& args);

// Looks for the switch among args[1] up to, not including, args[end].
bool StripBannerSwitch(std::vector<std::string>& args, std::size_t end = SIZE_MAX);
// Standard output may be kept for names alone: the banner then goes to standard error.
void PrintBanner(Platform& system, bool suppressed, bool stdoutForNamesOnly = false);
std::string FormatBanner(const VersionStrings& strings);
Stream BannerStream(StreamKind stdoutKind);

int ShowUsage(Platform& system, const std::string& programName);
void LowercaseAscii(std::string& text);
// Switches compare ignoring the case of A-Z alone.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

std::string ErrorText(Texts& texts, std::uint32_t code);
// What standard error says when standard output refuses a write, with the system's code.
std::string WriteErrorMessage(Texts& texts, std::uint32_t code);
// What standard error says when memory runs out; written without allocating.
inline constexpr std::string_view kOutOfMemoryMessage = "marrowby: out of memory\n";

// The argument as typed resolved to the target's two spellings; false with the system's code.
bool ResolveTarget(Platform& system, const std::string& typed, TargetPath& target,
                   std::uint32_t& error);
// The argument as a report shows it.
std::string ShownArgument(const Platform& system, const std::string& typed);

// Reads the target's identity as every report does; where the typed spelling opens nothing, the
// printed one is tried, and is then the target's opened path.
IdentityOutcome OpenTarget(Platform& system, TargetPath& target, FileIdentity& identity,
                           std::uint32_t& error);
std::string LinkingHeader(std::uint32_t linkCount);
std::string SummaryLines(const FileIdentity& identity);

// What the reports of several files may hold before the walks they wait for run: past it, the
// walks run for the files taken so far, and the next files get walks of their own.
inline constexpr std::size_t kHeldForWalks = 64 * 1024 * 1024;

// How reports share standard output when there are several, or when they are null-separated.
struct ReportOptions {
  bool NullSeparated = false;
  std::size_t HeldForWalks = kHeldForWalks;
};
// Reports on one file alone: a list of one, each piece printed as soon as it comes.
int ReportFile(Platform& system, const std::string& typed);
// Gives the next file as typed; false once there is none.
using NextFile = std::function<bool(std::string& typed)>;
// Whether the next file can be taken without waiting for more of a list to be read.
using FileReady = std::function<bool()>;
// Reports on each file in order, taking the next only once the one before is placed, the files
// that need a walk sharing one of each volume (of those taken while what they hold fits).
// Files that can be taken without waiting are taken ahead, and the platform told of them at once.
int ReportFiles(Platform& system, const NextFile& next, const ReportOptions& options,
                const FileReady& ready = nullptr);
int ReportFiles(Platform& system, const std::vector<std::string>& files,
                const ReportOptions& options);

// The longest name a list of files may hold: a list with a longer one is no list of names.
inline constexpr std::size_t kLongestListedName = 1024 * 1024;

// A list of files as it is read, each name ended by a NUL, the last one perhaps without.
struct FileList {
  std::unique_ptr<ListReader> Reader;
  std::string Pending;  // read and not yet given: from Start on
  std::size_t Start = 0;
  std::size_t Searched = 0;  // how far Pending holds no NUL from Start on
  bool Ended = false;
  bool Failed = false;  // a read failed, with the system's code
  std::uint32_t Error = 0;
  bool TooLong = false;  // a name longer than kLongestListedName
  // Runs before a read that would wait, so that what was printed meanwhile is not held back.
  std::function<void()> BeforeWaiting;
};
// Gives the list's next name; false at its end, or where it stops short (Failed, TooLong).
bool NextListed(FileList& list, std::string& name);
// Whether the list's next name, or its end, is read already: taking it reads nothing.
bool ListedReady(const FileList& list);
// Reports on every file under the directory that has other names, from one walk.
int ReportAllLinked(Platform& system, const std::string& directory, const ReportOptions& options);

// --- the walk, shared by every file it looks for (scan.cpp)

// One file a walk looks for.
struct WalkTarget {
  FileIdentity Identity;
  // Names already known, never printed again: the target's own (none where the path given is
  // none of its names). Compared exactly where KnownExact, otherwise with SameName.
  std::vector<std::string> KnownNames;
  bool KnownExact = false;
  // Names still to be found; may start below the link count where some are known already.
  std::uint32_t RemainingLinks = 0;
  // The names that counted against it: a name query's, then the walk's, as they were found.
  std::vector<std::string> Counted;
};

// The one progress line of a run: a dot per thousand files examined.
struct Progress {
  bool Shown = true;
  std::uint32_t ScanFileCount = 0;
  std::uint32_t ScanDotCount = 0;
  bool LineOpen = false;  // the progress text ends the last line written
};
void ProgressStep(Console& out, Progress& progress);
// Where reports are written between the progress line's steps: it is taken away first.
void ClearProgress(Console& out, Progress& progress);
// Writes the progress line again after reports.
void RestoreProgress(Console& out, Progress& progress);

// What a walk does with a name: for a target (by its place in Targets), or, where the search
// takes every linked file, for any file of more than one name. Each says whether the walk may
// end now: every file it looks for is complete.
struct WalkSearch {
  std::vector<WalkTarget*> Targets;
  std::function<bool(std::size_t target, const std::string& name, const FileIdentity& found)>
      Matched;
  bool EveryLinkedFile = false;
  std::function<bool(const FileIdentity& identity, const std::string& name)> Linked;
  // Told of each directory the walk could not read, by its name as the walk composes it.
  std::function<void(std::string_view directory)> Unread;
};

// Lowers a count of names still to be found for one name found, whose identity the walk read;
// true when none remain.
bool CountMatch(std::uint32_t& remainingLinks, const FileIdentity& found);
// Counts a name the walk found for the target; true when none remain once the names counted
// before it are looked at again: one that no longer leads to the file, or one counted twice,
// is taken off, and the target is looked for on.
bool CountName(Walk& walk, WalkTarget& target, const std::string& name, const FileIdentity& found);
// Adds the names a name query printed to what the target knows, and lowers its count by them.
void KnowPrinted(WalkTarget& looked, const std::vector<std::string>& printed);
// Walks the whole tree below the walk's root for the search; true when it ended early because
// every file it looks for was complete.
bool ScanVolume(Platform& system, Walk& walk, WalkSearch& search, Progress& progress);

}  // namespace marrowby
