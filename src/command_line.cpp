#include <algorithm>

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
    // Only A-Z is folded, so bytes outside ASCII must match exactly, whatever the locale.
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
  if (!system.PosixSwitches) {
    out.Write(Stream::Out, " [-nobanner] <file>\n");
    out.Write(Stream::Out,
              "-nobanner    Do not display the startup banner and copyright message.\n\n");
    return kExitUsage;
  }
  out.Write(Stream::Out, " [-nobanner] [-0] <file>...\n       ");
  out.WritePath(Stream::Out, programName);
  out.Write(Stream::Out, " [-nobanner] [-0] --all DIR\n       ");
  out.WritePath(Stream::Out, programName);
  out.Write(Stream::Out,
            " [-nobanner] [-0] --files0-from=F\n"
            "-nobanner    Do not display the startup banner and copyright message.\n"
            "-0, --null   End every name with a NUL and write nothing else to standard "
            "output.\n"
            "--all DIR    Report on every file under DIR that has other names.\n"
            "--files0-from=F\n"
            "             Read the files from F, each ended by a NUL; - reads standard "
            "input.\n"
            "--help       Display this usage text and exit.\n"
            "--version    Display the program's name and version and exit.\n"
            "--           Take every argument after it as a file name.\n"
            "\n");
  return kExitUsage;
}

namespace {

// A switch that takes a value, as "--name VALUE" or "--name=VALUE"; false where args[i] is
// not it. A missing value leaves ok false.
bool TakeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
               std::string& value, bool& ok) {
  const std::string& arg = args[i];
  if (arg == name) {
    ok = i + 1 < args.size();
    if (ok) {
      // Stepping i here makes the caller's loop pass over the value, so it is not read again as a
      // switch or a file.
      value = args[++i];
    }
    return true;
  }
  // The strict length test keeps the index of the '=' in range. "--all=" gives an empty value with
  // ok true, while "--allow" is no match and ends up among the file names.
  if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
      arg[name.size()] == '=') {
    value = arg.substr(name.size() + 1);
    ok = true;
    return true;
  }
  return false;
}

bool AsksForUsage(std::string_view arg) {
  return EqualIgnoringAsciiCase(arg, "/?") || EqualIgnoringAsciiCase(arg, "-?");
}

}  // namespace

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
  std::size_t directories = 0;
  std::size_t lists = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i >= plainFrom) {
      line.Files.push_back(arg);
      continue;
    }
    if (AsksForUsage(arg)) {
      return line;
    }
    const std::size_t at = i;
    bool ok = true;
    if (system.PosixSwitches) {
      if (arg == "-0" || arg == "--null") {
        line.NullSeparated = true;
      } else if (TakeValue(args, i, "--all", line.Under, ok)) {
        ++directories;
      } else if (TakeValue(args, i, "--files0-from", line.List, ok)) {
        ++lists;
      } else {
        line.Files.push_back(arg);
      }
    } else if (EqualIgnoringAsciiCase(arg, "-all") || EqualIgnoringAsciiCase(arg, "/all")) {
      // The program's own switches ignore case, and take their value as the next argument.
      ok = i + 1 < args.size();
      if (ok) {
        line.Under = args[++i];
        ++directories;
      }
    } else {
      line.Files.push_back(arg);
    }
    // A switch's value taken from the next argument is still an argument: "/?" there asks for
    // the usage too. After "--" it is a name.
    if (!ok || (i != at && i < plainFrom && AsksForUsage(args[i]))) {
      return line;
    }
  }
  // One source of files: the arguments, one directory, or one list.
  const std::size_t sources = (line.Files.empty() ? 0 : 1) + directories + lists;
  if (sources != 1 || directories > 1 || lists > 1) {
    line.Files.clear();
    return line;
  }
  line.All = directories == 1;
  line.FromList = lists == 1;
  line.What = Request::Report;
  return line;
}

std::string ShownArgument(const Platform& system, const std::string& typed) {
  std::string shown = typed;
  if (system.Files.IgnoresCase()) {
    LowercaseAscii(shown);
  }
  return shown;
}

// Shown gets the full path of the lowered argument, Opened that of the argument as typed. Where
// lowering changes nothing, one lookup serves both. On false, target may be only partly filled.
bool ResolveTarget(Platform& system, const std::string& typed, TargetPath& target,
                   std::uint32_t& error) {
  // The file is the one the argument names as typed: a case-sensitive directory may hold
  // another in another case. Only what is printed has its A-Z lowered.
  const std::string shown = ShownArgument(system, typed);
  bool resolved = system.Files.FullPath(shown, target.Shown, error);
  if (resolved && shown == typed) {
    target.Opened = target.Shown;
  } else if (resolved) {
    resolved = system.Files.FullPath(typed, target.Opened, error);
  }
  return resolved;
}

namespace {

void CannotReadList(Platform& system, const std::string& path, const std::string& why) {
  system.Output.Write(Stream::Err, "marrowby: cannot read ");
  system.Output.WritePath(Stream::Err, path);
  system.Output.Write(Stream::Err, ": " + why + "\n");
}

// The files of the list as they are read; a list that stops short ends the run after the
// reports on the names before.
int ReportListed(Platform& system, const std::string& path, const ReportOptions& options) {
  FileList list;
  std::uint32_t error = 0;
  list.Reader = system.Files.OpenList(path, error);
  if (list.Reader == nullptr) {
    CannotReadList(system, path, ErrorText(system.Messages, error));
    return kExitFailed;
  }
  // The reports on the names given so far reach their reader while the list's writer is slow.
  list.BeforeWaiting = [&system] { system.Output.Flush(Stream::Out); };
  const int code = ReportFiles(
      system, [&list](std::string& typed) { return NextListed(list, typed); }, options,
      [&list] { return ListedReady(list); });
  if (list.Failed) {
    CannotReadList(system, path, ErrorText(system.Messages, list.Error));
  } else if (list.TooLong) {
    CannotReadList(system, path,
                   "a name longer than " + std::to_string(kLongestListedName) + " bytes");
  } else {
    return code;
  }
  return std::max(code, kExitFailed);
}

}  // namespace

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
  ReportOptions options;
  options.NullSeparated = line.NullSeparated;
  PrintBanner(system, line.BannerSuppressed, line.NullSeparated);
  if (line.All) {
    return ReportAllLinked(system, line.Under, options);
  }
  if (line.FromList) {
    return ReportListed(system, line.List, options);
  }
  if (line.Files.size() > 1 || line.NullSeparated) {
    return ReportFiles(system, line.Files, options);
  }
  return ReportFile(system, line.Files.front());
}

}  // namespace marrowby
