#include <algorithm>
#include <cstring>

#include "Iso9660.h"
#include "report/Report.h"
#include "sectors/Sectors.h"

namespace varnokt {

DescriptorSet Descriptors;

namespace {

inline constexpr std::uint8_t MaxDescriptorCount = 255;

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

// The boot record's report is followed by that of the catalog it points at, read from
// the image; a catalog that cannot be read is passed over.
void DumpBootRecordAndCatalog(File& image, File& log) {
    DumpBootRecord(log, Descriptors.BootRecord);
    SectorBuffer catalog{};
    if (IsSet(ReadSector(image, catalog, Le32At<Vd::BootCatalogSector>(Descriptors.BootRecord)))) {
        DumpBootCatalog(log, catalog);
    }
}

void CreateTerminator() {
    Descriptors.Terminator.fill(0);
    Descriptors.Terminator[Vd::Type] = Vd::TypeTerminator;
    std::copy(DescriptorSignature.begin(), DescriptorSignature.end(),
              Descriptors.Terminator.begin() + Vd::Identifier);
    Descriptors.HasTerminator = Flag::Yes;
    Descriptors.CreatedTerminator = Flag::Yes;
}

}  // namespace

ResultCode ReadDescriptorSet(File& image, File* log) {
    Descriptors.DescriptorCount = 0;
    Descriptors.KeptCount = 0;
    Descriptors.TerminatorCount = 0;
    Descriptors.HasPrimary = Descriptors.HasJoliet = Flag::No;
    Descriptors.HasBootRecord = Descriptors.HasTerminator = Flag::No;
    Descriptors.CreatedTerminator = Flag::No;
    Log(log, "*** Reading Volume Descriptors:\n\n");

    SectorBuffer sector{};
    for (std::int64_t n = FirstDescriptorSector;; ++n) {
        if (!IsSet(ReadSector(image, sector, n))) return ResultCode::UnsupportedImage;
        if (!IsDescriptor(sector)) break;
        // The set ends with its run of terminators: what follows them is no part of it,
        // even when it looks like a descriptor (a grown image keeps the descriptors of
        // its earlier session there).
        if (IsSet(Descriptors.HasTerminator) && sector[Vd::Type] != Vd::TypeTerminator) break;
        // The count is one byte wide: a longer set cannot be written back safely.
        if (Descriptors.DescriptorCount == MaxDescriptorCount) return ResultCode::UnsupportedImage;
        SectorBuffer* copy = nullptr;
        Flag* present = nullptr;
        switch (sector[Vd::Type]) {
            case Vd::TypeBootRecord:
                copy = &Descriptors.BootRecord, present = &Descriptors.HasBootRecord;
                break;
            case Vd::TypePrimary:
                copy = &Descriptors.Primary, present = &Descriptors.HasPrimary;
                break;
            case Vd::TypeSupplementary:
                if (!IsSet(Descriptors.HasJoliet) && IsJolietDescriptor(sector)) {
                    copy = &Descriptors.Joliet, present = &Descriptors.HasJoliet;
                    break;
                }
                // Written back unchanged: a set with more of them than there is room for
                // would lose some, so it is not used at all.
                if (Descriptors.KeptCount == MaxKeptDescriptors)
                    return ResultCode::UnsupportedImage;
                copy = &Descriptors.Kept[Descriptors.KeptCount++];
                break;
            case Vd::TypeTerminator:
                copy = &Descriptors.Terminator, present = &Descriptors.HasTerminator;
                ++Descriptors.TerminatorCount;
                break;
            default:
                return ResultCode::UnsupportedImage;
        }
        // A repeated type overwrites the earlier copy; every sector still counts.
        *copy = sector;
        if (present != nullptr) *present = Flag::Yes;
        ++Descriptors.DescriptorCount;
        if (log == nullptr || !IsOpen(*log)) continue;
        if (copy == &Descriptors.BootRecord) {
            DumpBootRecordAndCatalog(image, *log);
        } else if (copy == &Descriptors.Terminator) {
            DumpTerminator(*log, Descriptors.Terminator);
        } else {
            DumpVolumeDescriptor(*log, *copy);
        }
    }

    if (Descriptors.DescriptorCount < 2 || !IsSet(Descriptors.HasPrimary)) {
        return ResultCode::UnsupportedImage;
    }
    // No edit may write into the set: only its write-back does.
    UnprotectSectors(SectorUse::DescriptorSet);
    ProtectSectors(SectorUse::DescriptorSet, FirstDescriptorSector, Descriptors.DescriptorCount);
    if (!IsSet(Descriptors.HasTerminator)) {
        CreateTerminator();
        if (log != nullptr && IsOpen(*log)) {
            Log(log, "*** Created missing Volume Descriptors Terminator:\n\n");
            DumpTerminator(*log, Descriptors.Terminator);
        }
    }
    return ResultCode::Ok;
}

Flag DetectUdf(File& image, File* log) {
    static constexpr std::uint8_t Bea01[] = {'B', 'E', 'A', '0', '1', 0x01, 0x00};
    SectorBuffer sector{};
    if (!IsSet(ReadSector(image, sector, FirstDescriptorSector + Descriptors.DescriptorCount))) {
        return Flag::No;
    }
    if (!std::equal(std::begin(Bea01), std::end(Bea01), sector.begin() + 1)) return Flag::No;
    // The next run finds the bridge by it.
    ProtectSectors(SectorUse::DescriptorSet, FirstDescriptorSector + Descriptors.DescriptorCount,
                   1);
    Log(log, "*** UDF detected\n\n");
    return Flag::Yes;
}

DescriptorFit FitDescriptorSet(Flag hasBootRecord) {
    const bool boot = IsSet(hasBootRecord);
    const bool joliet = IsSet(Descriptors.HasJoliet);
    const bool udf = IsSet(Descriptors.UdfPresent);
    // The terminator is not counted; with a UDF bridge the extra sector is kept for it.
    const int needed = 1 + int{boot} + int{joliet} + Descriptors.KeptCount + int{udf};
    const int room = Descriptors.DescriptorCount;
    if (room < needed) {
        return udf && boot && joliet && room == needed - 1 ? DescriptorFit::FitsWithoutJoliet
                                                           : DescriptorFit::TooBig;
    }
    if (!udf && room == needed && IsSet(Descriptors.HasTerminator)) {
        // Readers reject a set without a terminator, so one that the image had is never
        // given up; one made up for a set that had none may be.
        return IsSet(Descriptors.CreatedTerminator) ? DescriptorFit::FitsWithoutCreatedTerminator
                                                    : DescriptorFit::NoRoomForTerminator;
    }
    return DescriptorFit::Fits;
}

void PrintFitError(DescriptorFit fit) {
    if (fit == DescriptorFit::NoRoomForTerminator) {
        Print("Error: No room for Volume Descriptors Terminator\n");
    }
}

ResultCode WriteDescriptorSet(File& image, File* log) {
    if (!IsSet(Descriptors.HasPrimary)) return ResultCode::UpdateFailed;
    // The set goes back into its own sectors, which the write guard keeps every edit out of.
    const OwnRuleWrites ownRule;
    const DescriptorFit fit = FitDescriptorSet(Descriptors.HasBootRecord);
    if (!FitSucceeds(fit)) {
        PrintFitError(fit);
        return ResultCode::UpdateFailed;
    }
    if (fit == DescriptorFit::FitsWithoutJoliet) {
        // From here on the Joliet tree is left alone by the edits as well.
        Descriptors.HasJoliet = Flag::No;
        Warn(log, "*** Warning: No room for Joliet Volume Descriptor\n\n");
    }
    File* report = log != nullptr && IsOpen(*log) ? log : nullptr;
    Log(report, "*** Writing Volume Descriptors:\n\n");

    std::int64_t sector = FirstDescriptorSector;
    int room = Descriptors.DescriptorCount;
    const auto write = [&](const SectorBuffer& descriptor) {
        if (!IsSet(WriteSector(image, descriptor, sector))) return false;
        ++sector;
        --room;
        return true;
    };

    if (!write(Descriptors.Primary)) return ResultCode::UpdateFailed;
    if (report != nullptr) DumpVolumeDescriptor(*report, Descriptors.Primary);
    if (IsSet(Descriptors.HasBootRecord)) {
        // Sector 17, right behind the primary descriptor, where the firmware looks.
        if (!write(Descriptors.BootRecord)) return ResultCode::UpdateFailed;
        if (report != nullptr) DumpBootRecordAndCatalog(image, *report);
    }
    if (IsSet(Descriptors.HasJoliet)) {
        if (!write(Descriptors.Joliet)) return ResultCode::UpdateFailed;
        if (report != nullptr) DumpVolumeDescriptor(*report, Descriptors.Joliet);
    }
    for (std::size_t k = 0; k < Descriptors.KeptCount; ++k) {
        if (!write(Descriptors.Kept[k])) return ResultCode::UpdateFailed;
        if (report != nullptr) DumpVolumeDescriptor(*report, Descriptors.Kept[k]);
    }
    if (IsSet(Descriptors.HasTerminator) && room >= 1) {
        if (!write(Descriptors.Terminator)) return ResultCode::UpdateFailed;
        if (report != nullptr) DumpTerminator(*report, Descriptors.Terminator);
    } else {
        Warn(report, "*** Warning: No room for Volume Descriptors Terminator\n\n");
    }
    // A run of terminators stays one, so that the room it gives is there for the next run.
    for (int k = 1; k < Descriptors.TerminatorCount && room > 0; ++k) {
        if (!write(Descriptors.Terminator)) return ResultCode::UpdateFailed;
        if (report != nullptr) DumpTerminator(*report, Descriptors.Terminator);
    }
    static constexpr SectorBuffer Zeros{};
    while (room > 0) {
        if (!write(Zeros)) return ResultCode::UpdateFailed;
    }
    return ResultCode::Ok;
}

}  // namespace varnokt
