#include "HostContent.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>

#include "sectors/Sectors.h"

namespace varnokt {

std::uint8_t HostPiece[PieceSize];

namespace {

// A host file that does not end at the size the system gives for it.
void WarnNotAtSize(File* log, const Replacement& r, bool endsEarly) {
    if (endsEarly) {
        Warn(log, "*** Warning: Host file %s for %s ends before its size of %" PRIu32 " bytes\n\n",
             r.HostPath, r.Path, r.NewLength);
    } else {
        Warn(log,
             "*** Warning: Host file %s for %s holds more than its size of %" PRIu32 " bytes\n\n",
             r.HostPath, r.Path, r.NewLength);
    }
}

ResultCode CantRead(const Replacement& r) {
    Print("Error: Can't %s file %s: can't read host file %s\n", r.Verb, r.Path, r.HostPath);
    return r.Section;
}

}  // namespace

Content WriteContent(File& image, Replacement& r) {
    std::uint64_t done = 0;  // bytes of the host file written
    std::size_t inPiece = r.FirstPiece;
    r.NextSector = r.FirstSector;
    SectorBuffer buffer{};
    for (;;) {
        for (std::size_t at = 0; at < inPiece; at += SectorSize) {
            const std::size_t count = std::min(SectorSize, inPiece - at);
            // A whole sector straight from the piece; the last one padded with zeros.
            std::int64_t position = 0;
            if (count == SectorSize && SectorPosition(r.NextSector, 0, position)) {
                if (!IsSet(WriteImageBytes(image, position, r.Source + at, SectorSize)))
                    return Content::WriteFailed;
                ++r.NextSector;
                continue;
            }
            std::copy_n(r.Source + at, count, buffer.begin());
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(count), buffer.end(),
                      std::uint8_t{0});
            if (!IsSet(WriteSector(image, buffer, r.NextSector))) return Content::WriteFailed;
            ++r.NextSector;
        }
        done += inPiece;
        // A short HostPiece is the end of a file read to its end.
        if (r.Streamed ? inPiece < PieceSize : done == r.NewLength) break;
        // Streamed, one byte more than the room is asked for, to see that it does not fit.
        const std::uint64_t left = r.Streamed ? r.Room + 1 - done : r.NewLength - done;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, PieceSize));
        inPiece = ReadBlock(*r.Host, HostPiece, want);
        r.Read = done + inPiece;
        if (ReadFailed(*r.Host)) return Content::ReadFailed;
        if (!r.Streamed && inPiece != want) return Content::EndsEarly;
        if (r.Streamed && r.Read > r.Room) return Content::TooBig;
    }
    if (r.Streamed) {
        r.NewLength = static_cast<std::uint32_t>(done);
    } else if (r.Host == nullptr) {
        // Content from memory ends where its length says.
    } else if (std::uint8_t past = 0; ReadBlock(*r.Host, &past, 1) != 0) {
        return Content::HoldsMore;
    } else if (ReadFailed(*r.Host)) {
        return Content::ReadFailed;
    }
    buffer.fill(0);
    for (std::uint64_t k = SectorsFor(r.NewLength); k < SectorsFor(r.OldLength); ++k) {
        if (!IsSet(WriteSector(image, buffer, r.NextSector++))) return Content::WriteFailed;
    }
    return Content::Written;
}

void PrintTooBig(const Replacement& r, std::uint64_t size) {
    if (!r.MayMove && r.Room == MaxLength) {
        // A new file has no sectors of its own: only a record's data length bounds it.
        Print("Error: Can't add file %s: its %" PRIu64 " bytes are more than one extent holds\n",
              r.Path, size);
        return;
    }
    Print("Error: Can't replace file %s: the new content of %" PRIu64
          " bytes does not fit into the room of %" PRIu64 " bytes (the file has %" PRIu32
          " bytes)\n",
          r.Path, size, SectorsFor(r.OldLength) * SectorSize, r.OldLength);
}

// A host file that does not end at its size, or one that does not fit, found out while
// its content was written: a journaled run takes back what the entry planned, so that
// the entry writes nothing; without a journal the sectors written stay in the image.
ResultCode RefuseContent(File& image, File* log, const Replacement& r, Content content) {
    if (content == Content::TooBig) {
        PrintTooBig(r, r.Read);
    } else if (content == Content::ReadFailed) {
        Print("Error: Can't read host file %s\n", r.HostPath);
    } else {
        WarnNotAtSize(log, r, content == Content::EndsEarly);
    }
    if (IsSet(UnplanSectors(image, r.FirstSector, r.NextSector - r.FirstSector))) return r.Section;
    return ResultCode::UpdateFailed;
}

// The host file opened, and as much of it read as can be before the first write: all
// of it when it fits into a piece. A file whose size the system gives is checked to end
// there (its last byte there, none behind it); one whose size it does not give (the
// files of /proc and /sys) is read into the piece up to one byte more than the room.
ResultCode OpenHost(File* log, Replacement& r) {
    FileKind kind = FileKind::None;
    std::int64_t size = 0;
    if (!OpenHostFile(*r.Host, r.HostPath, kind, size)) {
        // A FIFO would wait for a writer, a device may never end.
        if (kind != FileKind::None) {
            Warn(log, "*** Warning: Host file %s for %s is %s, not a regular file: not read\n\n",
                 r.HostPath, r.Path, FileKindName(kind));
            return r.Section;
        }
        return CantRead(r);
    }
    if (size > 0) {
        const auto given = static_cast<std::uint64_t>(size);
        r.Move = given > r.Room && r.MayMove && given <= MaxLength;
        if (given > r.Room && !r.Move) {
            PrintTooBig(r, given);
            return r.Section;
        }
        r.NewLength = static_cast<std::uint32_t>(given);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(given, PieceSize));
        r.FirstPiece = ReadBlock(*r.Host, HostPiece, want);
        std::uint8_t tail[2] = {};
        std::size_t last = 0;  // bytes from the last one of the size on
        if (ReadFailed(*r.Host)) return CantRead(r);
        if (r.FirstPiece != want) {
            last = 0;
        } else if (given > PieceSize) {
            last = SeekFile(*r.Host, size - 1) ? ReadBlock(*r.Host, tail, 2) : 0;
            if (!SeekFile(*r.Host, static_cast<std::int64_t>(PieceSize))) last = 0;
        } else {
            last = 1 + ReadBlock(*r.Host, tail, 1);
        }
        if (ReadFailed(*r.Host)) return CantRead(r);
        if (last != 1) {
            WarnNotAtSize(log, r, last == 0);
            return r.Section;
        }
        return ResultCode::Ok;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(r.Room + 1, PieceSize));
    r.FirstPiece = ReadBlock(*r.Host, HostPiece, want);
    if (ReadFailed(*r.Host)) return CantRead(r);
    if (r.FirstPiece > r.Room) {
        PrintTooBig(r, r.FirstPiece);
        return r.Section;
    }
    r.Streamed = r.FirstPiece == PieceSize;
    r.NewLength = static_cast<std::uint32_t>(r.FirstPiece);
    return ResultCode::Ok;
}

}  // namespace varnokt
