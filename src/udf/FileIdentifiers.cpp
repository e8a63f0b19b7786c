/*
 * Steps through the File Identifier Descriptors of a directory, one checked descriptor at a time.
 * InitFids and AdvanceFids set the position, and Load reads the descriptor there and records its
 * pieces in Where. FoundFile turns the current one into a UdfFile that outlives the iterator. The
 * iterator keeps a pointer to the directory's Entry, which must stay alive and unchanged
 * meanwhile.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "UdfInternal.h"

namespace varnokt {

namespace {

// The FID at the iterator's position, read whole and checked.
FidStep Load(File& image, FidIterator& fids) {
    const Entry& directory = *fids.Directory;
    const std::uint64_t at = fids.Position;
    fids.Length = 0;
    if (at >= directory.Size) return fids.Step = FidStep::End;
    // Set in advance, so that each early return below reports damage.
    fids.Step = FidStep::Damaged;
    std::uint8_t* fid = fids.Fid;
    // The fixed part comes first because it holds the two lengths that give the full size.
    if (directory.Size - at < Fid::FixedSize ||
        !ReadStream(image, directory, at, fid, Fid::FixedSize, fids.Where)) {
        return fids.Step;
    }
    // Rounded up to a multiple of 4: a sum of 45 bytes becomes 48.
    const std::size_t length = (Fid::FixedSize + Le16(fid + Fid::ImplementationUseLength) +
                                fid[Fid::IdentifierLength] + 3) &
                               ~std::size_t{3};
    // Reading again from the first byte makes Where cover the whole descriptor, not just its fixed
    // part.
    if (length > SectorSize || length > directory.Size - at ||
        !ReadStream(image, directory, at, fid, length, fids.Where)) {
        return fids.Step;
    }
    for (std::uint8_t p = 0; p < fids.Where.Used; ++p) {
        if (InIsoSet(fids.Where.Sector[p])) return fids.Step;
    }
    // The tag names the block that holds the descriptor's first byte.
    const std::int64_t block = fids.Where.Sector[0] - UdfState.Bridge.PartitionStart;
    if (!UdfTagIsValid(fid, length, Tag::FileIdentifier, static_cast<std::uint32_t>(block))) {
        return fids.Step;
    }
    fids.Length = static_cast<std::uint16_t>(length);
    return fids.Step = FidStep::Ok;
}

}  // namespace

// The buffer must hold two bytes for each of MaxNameCharacters.
std::size_t FidIterator::Name(std::uint8_t* ucs2) const {
    const std::size_t nameAt = Fid::FixedSize + Le16(Fid + Fid::ImplementationUseLength);
    return DecodeCs0(Fid + nameAt, Fid[Fid::IdentifierLength], ucs2, MaxNameCharacters);
}

FidStep InitFids(File& image, const Entry& directory, std::uint64_t at, FidIterator& fids) {
    fids.Directory = &directory;
    fids.Position = at;
    return Load(image, fids);
}

FidStep AdvanceFids(File& image, FidIterator& fids) {
    // End and Damaged are final: further calls return the same step without moving.
    if (fids.Step != FidStep::Ok) return fids.Step;
    fids.Position += fids.Length;
    return Load(image, fids);
}

// Valid only after a step of Ok, when Where and Length describe a whole descriptor.
UdfFile FoundFile(const FidIterator& fids) {
    UdfFile found;
    found.Result = UdfFind::Found;
    found.Sector = fids.Where.Sector;
    found.Index = fids.Where.Index;
    found.Count = fids.Where.Count;
    found.Pieces = fids.Where.Used;
    found.Length = fids.Length;
    found.Block = static_cast<std::uint32_t>(fids.Where.Sector[0] - UdfState.Bridge.PartitionStart);
    // -1 makes StoreFid write the pieces directly; a sector here makes it rewrite that File Entry
    // and refresh its tag.
    found.EmbeddedIn = fids.Directory->Embedded ? fids.Directory->Sector : -1;
    found.Characteristics = fids.Characteristics();
    std::copy_n(fids.Icb(), found.Icb.size(), found.Icb.begin());
    found.Directory = fids.Directory->Sector;
    found.Position = fids.Position;
    return found;
}

}  // namespace varnokt
