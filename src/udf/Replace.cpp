// The UDF half of [Replace]: a File Entry that takes the new length of its file's data.

#include <cinttypes>
#include <cstring>
#include <span>

#include "Udf.h"
#include "UdfLayout.h"

namespace varnokt {

namespace {

// Fields of both kinds of File Entry behind the information length, which each keeps
// at its own offset.
inline constexpr std::size_t FeBlocksRecorded = 64;   // 64, File Entry
inline constexpr std::size_t EfeObjectSize = 64;      // 64, Extended File Entry
inline constexpr std::size_t EfeBlocksRecorded = 72;  // 64, Extended File Entry
static_assert(Fe::InformationLength + 8 == FeBlocksRecorded);
static_assert(EfeObjectSize + 8 == EfeBlocksRecorded);
// The allocation descriptors' kind is bits 0 to 2 of the ICB tag's flags.
inline constexpr std::uint16_t AdKindMask = 7;
inline constexpr std::uint16_t StrategyWholeIcb = 4;

std::uint16_t Le16(const std::uint8_t* p) {
    return ReadLe16(std::span<const std::uint8_t, 2>{p, 2});
}
std::uint32_t Le32(const std::uint8_t* p) {
    return ReadLe32(std::span<const std::uint8_t, 4>{p, 4});
}
std::uint64_t Le64(const std::uint8_t* p) {
    return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}
void SetLe32(std::uint8_t* p, std::uint32_t v) {
    WriteLe32(std::span<std::uint8_t, 4>{p, 4}, v);
}
void SetLe64(std::uint8_t* p, std::uint64_t v) {
    SetLe32(p, static_cast<std::uint32_t>(v));
    SetLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

void WarnEntry(File* log, const char* path, const char* reason) {
    Warn(log, "*** Warning: UDF tree left as it is for %s: %s\n\n", path, reason);
}

// Why a File Entry cannot take the new length; nullptr when it can, with `edit` filled.
const char* CheckEntry(const SectorBuffer& fe, std::uint32_t block, std::uint32_t isoExtent,
                       std::uint32_t oldLength, UdfLengthEdit& edit) {
    const std::uint16_t id = Le16(fe.data() + Tag::Identifier);
    if ((id != Tag::FileEntry && id != Tag::ExtendedFileEntry) ||
        !UdfTagIsValid(fe.data(), SectorSize, id, block) ||
        Le16(fe.data() + Fe::StrategyType) != StrategyWholeIcb)
        return "a damaged File Entry";
    const bool extended = id == Tag::ExtendedFileEntry;
    const std::uint32_t eaLength = Le32(
        fe.data() + (extended ? Fe::EfeExtendedAttributesLength : Fe::ExtendedAttributesLength));
    const std::uint32_t adLength =
        Le32(fe.data() + (extended ? Fe::EfeAllocationLength : Fe::AllocationLength));
    const std::size_t fixed = extended ? Fe::EfeSize : Fe::Size;
    if (eaLength > SectorSize || adLength > SectorSize || fixed + eaLength + adLength > SectorSize)
        return "a damaged File Entry";
    if (Le64(fe.data() + Fe::InformationLength) != oldLength)
        return "its File Entry has another length";
    const std::uint16_t kind = Le16(fe.data() + Fe::IcbFlags) & AdKindMask;
    if (kind == Fe::EmbeddedData) return "its data is embedded in its File Entry";
    if (kind != Fe::ShortAds && kind != Fe::LongAds) return "a damaged File Entry";
    const std::size_t step = kind == Fe::ShortAds ? Ad::ShortSize : Ad::LongSize;
    const std::size_t at = fixed + eaLength;
    // An empty file has no extent to give a length.
    if (oldLength == 0) {
        edit.AdAt = 0;
    } else {
        if (adLength < step) return "its data is in another extent";
        const std::uint32_t raw = Le32(fe.data() + at + Ad::Length);
        if (raw >> 30 != Ad::Recorded || (raw & Ad::LengthMask) != oldLength ||
            (kind == Fe::LongAds && Le16(fe.data() + at + Ad::Partition) != 0) ||
            std::uint64_t{UdfState.Bridge.PartitionStart} + Le32(fe.data() + at + Ad::Location) !=
                isoExtent)
            return "its data is in another extent";
        // A second descriptor behind the first: the data goes on in another extent.
        if (adLength >= 2 * step &&
            (Le32(fe.data() + at + step + Ad::Length) & Ad::LengthMask) != 0)
            return "its data is in several extents";
        edit.AdAt = static_cast<std::uint16_t>(at);
    }
    edit.Identifier = id;
    edit.Planned = Flag::Yes;
    return nullptr;
}

}  // namespace

UdfLengthEdit PlanUdfLength(File& image, File* log, const char* path, const UdfFile& file,
                            std::uint32_t isoExtent, std::uint32_t oldLength) {
    UdfLengthEdit edit;
    if (file.Result != UdfFind::Found) return edit;
    const std::uint32_t block = Le32(file.Icb.data() + Ad::Location);
    if (Le16(file.Icb.data() + Ad::Partition) != 0 || block >= UdfState.Bridge.PartitionLength) {
        WarnEntry(log, path, "a damaged File Entry");
        return edit;
    }
    edit.Sector = std::int64_t{UdfState.Bridge.PartitionStart} + block;
    edit.Block = block;
    SectorBuffer fe{};
    const char* reason = IsSet(ReadSector(image, fe, edit.Sector))
                             ? CheckEntry(fe, block, isoExtent, oldLength, edit)
                             : "a damaged File Entry";
    if (reason != nullptr) {
        edit.Planned = Flag::No;
        WarnEntry(log, path, reason);
    }
    return edit;
}

namespace {

// newSector: where the data now begins, -1 when it stays.
ResultCode WriteEntry(File& image, File* log, const char* path, const UdfLengthEdit& edit,
                      std::uint32_t newLength, std::int64_t newSector) {
    if (!IsSet(edit.Planned)) return ResultCode::Ok;
    SectorBuffer fe{};
    if (!IsSet(ReadSector(image, fe, edit.Sector)) ||
        !UdfTagIsValid(fe.data(), SectorSize, edit.Identifier, edit.Block)) {
        WarnEntry(log, path, "its File Entry changed before it was written");
        return ResultCode::Ok;
    }
    const bool extended = edit.Identifier == Tag::ExtendedFileEntry;
    const std::uint64_t before = Le64(fe.data() + Fe::InformationLength);
    SetLe64(fe.data() + Fe::InformationLength, newLength);
    // One stream: the object is as big as the file.
    if (extended && Le64(fe.data() + EfeObjectSize) == before)
        SetLe64(fe.data() + EfeObjectSize, newLength);
    SetLe64(fe.data() + (extended ? EfeBlocksRecorded : FeBlocksRecorded),
            (std::uint64_t{newLength} + SectorSize - 1) / SectorSize);
    if (edit.AdAt != 0) {
        // The type stays in the top two bits; it was checked to be "recorded".
        SetLe32(fe.data() + edit.AdAt + Ad::Length, newLength & Ad::LengthMask);
    }
    const bool moved = newSector >= 0 && edit.AdAt != 0;
    if (moved) {
        SetLe32(fe.data() + edit.AdAt + Ad::Location,
                static_cast<std::uint32_t>(newSector - UdfState.Bridge.PartitionStart));
    }
    RefreshUdfTag(fe.data());
    if (!IsSet(WriteSector(image, fe, edit.Sector))) return ResultCode::UpdateFailed;
    if (moved) {
        Log(log,
            "UDF File Entry in sector %" PRId64 " takes the length %" PRIu32
            " and the data's new place, block %" PRIu32 "\n",
            edit.Sector, newLength,
            static_cast<std::uint32_t>(newSector - UdfState.Bridge.PartitionStart));
    } else {
        Log(log, "UDF File Entry in sector %" PRId64 " takes the length %" PRIu32 "\n", edit.Sector,
            newLength);
    }
    return ResultCode::Ok;
}

}  // namespace

ResultCode WriteUdfLength(File& image, File* log, const char* path, const UdfLengthEdit& edit,
                          std::uint32_t newLength) {
    return WriteEntry(image, log, path, edit, newLength, -1);
}

ResultCode WriteUdfExtent(File& image, File* log, const char* path, const UdfLengthEdit& edit,
                          std::uint32_t newLength, std::uint32_t newSector) {
    return WriteEntry(image, log, path, edit, newLength, newSector);
}

}  // namespace varnokt
