#pragma once

// What the sections that write a host file's bytes into the image share: [Replace] over
// a file's own sectors (or free ones it moves to), [Add] into free sectors. The host file
// is opened without waiting, must be a regular file, and must end exactly at the size the
// system gives for it.

#include <cstddef>
#include <cstdint>

#include "core/Core.h"
#include "platform/Platform.h"

namespace varnokt {

// The host file is read in pieces of this size, the image written a sector at a time.
inline constexpr std::size_t PieceSectors = 512;
inline constexpr std::size_t PieceSize = PieceSectors * SectorSize;
// A host path with the folder of the definition file in front of it.
inline constexpr std::size_t HostPathSize = 4096;
// The most bytes a record's data length can give a file.
inline constexpr std::uint64_t MaxLength = 0xFFFFFFFF;

// The run's one piece of the host file: static, as the program takes nothing from the heap.
extern std::uint8_t HostPiece[PieceSize];

// What an entry has found out before its first write.
struct Replacement {
    // The section that reads the host file: its verb in the messages, its status.
    const char* Verb = "replace";
    ResultCode Section = ResultCode::ReplaceSection;
    const char* Path = nullptr;
    const char* HostPath = nullptr;
    File* Host = nullptr;                    // none: the content is in memory, all of it at Source
    const std::uint8_t* Source = HostPiece;  // the first piece of the content
    std::uint32_t Extent = 0;                // where the record's extent begins
    std::int64_t FirstSector = 0;  // of the file's data, behind an extended attribute record
    std::uint32_t OldLength = 0;
    std::uint64_t Room = 0;  // the most bytes the new content may have: the old sectors'
    // The new content's length: the host file's size, or, for a file whose size the
    // system does not give, what it held, once it is known (Streamed: at its end).
    std::uint32_t NewLength = 0;
    bool Streamed = false;        // no size given and more than a piece: read to its end
    std::size_t FirstPiece = 0;   // bytes of the host file already in HostPiece
    std::uint64_t Read = 0;       // bytes of the host file read, for a refusal's message
    std::int64_t NextSector = 0;  // behind the last sector written of the new content
    // The content may go to free sectors when it does not fit into the file's own.
    bool MayMove = false;
    bool Move = false;          // it goes there: FirstSector is the free run's first
    std::int64_t OldFirst = 0;  // the file's own first sector, of a file that moves
};

// How the content's write ended: a host file that does not end where it should is
// found out only while its sectors are written.
enum class Content : std::uint8_t {
    Written,
    WriteFailed,
    ReadFailed,
    EndsEarly,
    HoldsMore,
    TooBig
};

// The sectors of the file from the first: the host file's bytes, the rest of the last
// written sector zeros, then zeros in every sector the file no longer needs. A file
// whose size the system gives must end exactly there: the byte behind it is asked for.
[[nodiscard]] Content WriteContent(File& image, Replacement& r);
// A host file that does not end at its size, or one that does not fit, found out while
// its content was written: a journaled run takes back what the entry planned, so that
// the entry writes nothing; without a journal the sectors written stay in the image.
[[nodiscard]] ResultCode RefuseContent(File& image, File* log, const Replacement& r,
                                       Content content);
// The content's length, past what the entry can hold.
void PrintTooBig(const Replacement& r, std::uint64_t size);
// The host file opened, and as much of it read as can be before the first write: all
// of it when it fits into a piece. A file whose size the system gives is checked to end
// there (its last byte there, none behind it); one whose size it does not give (the
// files of /proc and /sys) is read into the piece up to one byte more than the room.
[[nodiscard]] ResultCode OpenHost(File* log, Replacement& r);

}  // namespace varnokt
