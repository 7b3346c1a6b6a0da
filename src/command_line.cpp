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
  out.Write(Stream::Out, "\n");
  return kExitUsage;
}

namespace {

// "--help" and "--version" before any "--" answer alone, without the banner; "--" itself ends
// the switches. Returns whether one answered, with its exit code.
bool AnswerPosixSwitch(Platform& system, const std::vector<std::string>& args,
                       std::size_t plainFrom, int& code) {
  for (std::size_t i = 1; i < plainFrom; ++i) {
    if (args[i] == "--help") {
      ShowUsage(system, args[0]);
      code = kExitReported;
      return true;
    }
    if (args[i] == "--version") {
      const VersionStrings strings = system.Messages.ReadVersionStrings();
      system.Output.Write(Stream::Out, strings.InternalName + " " + strings.FileVersion + "\n");
      code = kExitReported;
      return true;
    }
  }
  return false;
}

}  // namespace

int Run(Platform system, std::vector<std::string>& args) {
  // Arguments from plainFrom on are names, whatever they look like.
  std::size_t plainFrom = args.size();
  if (system.PosixSwitches) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--") {
        plainFrom = i;
        break;
      }
    }
    int code = 0;
    if (AnswerPosixSwitch(system, args, plainFrom, code)) {
      return code;
    }
  }
  const bool endsSwitches = plainFrom < args.size();
  const bool suppressed = StripBannerSwitch(args, plainFrom);
  if (endsSwitches) {
    plainFrom -= suppressed ? 1 : 0;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(plainFrom));
  }
  PrintBanner(system, suppressed);
  const std::string programName = args.empty() ? std::string() : args[0];
  if (args.size() < 2) {
    return ShowUsage(system, programName);
  }
  bool accepted = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i < plainFrom &&
        (EqualIgnoringAsciiCase(args[i], "/?") || EqualIgnoringAsciiCase(args[i], "-?"))) {
      return ShowUsage(system, programName);
    }
    if (accepted) {
      return ShowUsage(system, programName);
    }
    accepted = true;
  }

  // The file is the one the argument names as typed: a case-sensitive directory may hold
  // another in another case. Only what is printed has its A-Z lowered.
  const std::string& argument = args.back();
  std::string shownArgument = argument;
  if (system.Files.IgnoresCase()) {
    LowercaseAscii(shownArgument);
  }
  TargetPath target;
  std::uint32_t error = 0;
  bool resolved = system.Files.FullPath(shownArgument, target.Shown, error);
  if (resolved && shownArgument == argument) {
    target.Opened = target.Shown;
  } else if (resolved) {
    resolved = system.Files.FullPath(argument, target.Opened, error);
  }
  if (!resolved) {
    system.Output.Write(Stream::Out, "Error opening ");
    system.Output.WritePath(Stream::Out, shownArgument);
    system.Output.Write(Stream::Out, ":\n" + ErrorText(system.Messages, error) + "\n\n");
    return kExitFailed;
  }
  RunContext run{system};
  return ReportFile(run, target);
}

}  // namespace marrowby
