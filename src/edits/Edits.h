#pragma once

// The section handlers, one per section of the definition file. The driver calls them in
// its fixed order; each returns the code that ends the run when it is not Ok.

#include <span>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The sections by their bracketed headers, as the driver and the handlers find them.
namespace Section {
inline constexpr const char* Identification = "[Identification]";
inline constexpr const char* Bootable = "[Bootable]";
inline constexpr const char* Links = "[Links]";
inline constexpr const char* Remove = "[Remove]";
inline constexpr const char* Options = "[Options]";
inline constexpr const char* Replace = "[Replace]";
inline constexpr const char* Add = "[Add]";
inline constexpr const char* Rename = "[Rename]";
}  // namespace Section

// A section with the keys its handler reads, declared once beside the handler; none for
// a body of paths. The warnings on unknown sections and keys read them from here.
struct SectionKeys {
    const char* Header;
    std::span<const char* const> Keys;
};
[[nodiscard]] std::span<const SectionKeys> KnownSections();

// The code of a failed write of an entry's path: the section's own code, with its
// console line, when the write guard refused the write; else `code`.
[[nodiscard]] ResultCode WriteFailed(const char* path, ResultCode code, ResultCode section);

// [Options]: how the run writes. Journal = Yes (also when absent) or No, in any letter
// case, into journaled; any other value is refused with its message and status 11, and
// so is a ClearRemoved that is neither Yes nor No.
[[nodiscard]] ResultCode ReadRunOptions(File& def, Flag& journaled);
// [Options] ClearRemoved = No (also when absent) or Yes, in any letter case, into clear;
// any other value is refused with its message and status 11. With Yes, [Remove] writes
// zeros over the sectors that a removed file leaves, which are then free.
[[nodiscard]] ResultCode ReadClearRemovedOption(File& def, Flag& clear);

// [Identification]: the volume strings and dates of the primary descriptor and, with
// Joliet, of the Joliet descriptor, in the in-memory copies (the label of a bridge's UDF
// volume noted for WriteUdfIdentification); the image is not read. Cannot fail.
[[nodiscard]] ResultCode ApplyIdentification(File& def, File* log);

// [Replace]: each entry "image path = host file" writes the host file's bytes over the
// file's data, in its own sectors, and gives every record of that data the new length
// (and the UDF File Entry of a bridge). A relative host path is taken from the folder of
// the definition file at defPath; the host file may not be the image at imagePath.
[[nodiscard]] ResultCode ApplyReplacements(File& image, File& def, File* log, const char* defPath,
                                           const char* imagePath);

// [Bootable]: a boot catalog for boot images already in the image, written over the
// first sector of the catalog file, and the boot record in the in-memory set.
[[nodiscard]] ResultCode BuildBootCatalog(File& image, File& def, File* log);

// [Links]: each entry "name = file" points name's directory record at file's data, in
// both trees.
[[nodiscard]] ResultCode ApplyLinks(File& image, File& def, File* log);

// [Remove]: each entry is a path whose directory record is deleted from its directory
// sector, in both trees. A path that ends with a separator names a directory, which goes
// with everything below it, from every tree and from the path tables. With ClearRemoved =
// Yes the sectors of its data that nothing names any more are zero-filled and free (the
// space map built for it).
[[nodiscard]] ResultCode ApplyRemovals(File& image, File& def, File* log);

// [Add]: each entry "image path = host file" puts the host file's bytes into the first
// run of free sectors that holds them and a record of the new file into its directory in
// every tree that holds the directory (ISO 9660 with Rock Ridge, Joliet), in the order the
// trees sort their names; a directory without room for the record moves to free sectors
// one sector larger. The host path is taken as [Replace] takes it.
[[nodiscard]] ResultCode ApplyAdditions(File& image, File& def, File* log, const char* defPath,
                                        const char* imagePath);

// [Rename]: each entry "image path = new name" gives the file or directory the new name
// in every tree that holds it (ISO 9660 a name derived from it, with Rock Ridge NM the
// name as written; Joliet and a bridge's UDF tree the name as written), its records moved
// to their sorted place; a directory's path table entries follow. Every check of an
// entry comes before its first write.
[[nodiscard]] ResultCode ApplyRenames(File& image, File& def, File* log);

// [Options] Checksums = Yes (also when absent) or No, in any letter case, into update;
// any other value is refused with its message and status 11.
[[nodiscard]] ResultCode ReadChecksumOption(File& def, Flag& update);

// The checksums the image carries of itself (an implanted MD5, xorriso's MD5 tags, digest
// lists): each one that held before the run is made to hold over the image as the run
// leaves it, in one read of the whole image. Begin, before the run's sections, looks at
// the image (and, with Journal = No, reads it whole while it is as it was); Update, after
// them and before the commit, makes the sums true. Both do nothing when update is No or
// the image carries none. UpdateFailed when a sector cannot be read or written.
[[nodiscard]] ResultCode BeginImageChecksums(File& image, File* log, Flag update, Flag journaled);
[[nodiscard]] ResultCode UpdateImageChecksums(File& image, File* log);
// The header dump's lines on which checksums the image carries (a few sector reads).
void ReportImageChecksums(File& image, File& log);

}  // namespace varnokt
