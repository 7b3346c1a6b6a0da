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

// What one run knows beyond its arguments.
struct RunContext {
  Platform System;
};

// Walk state of the drive scan.
struct ScanState {
  FileIdentity Target;
  std::uint32_t RemainingLinks = 0;
  std::uint32_t ScanFileCount = 0;
  std::uint32_t ScanDotCount = 0;
};

enum class ScanResult { Continue, AllFound };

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
// What standard error says when standard output refuses a write, with the system's code.
std::string WriteErrorMessage(Texts& texts, std::uint32_t code);
// What standard error says when memory runs out; written without allocating.
inline constexpr std::string_view kOutOfMemoryMessage = "marrowby: out of memory\n";

int ReportFile(RunContext& run, const TargetPath& target);
int ListLinksByName(RunContext& run, const TargetPath& target, const FileIdentity& identity);
int ScanDrive(RunContext& run, const TargetPath& target, const FileIdentity& identity);
// Walks the whole tree below the walk's root.
ScanResult ScanForLinks(RunContext& run, Walk& walk, ScanState& state);

std::string LinkingHeader(std::uint32_t linkCount);

}  // namespace marrowby
