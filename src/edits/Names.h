#pragma once

// What [Add] and [Rename] share: the names the edits give records of the trees (ISO 9660
// identifiers derived from a name as written, and Joliet ones), and where a directory
// that must move goes.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "space/Space.h"

namespace varnokt {

// Joliet names hold at most 64 UCS-2 characters.
inline constexpr std::size_t MaxJolietUnits = 64;
// A longer ISO 9660 name: name, '.' and extension together.
inline constexpr std::size_t MaxLongName = 30;
// A longer ISO 9660 directory name.
inline constexpr std::size_t MaxLongDirectoryName = 31;
// The suffixes tried to make a derived name unique, at most.
inline constexpr unsigned MaxSuffix = 99999;

// The ISO 9660 identifier for a file's name (code page 866): upper-case, d-characters, cut
// to 8.3 (short) or 30 in all, the suffix "~N" in place of the end of the name part when
// suffix is not 0, ";1" when versioned. Returns its length.
[[nodiscard]] std::size_t DeriveIsoName(const char* name, bool shortNames, bool versioned,
                                        unsigned suffix, std::uint8_t (&out)[40]);
// The same for a directory's name: no extension and no version, 8 characters (short) or
// 31, a '.' as any other character that is none of the d-characters.
[[nodiscard]] std::size_t DeriveIsoDirectoryName(const char* name, std::size_t length,
                                                 bool shortNames, unsigned suffix,
                                                 std::uint8_t (&out)[40]);

// The name (UTF-8) as UCS-2 big-endian; characters beyond the first plane as their
// surrogate pairs. Returns the UCS-2 units, which may be more than fit (the caller
// refuses those); invalid is set when the name holds * / : ? \ or ;.
[[nodiscard]] std::size_t ToJoliet(const char* name, std::uint8_t (&out)[2 * (MaxJolietUnits + 2)],
                                   bool& invalid);

// The sectors of a directory's data length, at least one.
[[nodiscard]] inline std::int64_t DirectorySectors(const DirectoryRecord& directory) {
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(SectorsFor(directory.DataLength())));
}
// A directory that must move to free sectors: a run of count of them in front of what its
// records name and behind the directory that holds it (see FirstNamedBehind), where readers
// that read the image in one pass still find what lies below it; else the first run that
// holds it, and ordered is false. False when no free run holds it.
[[nodiscard]] bool FindDirectoryRun(File& image, const TreeDirectory& directory, DirectoryTree tree,
                                    std::int64_t count, FreeRun& run, bool& ordered);
// The end of [Add] and [Rename], which run after the descriptor set's write-back: the set
// written again when an entry changed it (a root that moved, path tables that moved or
// changed their size, a volume that grew), unless a write failed; then the section's code,
// its log's blank line when it is Ok.
[[nodiscard]] ResultCode EndTreeSection(File& image, File* log, bool descriptors, ResultCode code);
// The log line of a moved directory, and its warning when it could not keep that order.
void LogDirectoryMoved(File* log, const char* name, std::uint32_t from, const FreeRun& run,
                       bool ordered);

}  // namespace varnokt
