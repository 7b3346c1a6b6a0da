/*
 * Takes the banner switch out of the arguments, then builds the banner from the version strings
 * and writes it to the stream chosen for it.
 */
#include "marrowby.h"

namespace marrowby {

// Skips the program name and removes only the first match before end. Indexes past it then drop by
// one, which ParseCommandLine allows for.
bool StripBannerSwitch(std::vector<std::string>& args, std::size_t end) {
  for (std::size_t i = 1; i < args.size() && i < end; ++i) {
    if (EqualIgnoringAsciiCase(args[i], "/nobanner") ||
        EqualIgnoringAsciiCase(args[i], "-nobanner")) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

std::string FormatBanner(const VersionStrings& strings) {
  return "\n" + strings.InternalName + " v" + strings.FileVersion + " - " +
         strings.FileDescription + "\n" + strings.LegalCopyright + "\n" + strings.CompanyName +
         "\n\n";
}

Stream BannerStream(StreamKind stdoutKind) {
  // A pipe is usually read by a program that wants all the text in one stream.
  return stdoutKind == StreamKind::Pipe ? Stream::Out : Stream::Err;
}

void PrintBanner(Platform& system, bool suppressed, bool stdoutForNamesOnly) {
  if (suppressed) {
    return;
  }
  const VersionStrings strings = system.Messages.ReadVersionStrings();
  // Where standard output may hold names only, the banner goes to standard error even for a pipe.
  const Stream stream = stdoutForNamesOnly ? Stream::Err : BannerStream(system.Output.StdoutKind());
  system.Output.Write(stream, FormatBanner(strings));
  system.Output.Flush(stream);
}

}  // namespace marrowby
