// The program logic, written once for every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace marrowby {

inline constexpr int kExitReported = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = -1;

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
  std::string File;   // the one argument as typed: the file that is opened
  std::string Shown;  // the same as the report shows it
};

// Reads the command line; args[0] is the program's name. Takes the banner switch out of args.
CommandLine ParseCommandLine(const Platform& system, std::vector<std::string>& args);

// Entry point of the logic: args[0] is the program's name. Returns the exit code.
int Run(Platform system, std::vector<std::string>& args);

// Looks for the switch among args[1] up to, not including, args[end].
bool StripBannerSwitch(std::vector<std::string>& args, std::size_t end = SIZE_MAX);
void PrintBanner(Platform& system, bool suppressed);
std::string FormatBanner(const VersionStrings& strings);
Stream BannerStream(StreamKind stdoutKind);

int ShowUsage(Platform& system, const std::string& programName);
void LowercaseAscii(std::string& text);
// Switches compare ignoring the case of A-Z alone.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

std::string ErrorText(Texts& texts, std::uint32_t code);
// Reports on standard output that an action on a path failed: "Error <action> <path>:", then
// the system's text for the code and an empty line.
void ReportFailure(Platform& system, std::string_view action, const std::string& path,
                   std::uint32_t code);
// What standard error says when standard output refuses a write, with the system's code.
std::string WriteErrorMessage(Texts& texts, std::uint32_t code);
// What standard error says when memory runs out; written without allocating.
inline constexpr std::string_view kOutOfMemoryMessage = "marrowby: out of memory\n";

int ReportFile(Platform& system, const TargetPath& target);
int ListLinksByName(Platform& system, const TargetPath& target, const FileIdentity& identity);
// Walks for the target's names; where a name query printed some already (printed), it goes
// on under them, and neither prints them again nor counts them twice.
int ScanDrive(Platform& system, const TargetPath& target, const FileIdentity& identity,
              const std::vector<std::string>* printed = nullptr);

std::string LinkingHeader(std::uint32_t linkCount);

}  // namespace marrowby
