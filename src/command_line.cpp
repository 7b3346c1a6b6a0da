#include "marrowby.h"

namespace marrowby {

void LowercaseAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) {
      return false;
    }
  }
  return true;
}

int ShowUsage(Platform& system, const std::string& programName) {
  Console& out = system.Output;
  out.Write(Stream::Out, "usage: ");
  out.WritePath(Stream::Out, programName);
  out.Write(Stream::Out, " [-nobanner] <file>\n");
  out.Write(Stream::Out, "-nobanner    Do not display the startup banner and copyright message.\n");
  if (system.PosixSwitches) {
    out.Write(Stream::Out, "--help       Display this usage text and exit.\n");
    out.Write(Stream::Out, "--version    Display the program's name and version and exit.\n");
    out.Write(Stream::Out, "--           Take every argument after it as a file name.\n");
  }
  out.Write(Stream::Out, "\n");
  return kExitUsage;
}

CommandLine ParseCommandLine(const Platform& system, std::vector<std::string>& args) {
  CommandLine line;
  // Arguments from plainFrom on are names, whatever they look like.
  std::size_t plainFrom = args.size();
  if (system.PosixSwitches) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") {
        plainFrom = i;
        break;
      }
    }
    // "--help" and "--version" before any "--" answer alone, without the banner.
    for (std::size_t i = 1; i < plainFrom; ++i) {
      if (args[i] == "--help" || args[i] == "--version") {
        line.What = args[i] == "--help" ? Request::Help : Request::Version;
        return line;
      }
    }
  }
  const bool endsSwitches = plainFrom < args.size();
  line.BannerSuppressed = StripBannerSwitch(args, plainFrom);
  if (endsSwitches) {
    plainFrom -= line.BannerSuppressed ? 1 : 0;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(plainFrom));
  }
  if (args.size() < 2) {
    return line;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const bool help = i < plainFrom && (EqualIgnoringAsciiCase(args[i], "/?") ||
                                        EqualIgnoringAsciiCase(args[i], "-?"));
    // Only one argument is taken.
    if (help || i > 1) {
      return line;
    }
  }
  line.What = Request::Report;
  line.File = args.back();
  line.Shown = line.File;
  if (system.Files.IgnoresCase()) {
    LowercaseAscii(line.Shown);
  }
  return line;
}

int Run(Platform system, std::vector<std::string>& args) {
  const CommandLine line = ParseCommandLine(system, args);
  const std::string programName = args.empty() ? std::string() : args[0];
  switch (line.What) {
    case Request::Help:
      ShowUsage(system, programName);
      return kExitReported;
    case Request::Version: {
      const VersionStrings strings = system.Messages.ReadVersionStrings();
      system.Output.Write(Stream::Out, strings.InternalName + " " + strings.FileVersion + "\n");
      return kExitReported;
    }
    case Request::Usage:
      PrintBanner(system, line.BannerSuppressed);
      return ShowUsage(system, programName);
    case Request::Report:
      break;
  }
  PrintBanner(system, line.BannerSuppressed);
  // The file is the one the argument names as typed: a case-sensitive directory may hold
  // another in another case. Only what is printed has its A-Z lowered.
  TargetPath target;
  std::uint32_t error = 0;
  bool resolved = system.Files.FullPath(line.Shown, target.Shown, error);
  if (resolved && line.Shown == line.File) {
    target.Opened = target.Shown;
  } else if (resolved) {
    resolved = system.Files.FullPath(line.File, target.Opened, error);
  }
  if (!resolved) {
    ReportFailure(system, "opening", line.Shown, error);
    return kExitFailed;
  }
  return ReportFile(system, target);
}

}  // namespace marrowby
