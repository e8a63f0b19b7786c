#include <algorithm>
#include <cstring>

#include "Iso9660.h"
#include "State.h"
#include "sectors/Sectors.h"

namespace varnokt {

namespace {

bool HasSignature(const SectorBuffer& sector) {
    return std::equal(DescriptorSignature.begin(), DescriptorSignature.end(),
                      sector.begin() + Vd::Identifier);
}

// "CD001" of version 1, or the enhanced descriptor of ISO 9660:1999 (type 2, version 2).
bool IsDescriptor(const SectorBuffer& sector) {
    if (HasSignature(sector)) return true;
    return sector[Vd::Type] == Vd::TypeSupplementary &&
           sector[Vd::Version] == Vd::VersionEnhanced &&
           std::equal(DescriptorSignature.begin(), DescriptorSignature.end() - 1,
                      sector.begin() + Vd::Identifier);
}

// A supplementary descriptor of version 1 whose escape sequences declare UCS-2 at one of
// the three Joliet levels. Any other supplementary or enhanced descriptor is kept as read.
bool IsJolietDescriptor(const SectorBuffer& sector) {
    if (sector[Vd::Type] != Vd::TypeSupplementary || sector[Vd::Version] != Vd::VersionStandard) {
        return false;
    }
    const std::uint8_t* escape = sector.data() + Vd::EscapeSequences;
    return escape[0] == '%' && escape[1] == '/' &&
           (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E');
}

void CreateTerminator() {
    DescriptorSet& set = Iso9660Layer.Descriptors;
    set.Terminator.fill(0);
    set.Terminator[Vd::Type] = Vd::TypeTerminator;
    std::copy(DescriptorSignature.begin(), DescriptorSignature.end(),
              set.Terminator.begin() + Vd::Identifier);
    set.HasTerminator = Flag::Yes;
    set.CreatedTerminator = Flag::Yes;
}

// The sectors that tell this image from another for the journal: the first sector of each
// path table and each root directory of the primary and the Joliet tree.
inline constexpr std::size_t TypeLPathTable = 140;  // 32-bit little-endian
inline constexpr std::size_t TypeMPathTable = 148;  // 32-bit big-endian
void IdentifyImageByTrees() {
    const DescriptorSet& set = Iso9660Layer.Descriptors;
    for (const SectorBuffer* d : {&set.Primary, &set.Joliet}) {
        if (d == &set.Joliet && !IsSet(set.HasJoliet)) continue;
        const SectorView v{*d};
        const std::uint32_t typeM =
            std::uint32_t{v[TypeMPathTable + 3]} | std::uint32_t{v[TypeMPathTable + 2]} << 8 |
            std::uint32_t{v[TypeMPathTable + 1]} << 16 | std::uint32_t{v[TypeMPathTable]} << 24;
        for (const std::uint32_t sector :
             {Le32At<TypeLPathTable>(v), typeM, Le32At<Vd::RootRecord + Dr::ExtentLocation>(v)}) {
            if (sector > FirstDescriptorSector) IdentifyImageBy(sector);
        }
    }
}

}  // namespace

const DescriptorSet& Descriptors() {
    return Iso9660Layer.Descriptors;
}

SectorBuffer& PrimaryToEdit() {
    return Iso9660Layer.Descriptors.Primary;
}

SectorBuffer& JolietToEdit() {
    return Iso9660Layer.Descriptors.Joliet;
}

void SetVolumeSpaceSize(std::uint32_t sectors) {
    DescriptorSet& set = Iso9660Layer.Descriptors;
    // Both-endian at byte 80 of each kind.
    const auto set32 = [sectors](SectorBuffer& descriptor) {
        SetBoth32At<80>(descriptor, sectors);
    };
    set32(set.Primary);
    if (IsSet(set.HasJoliet)) set32(set.Joliet);
    for (std::size_t k = 0; k < set.KeptCount; ++k) {
        if (set.Kept[k][Vd::Type] == Vd::TypeSupplementary) set32(set.Kept[k]);
    }
}

void SetBootRecord(const SectorBuffer& record, Flag present) {
    Iso9660Layer.Descriptors.BootRecord = record;
    Iso9660Layer.Descriptors.HasBootRecord = present;
}

ResultCode ReadDescriptorSet(File& image) {
    DescriptorSet& set = Iso9660Layer.Descriptors;
    set.DescriptorCount = 0;
    set.KeptCount = 0;
    set.TerminatorCount = 0;
    set.HasPrimary = set.HasJoliet = Flag::No;
    set.HasBootRecord = set.HasTerminator = Flag::No;
    set.CreatedTerminator = Flag::No;

    SectorBuffer sector{};
    for (std::int64_t n = FirstDescriptorSector;; ++n) {
        if (!IsSet(ReadSector(image, sector, n))) return ResultCode::UnsupportedImage;
        if (!IsDescriptor(sector)) break;
        // The set ends with its run of terminators: what follows them is no part of it,
        // even when it looks like a descriptor (a grown image keeps the descriptors of
        // its earlier session there).
        if (IsSet(set.HasTerminator) && sector[Vd::Type] != Vd::TypeTerminator) break;
        // The count is one byte wide: a longer set cannot be written back safely.
        if (set.DescriptorCount == MaxDescriptorSectors) return ResultCode::UnsupportedImage;
        SectorBuffer* copy = nullptr;
        Flag* present = nullptr;
        DescriptorRole& role = set.Roles[set.DescriptorCount];
        switch (sector[Vd::Type]) {
            case Vd::TypeBootRecord:
                copy = &set.BootRecord, present = &set.HasBootRecord;
                role = DescriptorRole::BootRecord;
                break;
            case Vd::TypePrimary:
                role = IsSet(set.HasPrimary) ? DescriptorRole::Repeated : DescriptorRole::Primary;
                copy = &set.Primary, present = &set.HasPrimary;
                break;
            case Vd::TypeSupplementary:
                if (!IsSet(set.HasJoliet) && IsJolietDescriptor(sector)) {
                    copy = &set.Joliet, present = &set.HasJoliet;
                    role = DescriptorRole::Joliet;
                    break;
                }
                // Written back unchanged: a set with more of them than there is room for
                // would lose some, so it is not used at all.
                if (set.KeptCount == MaxKeptDescriptors) return ResultCode::UnsupportedImage;
                copy = &set.Kept[set.KeptCount++];
                role = DescriptorRole::Kept;
                break;
            case Vd::TypeTerminator:
                copy = &set.Terminator, present = &set.HasTerminator;
                role = DescriptorRole::Terminator;
                ++set.TerminatorCount;
                break;
            default:
                return ResultCode::UnsupportedImage;
        }
        // A repeated type overwrites the earlier copy; every sector still counts.
        *copy = sector;
        if (present != nullptr) *present = Flag::Yes;
        ++set.DescriptorCount;
    }

    if (set.DescriptorCount < 2 || !IsSet(set.HasPrimary)) {
        return ResultCode::UnsupportedImage;
    }
    // No edit may write into the set: only its write-back does.
    UnprotectSectors(SectorUse::DescriptorSet);
    ProtectSectors(SectorUse::DescriptorSet, FirstDescriptorSector, set.DescriptorCount);
    IdentifyImageByTrees();
    if (!IsSet(set.HasTerminator)) CreateTerminator();
    return ResultCode::Ok;
}

Flag DetectUdf(File& image, File* log) {
    DescriptorSet& set = Iso9660Layer.Descriptors;
    static constexpr std::uint8_t Bea01[] = {'B', 'E', 'A', '0', '1', 0x01, 0x00};
    const std::int64_t behind = FirstDescriptorSector + set.DescriptorCount;
    SectorBuffer sector{};
    set.UdfPresent = Flag::No;
    if (!IsSet(ReadSector(image, sector, behind)) ||
        !std::equal(std::begin(Bea01), std::end(Bea01), sector.begin() + 1)) {
        return set.UdfPresent;
    }
    // The next run finds the bridge by it.
    ProtectSectors(SectorUse::DescriptorSet, behind, 1);
    Log(log, "*** UDF detected\n\n");
    set.UdfPresent = Flag::Yes;
    return set.UdfPresent;
}

DescriptorFit FitDescriptorSet(Flag hasBootRecord) {
    const DescriptorSet& set = Descriptors();
    const bool boot = IsSet(hasBootRecord);
    const bool joliet = IsSet(set.HasJoliet);
    const bool udf = IsSet(set.UdfPresent);
    // The terminator is not counted; with a UDF bridge the extra sector is kept for it.
    const int needed = 1 + int{boot} + int{joliet} + set.KeptCount + int{udf};
    const int room = set.DescriptorCount;
    if (room < needed) {
        return udf && boot && joliet && room == needed - 1 ? DescriptorFit::FitsWithoutJoliet
                                                           : DescriptorFit::TooBig;
    }
    if (!udf && room == needed && IsSet(set.HasTerminator)) {
        // Readers reject a set without a terminator, so one that the image had is never
        // given up; one made up for a set that had none may be.
        return IsSet(set.CreatedTerminator) ? DescriptorFit::FitsWithoutCreatedTerminator
                                            : DescriptorFit::NoRoomForTerminator;
    }
    return DescriptorFit::Fits;
}

void PrintFitError(DescriptorFit fit) {
    if (fit == DescriptorFit::NoRoomForTerminator) {
        Print("Error: No room for Volume Descriptors Terminator\n");
    }
}

ResultCode WriteDescriptorSet(File& image, File* log, DescriptorWritten report) {
    DescriptorSet& set = Iso9660Layer.Descriptors;
    if (!IsSet(set.HasPrimary)) return ResultCode::UpdateFailed;
    // The set goes back into its own sectors, which the write guard keeps every edit out of.
    const OwnRuleWrites ownRule;
    const DescriptorFit fit = FitDescriptorSet(set.HasBootRecord);
    if (!FitSucceeds(fit)) {
        PrintFitError(fit);
        return ResultCode::UpdateFailed;
    }
    if (fit == DescriptorFit::FitsWithoutJoliet) {
        // From here on the Joliet tree is left alone by the edits as well.
        set.HasJoliet = Flag::No;
        Warn(log, "*** Warning: No room for Joliet Volume Descriptor\n\n");
    }
    File* reportLog = log != nullptr && IsOpen(*log) && report != nullptr ? log : nullptr;
    Log(log, "*** Writing Volume Descriptors:\n\n");

    std::int64_t sector = FirstDescriptorSector;
    int room = set.DescriptorCount;
    // Each descriptor is reported once it is in its sector.
    const auto write = [&](const SectorBuffer& descriptor) {
        if (!IsSet(WriteSector(image, descriptor, sector))) return false;
        ++sector;
        --room;
        if (reportLog != nullptr) report(image, *reportLog, descriptor);
        return true;
    };

    // Every descriptor goes back into the sector it was read from, so that a reader that
    // takes them by their place finds each where it was. Only what the edit changes in
    // the set moves them: the boot record goes into sector 17, where the firmware looks,
    // and the descriptors from there on move on by one when it stood elsewhere or is new;
    // a descriptor given up (a repeated primary, the Joliet one that a UDF bridge has no
    // room for) lets those behind it move up. The terminators follow the last of them.
    bool bootRecordDue = IsSet(set.HasBootRecord);
    std::size_t kept = 0;
    for (std::size_t k = 0; k < set.DescriptorCount; ++k) {
        const SectorBuffer* descriptor = nullptr;
        switch (set.Roles[k]) {
            case DescriptorRole::Primary:
                descriptor = &set.Primary;
                break;
            case DescriptorRole::Joliet:
                if (IsSet(set.HasJoliet)) descriptor = &set.Joliet;
                break;
            case DescriptorRole::Kept:
                if (kept < set.KeptCount) descriptor = &set.Kept[kept++];
                break;
            case DescriptorRole::BootRecord:
            case DescriptorRole::Terminator:
            case DescriptorRole::Repeated:
                break;
        }
        if (descriptor == nullptr) continue;
        if (!write(*descriptor)) return ResultCode::UpdateFailed;
        if (bootRecordDue && sector == FirstDescriptorSector + 1) {
            bootRecordDue = false;
            if (!write(set.BootRecord)) return ResultCode::UpdateFailed;
        }
    }
    if (IsSet(set.HasTerminator) && room >= 1) {
        if (!write(set.Terminator)) return ResultCode::UpdateFailed;
    } else {
        Warn(log, "*** Warning: No room for Volume Descriptors Terminator\n\n");
    }
    // A run of terminators stays one, so that the room it gives is there for the next run.
    for (int k = 1; k < set.TerminatorCount && room > 0; ++k) {
        if (!write(set.Terminator)) return ResultCode::UpdateFailed;
    }
    static constexpr SectorBuffer Zeros{};
    for (; room > 0; --room) {
        if (!IsSet(WriteSector(image, Zeros, sector++))) return ResultCode::UpdateFailed;
    }
    return ResultCode::Ok;
}

}  // namespace varnokt
