// Windows path text, host-neutral: the Win32 layer uses it and the native tests check it.
// Paths are WTF-8; lengths that Win32 limits are counted in UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowby {

// The root of a full path: "x:" for a drive path, "\\server\share" for a UNC path; empty when
// the path has neither.
std::string VolumeRoot(std::string_view fullPath);
// The last component: what follows the last backslash, or the whole path.
std::string_view LeafOf(std::string_view path);
// The "\\?\" form of a drive or UNC path ("\\?\UNC\server\share\..."); other forms unchanged.
std::string VerbatimForm(std::string_view path);
// A path in the "\\?\" form of a drive or UNC path, as the plain path it names.
std::string WithoutVerbatimPrefix(std::string_view path);
// A path with the dots and spaces that end each of its components dropped: how some systems
// spell back a name they were given with them.
std::string WithoutTrailingDotsAndSpaces(std::string_view path);
// The final path with each component that the listed path (the same file, each component as
// its directory lists it) spells with dots or spaces at its end restored from it, where the
// two agree from the file up to that component: some systems spell a name back without them.
std::string WithTrimmedEndsRestored(std::string_view final, std::string_view listed);
// The name the system gives an entry's open handle, from the name it gives the entry's directory
// (from the root of the volume it places it on, which may begin below the walk's root) and the
// entry's path after the walk's root. Some systems spell a name back without the dots and spaces
// that end it; the directory's own name, which may be nothing else, is taken from the path.
std::string EntryHandleName(std::string_view directoryName, std::string_view relative);
// The file index of BY_HANDLE_FILE_INFORMATION's parts: 48 bits, the top 16 cleared.
std::uint64_t FileIndexFromParts(std::uint32_t high, std::uint32_t low);

}  // namespace marrowby
