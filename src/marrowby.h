// The program logic, written once for every platform.
#pragma once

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
  Platform& System;
  std::string TargetPath;
};

// Walk state of the drive scan.
struct ScanState {
  std::uint32_t RemainingLinks = 0;
  std::uint32_t ScanFileCount = 0;
  std::uint32_t ScanDotCount = 0;
};

enum class ScanResult { Continue, AllFound };

// Entry point of the logic: args[0] is the program's name. Returns the exit code.
int Run(Platform& system, std::vector<std::string>& args);

bool StripBannerSwitch(std::vector<std::string>& args);
void PrintBanner(Platform& system, bool suppressed);
std::string FormatBanner(const VersionStrings& strings);
Stream BannerStream(StreamKind stdoutKind);

int ShowUsage(Platform& system, const std::string& programName);
void LowercaseAscii(std::string& text);
bool EqualPaths(const std::string& a, const std::string& b, bool foldCase);

std::string ErrorText(Platform& system, std::uint32_t code);

std::uint64_t FileIndexFromParts(std::uint32_t high, std::uint32_t low);

int ReportFile(RunContext& run, const std::string& fullPath);
int ListLinksByName(RunContext& run, const std::string& fullPath, const FileIdentity& identity);
int ScanDrive(RunContext& run, const std::string& fullPath, const FileIdentity& identity);
ScanResult ScanForLinks(RunContext& run, const ScanPlan& plan, Listing& directory,
                        const std::string& path, const FileIdentity& target, ScanState& state);

// The root of a Windows full path: "x:" for a drive path, "\\server\share" for a UNC path;
// empty when the path has neither.
std::string VolumeRoot(const std::string& fullPath);

std::string LinkingHeader(std::uint32_t linkCount);

}  // namespace marrowby
