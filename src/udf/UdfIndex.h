#pragma once

// The searches of one UDF directory's file identifiers, by name and by the sector where
// a file's data begins, through an index of the directories that lookups search, so
// that a section of many entries walks each directory once instead of once per entry.
//
// A directory is known by its File Entry's sector and its information length, and its
// FIDs are walked only as far as a lookup needs: every FID walked so far is held by the
// hash of its comparison name (narrowed to code page 866, Latin letters folded, without
// the version suffix and the one trailing dot, as JolietNameIs compares). The sectors
// where the files' data begin are indexed when a lookup first asks for one, from the
// files' File Entries. Every candidate is checked against the bytes it stands for, so
// that the index answers as the plain scan does.
//
// The index follows the writes: a FID marked deleted or re-pointed, announced by the
// edit before its write, is applied in place; any other write to a directory's sectors
// leaves that directory to the plain scan, and one to the File Entries read for its
// data sectors makes them be read again. Storage is fixed (below): a directory that
// does not fit is left to the plain scan.

#include <cstddef>
#include <cstdint>

#include "UdfInternal.h"
#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

inline constexpr std::size_t UdfIndexEntries = std::size_t{1} << 20;  // 8 bytes each
inline constexpr std::size_t UdfIndexBuckets = std::size_t{1} << 19;  // 4 bytes each
inline constexpr std::size_t UdfIndexDirectories = 1024;
// Bytes of FIDs per hash bucket: about three FIDs of short names.
inline constexpr std::uint64_t UdfBytesPerBucket = 128;

enum class UdfWalk : std::uint8_t { Found, NotFound, Damaged };

// The first FID of the directory, in its order, that is neither deleted nor the
// parent's and whose name is the component by the Joliet tree's rules; on it, fids.
[[nodiscard]] UdfWalk FindUdfName(File& image, const Entry& directory, const char* component,
                                  FidIterator& fids);

// The directories of a path, component by component, each found by FindUdfName from the
// root on: Found with the last component's FID on fids, the directory that holds it in
// parent and its ICB in icb (the root's, with root set, for a path of no component);
// OtherFile when a component is no directory, NotFound when one is not there, Damaged when
// a directory on the way cannot be trusted.
[[nodiscard]] UdfFind WalkUdfDirectories(File& image, const char* path, Entry& parent,
                                         FidIterator& fids, std::uint8_t (&icb)[16], bool& root);

// The FIDs of files (not directories), neither deleted nor the parent's, whose File
// Entry's data begins at `sector`: how many there are, up to 2, and the first of them,
// in the directory's order, on fids. Damaged when the directory cannot be walked to its
// end.
[[nodiscard]] UdfWalk FindUdfData(File& image, const Entry& directory, std::int64_t sector,
                                  FidIterator& fids, int& count);

// ReadEntry for a directory's File Entry, through a few remembered ones: a section's
// paths pass the same directories again and again. Any write to the sector makes it
// be read again.
[[nodiscard]] EntryRead ReadDirectoryEntry(File& image, const std::uint8_t* icb, Entry& entry);

// Announcements of the edits, just before the write that makes the change, and its end.
// The FID (its bytes in fid) gets the deleted bit.
void NoteUdfFidDeleted(const UdfFile& file, const std::uint8_t* fid);
// The FID takes another ICB.
void NoteUdfFidRelinked(File& image, const UdfFile& file, const std::uint8_t* icb);
void EndUdfNotice();

// Empties the index: another image, or another run.
void ForgetUdfIndex();
// Registers the index for the sector layer's change notices.
void ListenForUdfIndex();

}  // namespace varnokt
