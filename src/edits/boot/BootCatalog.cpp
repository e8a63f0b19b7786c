#include "BootCatalog.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <span>

#include "../Edits.h"
#include "../SectionKeys.h"
#include "BootInfoTable.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "text/Text.h"
#include "udf/Udf.h"

namespace varnokt {

namespace {

// The keys of the section, each written once.
namespace BootKey {
inline constexpr const char* CatalogId = "BootCatalogID";
inline constexpr const char* CatalogFileName = "BootCatalogFileName";
inline constexpr const char* DefaultEntry = "DefaultBootEntry";
inline constexpr const char* Group = "BootGroup";
inline constexpr const char* Entry = "BootEntry";
inline constexpr const char* EfiEntry = "EfiBootEntry";
inline constexpr const char* EfiGroup = "EfiBootGroup";
inline constexpr const char* KeepEfi = "KeepEfiBoot";
inline constexpr const char* InfoTable = "BootInfoTable";
inline constexpr const char* Grub2Info = "Grub2BootInfo";
inline constexpr const char* DefaultLoad = "DefaultLoadSize";
inline constexpr const char* Load = "BootLoadSize";
}  // namespace BootKey

inline constexpr std::array<const char*, 12> KeyNames = {
    BootKey::CatalogId, BootKey::CatalogFileName, BootKey::DefaultEntry, BootKey::Group,
    BootKey::Entry,     BootKey::EfiEntry,        BootKey::EfiGroup,     BootKey::KeepEfi,
    BootKey::InfoTable, BootKey::Grub2Info,       BootKey::DefaultLoad,  BootKey::Load,
};

using Slot = std::span<std::uint8_t, Bc::SlotSize>;

// Every caller walks offsets from FirstSection to LastSlot only.
Slot SlotAt(BootCatalog& catalog, std::size_t at) {
    return Slot{catalog.data() + at, Bc::SlotSize};
}

std::uint16_t EntryCountOf(Slot header) {
    return ReadLe16(header.subspan<Bc::EntryCount, 2>());
}

// At most `limit` bytes of a NUL-terminated text, without its terminator.
void CopyText(std::uint8_t* to, const char* text, std::size_t limit) {
    for (std::size_t i = 0; i < limit && text[i] != '\0'; ++i)
        to[i] = static_cast<std::uint8_t>(text[i]);
}

void CutText(char* text, std::size_t limit) {
    if (std::strlen(text) > limit) text[limit] = '\0';
}

// The validation entry's checksum, over whatever it held: the sixteen words of the entry
// add up to 0.
void SealValidationEntry(BootCatalog& catalog) {
    SetLe16At<Bc::Checksum>(catalog, 0);
    SetLe16At<Bc::Checksum>(catalog,
                            static_cast<std::uint16_t>(0x10000 - CatalogValidationSum(catalog)));
}

// The slot of the last section header (0x91), searched from the top down; 0 when there is
// none (slot 0 is the validation entry, never a header).
std::size_t FindLastHeader(const BootCatalog& catalog) {
    for (std::size_t at = Bc::LastSlot; at >= Bc::FirstSection; at -= Bc::SlotSize) {
        if (catalog[at] == Bc::LastHeader) return at;
    }
    return 0;
}

// The first empty slot above `at`, 0 when every slot up to the last is used.
std::size_t FindEmptySlotAbove(const BootCatalog& catalog, std::size_t at) {
    for (std::size_t next = at + Bc::SlotSize; next <= Bc::LastSlot; next += Bc::SlotSize) {
        if (catalog[next] == Bc::Empty) return next;
    }
    return 0;
}

void WriteBootEntry(Slot slot, std::uint8_t mediaType, std::uint32_t startSector,
                    std::uint16_t sectorCount, std::uint16_t loadSegment) {
    slot[0] = Bc::Bootable;
    slot[Bc::MediaType] = mediaType;
    WriteLe16(slot.subspan<Bc::LoadSegment, 2>(), loadSegment);
    slot[Bc::SystemType] = 0;
    WriteLe16(slot.subspan<Bc::SectorCount, 2>(), sectorCount);
    WriteLe32(slot.subspan<Bc::StartSector, 4>(), startSector);
}

struct BootImage {
    std::uint32_t StartSector;
    std::uint8_t MediaType;
    std::uint16_t SectorCount;
    std::uint16_t LoadSegment;
};

// A no-emulation image is loaded whole, in 512-byte units at segment 0 (the firmware's
// default); an emulated diskette or disk is loaded one sector at a time at 0x7C0.
BootImage BootImageOf(const DirectoryRecord& record) {
    constexpr std::uint16_t EmulatedLoadSegment = 0x7C0;
    constexpr std::uint32_t VirtualSectorSize = 512;
    const std::uint32_t length = record.DataLength();
    const std::uint8_t media = MediaTypeForSize(length);
    if (media != 0) return {record.ExtentLocation(), media, 1, EmulatedLoadSegment};
    // Up to 623,616 bytes: at most 1218 units, well inside 16 bits. The last sector of a
    // file is wholly its own, so a partial unit is loaded whole.
    return {record.ExtentLocation(), media,
            static_cast<std::uint16_t>((length + VirtualSectorSize - 1) / VirtualSectorSize), 0};
}

// An EFI image is a no-emulation image of any size: the firmware takes the count in
// 512-byte units as the size of the FAT file system it holds, and a count of 0 as "to the
// end of the volume", for an image too big to count in 16 bits.
BootImage EfiImageOf(const DirectoryRecord& record) {
    constexpr std::uint64_t VirtualSectorSize = 512;
    const std::uint64_t units = (record.DataLength() + VirtualSectorSize - 1) / VirtualSectorSize;
    return {record.ExtentLocation(), 0, static_cast<std::uint16_t>(units <= 0xFFFF ? units : 0), 0};
}

// Every path of the section names one file in whichever trees hold it; only its extent
// and length are used, from the Joliet record when the file has one. A path that names
// different files is refused with its reason (the caller adds that it was not found).
std::int64_t LookupBootPath(File& image, const char* path, DirectoryRecord& record) {
    ResolvedPath file;
    const PathResolution resolution = ResolvePath(image, path, file);
    if (resolution != PathResolution::Found) {
        if (resolution != PathResolution::NotFound) PrintUnresolved(path, resolution);
        return 0;
    }
    record = file.Either().First;
    return file.Either().Positions[0];
}

// A load size in 512-byte units, 1 to 65535, as decimal digits; false for anything else.
bool ParseLoadSize(const char* text, std::uint16_t& count) {
    std::uint32_t value = 0;
    if (text[0] == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(*c - '0');
        if (value > 0xFFFF) return false;
    }
    count = static_cast<std::uint16_t>(value);
    return value != 0;
}

void RefuseLoadSize(const char* key, const char* text) {
    Print("Error: Keyword '%s' must be a count of 512-byte sectors from 1 to 65535, not '%s'\n",
          key, text);
}

// The keys that only a no-emulation image takes.
void RefuseEmulated(const char* key, const char* path) {
    Print("Error: Keyword '%s' needs a no-emulation boot image, and %s is not one\n", key, path);
}

// The count a load size key gives a boot image: only a no-emulation image is loaded in
// 512-byte units. count 0 leaves the image its own count.
Flag ApplyLoadSize(BootImage& boot, std::uint16_t count, const char* key, const char* path) {
    if (count == 0) return Flag::Yes;
    if (boot.MediaType != 0) {
        RefuseEmulated(key, path);
        return Flag::No;
    }
    boot.SectorCount = count;
    return Flag::Yes;
}

ResultCode CantFind(const char* path) {
    Print("Error: Can't find file %s in ISO image\n", path);
    return ResultCode::BootableSection;
}

// Also for EFI sections that do not fit in the slots left.
ResultCode TooMany() {
    Print("Error: Too many 'BootGroup'/'BootEntry' keywords in '[Bootable]' section of DEF file\n");
    return ResultCode::BootableSection;
}

// The section entries, in file order; the catalog is left as the section builds it.
ResultCode AddSections(File& image, File& def, BootCatalog& catalog) {
    if (!IsSet(FindDefSection(def, Section::Bootable))) return ResultCode::Ok;
    DefLine line{};
    // BootLoadSize holds for the BootEntry lines behind it, up to the next one.
    std::uint16_t loadSize = 0;
    while (NextDefEntry(def, line) != nullptr) {
        const DefEntry entry = SplitDefEntry(line, '=');
        if (CompareNoCase(entry.First, BootKey::Load) == 0) {
            loadSize = 0;
            if (entry.Second[0] != '\0' && !ParseLoadSize(entry.Second, loadSize)) {
                RefuseLoadSize(BootKey::Load, entry.Second);
                return ResultCode::BootableSection;
            }
        } else if (CompareNoCase(entry.First, BootKey::Group) == 0) {
            if (!IsSet(AddSectionHeader(catalog, entry.Second))) {
                return TooMany();
            }
        } else if (CompareNoCase(entry.First, BootKey::Entry) == 0) {
            const DefEntry criteriaAndPath = SplitDefEntry(entry.Second, ',');
            DirectoryRecord record;
            if (LookupBootPath(image, criteriaAndPath.Second, record) == 0) {
                return CantFind(criteriaAndPath.Second);
            }
            BootImage boot = BootImageOf(record);
            if (!IsSet(ApplyLoadSize(boot, loadSize, BootKey::Load, criteriaAndPath.Second))) {
                return ResultCode::BootableSection;
            }
            if (!IsSet(AddSectionEntry(catalog, criteriaAndPath.First, boot.MediaType,
                                       boot.StartSector, boot.SectorCount, boot.LoadSegment))) {
                Print("Error: 'BootEntry' keyword w/o 'BootGroup' keyword\n");
                return ResultCode::BootableSection;
            }
        }
    }
    return ResultCode::Ok;
}

// A Yes/No key: absent is No; Yes and No match in any letter case, any other value is
// refused.
Flag ReadYesNo(File& def, const char* key, Flag& value) {
    DefLine line{};
    const char* text = GetDefValue(def, Section::Bootable, key, line);
    value = Flag::No;
    if (text == nullptr || CompareNoCase(text, "No") == 0) return Flag::Yes;
    if (CompareNoCase(text, "Yes") == 0) {
        value = Flag::Yes;
        return Flag::Yes;
    }
    Print("Error: Keyword '%s' must be Yes or No, not '%s'\n", key, text);
    return Flag::No;
}

// The sections of a catalog, copied slot by slot: a header, its entries, each with the
// extension slots behind it.
struct CatalogSlots {
    SectorBuffer Bytes{};
    std::size_t Count = 0;  // slots used, from the start of Bytes
    // Where each section ends, in slots from the start of Bytes: a section of two slots at
    // least, so no more than 31 of them.
    std::array<std::uint8_t, Bc::SlotCount / 2> SectionEnds{};
    std::size_t Sections = 0;
};

// The EFI sections (platform 0xEF) of the catalog that the boot record names, in their
// order; none when there is no El Torito boot record, its catalog cannot be read or its
// validation entry is not valid. The walk stops at the last header, at a slot that is no
// header, and at a section whose entries run past the sector, which is not taken.
void ReadEfiSections(File& image, CatalogSlots& kept) {
    kept.Count = 0;
    kept.Sections = 0;
    std::uint32_t sector = 0;
    SectorBuffer old{};
    if (!FindCatalogSector(sector) || !IsSet(ReadSector(image, old, sector)) ||
        !IsValidCatalog(old))
        return;
    // A catalog for UEFI alone (validation entry for platform 0xEF) has its EFI image as
    // the default entry: it is kept as a section of one entry, the first of those kept.
    if (old[Bc::Platform] == Bc::PlatformEfi && old[Bc::DefaultEntry] == Bc::Bootable) {
        const Slot header = SlotAt(kept.Bytes, 0);
        header[0] = Bc::Header;
        header[Bc::Platform] = Bc::PlatformEfi;
        WriteLe16(header.subspan<Bc::EntryCount, 2>(), 1);
        // The entry's first 12 bytes are those of a section entry; the rest, reserved in
        // the default entry, becomes selection criteria of type 0 and zeros.
        std::copy_n(old.begin() + Bc::DefaultEntry, Bc::CriteriaType,
                    kept.Bytes.begin() + Bc::SlotSize);
        kept.Count = 2;
        kept.SectionEnds[kept.Sections++] = 2;
    }
    std::size_t at = Bc::FirstSection;
    while (at <= Bc::LastSlot && (old[at] == Bc::Header || old[at] == Bc::LastHeader)) {
        const std::size_t header = at;
        const std::uint16_t entries = EntryCountOf(SlotAt(old, header));
        at += Bc::SlotSize;
        std::uint16_t found = 0;
        for (; found < entries && at <= Bc::LastSlot; ++found) {
            at += Bc::SlotSize;
            while (at <= Bc::LastSlot && old[at] == Bc::Extension) at += Bc::SlotSize;
        }
        if (found < entries) return;
        if (old[header + Bc::Platform] == Bc::PlatformEfi && entries != 0) {
            // Both lie within slots 2 to 63, so the copies fit in one sector.
            std::copy(old.begin() + static_cast<std::ptrdiff_t>(header),
                      old.begin() + static_cast<std::ptrdiff_t>(at),
                      kept.Bytes.begin() + static_cast<std::ptrdiff_t>(kept.Count * Bc::SlotSize));
            kept.Count += (at - header) / Bc::SlotSize;
            kept.SectionEnds[kept.Sections++] = static_cast<std::uint8_t>(kept.Count);
        }
        if (old[header] == Bc::LastHeader) return;
    }
}

// Puts a whole section (a header and `count - 1` slots behind it) behind the catalog's
// sections; it becomes the last. Flag::No when it does not fit in the slots left.
Flag AppendSection(BootCatalog& catalog, const std::uint8_t* slots, std::size_t count) {
    std::size_t free = Bc::FirstSection;
    while (free <= Bc::LastSlot && catalog[free] != Bc::Empty) free += Bc::SlotSize;
    if (count > (SectorSize - free) / Bc::SlotSize) return Flag::No;
    if (const std::size_t last = FindLastHeader(catalog); last != 0) catalog[last] = Bc::Header;
    std::copy_n(slots, count * Bc::SlotSize, catalog.begin() + static_cast<std::ptrdiff_t>(free));
    catalog[free] = Bc::LastHeader;
    return Flag::Yes;
}

Flag AppendKeptSections(BootCatalog& catalog, const CatalogSlots& kept) {
    std::size_t at = 0;
    for (std::size_t k = 0; k < kept.Sections; ++k) {
        const std::size_t end = kept.SectionEnds[k];
        if (!IsSet(AppendSection(catalog, kept.Bytes.data() + at * Bc::SlotSize, end - at)))
            return Flag::No;
        at = end;
    }
    return Flag::Yes;
}

// The EfiBootEntry paths, in file order, as one section of platform 0xEF behind the
// others; none when there is no such key.
ResultCode AddEfiSection(File& image, File& def, BootCatalog& catalog, char* groupText) {
    if (!IsSet(FindDefSection(def, Section::Bootable))) return ResultCode::Ok;
    CatalogSlots section;
    section.Count = 1;
    DefLine line{};
    while (NextDefEntry(def, line) != nullptr) {
        const DefEntry entry = SplitDefEntry(line, '=');
        if (CompareNoCase(entry.First, BootKey::EfiEntry) != 0) continue;
        DirectoryRecord record;
        if (LookupBootPath(image, entry.Second, record) == 0) return CantFind(entry.Second);
        // With its header, the section takes no more than the 62 slots of all sections.
        if (section.Count == Bc::SlotCount - 2) return TooMany();
        const BootImage efi = EfiImageOf(record);
        WriteBootEntry(SlotAt(section.Bytes, section.Count * Bc::SlotSize), efi.MediaType,
                       efi.StartSector, efi.SectorCount, efi.LoadSegment);
        ++section.Count;
    }
    if (section.Count == 1) return ResultCode::Ok;
    const Slot header = SlotAt(section.Bytes, 0);
    header[0] = Bc::LastHeader;
    header[Bc::Platform] = Bc::PlatformEfi;
    WriteLe16(header.subspan<Bc::EntryCount, 2>(), static_cast<std::uint16_t>(section.Count - 1));
    if (groupText != nullptr) {
        CutText(groupText, Bc::HeaderTextSize);
        CopyText(header.data() + Bc::HeaderText, groupText, Bc::HeaderTextSize);
    }
    if (!IsSet(AppendSection(catalog, section.Bytes.data(), section.Count))) return TooMany();
    return ResultCode::Ok;
}

// The last slot of the entry at `at`: its extension slots follow it.
std::size_t EntryEnd(const BootCatalog& catalog, std::size_t at) {
    std::size_t end = at + Bc::SlotSize;
    while (end <= Bc::LastSlot && catalog[end] == Bc::Extension) end += Bc::SlotSize;
    return end;
}

// A catalog for UEFI alone, as mastering tools make it: the validation entry is for
// platform 0xEF, and the first entry of the first EFI section becomes the default entry,
// out of its section (a section left without entries goes with it). Flag::No when the
// catalog has no EFI entry.
Flag MakeEfiDefault(BootCatalog& catalog) {
    std::size_t header = Bc::FirstSection;
    std::size_t previous = 0;  // the header before it, 0 for none
    while (header <= Bc::LastHeaderRoom &&
           (catalog[header] == Bc::Header || catalog[header] == Bc::LastHeader)) {
        const std::uint16_t entries = EntryCountOf(SlotAt(catalog, header));
        if (catalog[header + Bc::Platform] == Bc::PlatformEfi && entries != 0) break;
        if (catalog[header] == Bc::LastHeader) return Flag::No;
        std::size_t next = header + Bc::SlotSize;
        for (std::uint16_t k = 0; k < entries && next <= Bc::LastSlot; ++k) {
            next = EntryEnd(catalog, next);
        }
        previous = header;
        header = next;
    }
    if (header > Bc::LastHeaderRoom || catalog[header + Bc::Platform] != Bc::PlatformEfi) {
        return Flag::No;
    }
    const std::size_t entry = header + Bc::SlotSize;
    const std::size_t entryEnd = EntryEnd(catalog, entry);
    const Slot defaultSlot = SlotAt(catalog, Bc::DefaultEntry);
    std::fill(defaultSlot.begin(), defaultSlot.end(), 0);
    std::copy_n(catalog.begin() + static_cast<std::ptrdiff_t>(entry), Bc::CriteriaType,
                defaultSlot.begin());
    defaultSlot[Bc::MediaType] =
        static_cast<std::uint8_t>(defaultSlot[Bc::MediaType] & ~Bc::DriverBits);

    const Slot headerSlot = SlotAt(catalog, header);
    const std::uint16_t entries = EntryCountOf(headerSlot);
    const bool wasLast = catalog[header] == Bc::LastHeader;
    std::size_t from = entry;
    if (entries == 1) {
        from = header;
    } else {
        WriteLe16(headerSlot.subspan<Bc::EntryCount, 2>(), static_cast<std::uint16_t>(entries - 1));
    }
    // The slots behind move up; the freed ones at the end become zero.
    const auto begin = catalog.begin();
    std::copy(begin + static_cast<std::ptrdiff_t>(entryEnd), catalog.end(),
              begin + static_cast<std::ptrdiff_t>(from));
    std::fill(catalog.end() - static_cast<std::ptrdiff_t>(entryEnd - from), catalog.end(), 0);
    if (entries == 1 && wasLast && previous != 0) catalog[previous] = Bc::LastHeader;

    catalog[Bc::Platform] = Bc::PlatformEfi;
    SealValidationEntry(catalog);
    return Flag::Yes;
}

bool HasElToritoRecord() {
    std::uint32_t sector = 0;
    return FindCatalogSector(sector);
}

// Without BootCatalogFileName the catalog goes into the sector that the image's El
// Torito boot record names, when that sector holds a catalog (its validation entry is
// valid); refused otherwise, as it may hold anything.
bool FindOwnCatalog(File& image, std::uint32_t& sector) {
    sector = Le32At<Vd::BootCatalogSector>(Descriptors().BootRecord);
    SectorBuffer old{};
    if (!IsSet(ReadSector(image, old, sector)) || !IsValidCatalog(old)) {
        Print(
            "Error: Keyword 'BootCatalogFileName' requred: sector %u, which the boot record "
            "names, holds no boot catalog\n",
            static_cast<unsigned>(sector));
        return false;
    }
    return true;
}

}  // namespace

const std::span<const char* const> BootableKeys{KeyNames};

std::uint8_t MediaTypeForSize(std::uint32_t dataLength) {
    // The largest images of no emulation, 1.2 MB, 1.44 MB and 2.88 MB diskettes; anything
    // bigger is taken for a hard disk.
    constexpr std::uint32_t Limits[] = {0x98400, 0x12C000, 0x168000, 0x2D0000};
    std::uint8_t media = 0;
    while (media < std::size(Limits) && dataLength > Limits[media]) ++media;
    return media;
}

void FillBootRecord(std::uint32_t catalogSector) {
    SectorBuffer record{};
    record[Vd::Type] = Vd::TypeBootRecord;
    std::copy(DescriptorSignature.begin(), DescriptorSignature.end(),
              record.begin() + Vd::Identifier);
    std::copy_n(Br::ElTorito, sizeof Br::ElTorito - 1, record.begin() + Br::SystemId);
    SetLe32At<Vd::BootCatalogSector>(record, catalogSector);
    SetBootRecord(record, Flag::Yes);
}

void InitBootCatalog(BootCatalog& catalog, const char* id, std::uint8_t mediaType,
                     std::uint32_t startSector, std::uint16_t sectorCount,
                     std::uint16_t loadSegment) {
    catalog.fill(0);
    catalog[0] = Bc::Validation;
    catalog[Bc::Platform] = Bc::PlatformX86;
    if (id != nullptr) CopyText(catalog.data() + Bc::IdText, id, Bc::IdSize);
    catalog[Bc::Key55] = 0x55;
    catalog[Bc::KeyAA] = 0xAA;
    // With no ID the checksum is 0xAA55, stored AA 55.
    SealValidationEntry(catalog);
    WriteBootEntry(SlotAt(catalog, Bc::DefaultEntry), mediaType, startSector, sectorCount,
                   loadSegment);
}

Flag AddSectionHeader(BootCatalog& catalog, char* id) {
    // A header always leaves the last slot free for an entry of its own.
    if (catalog[Bc::LastHeaderRoom] != Bc::Empty) return Flag::No;
    CutText(id, Bc::HeaderTextSize);
    const std::size_t last = FindLastHeader(catalog);
    std::size_t at = Bc::FirstSection;
    if (last != 0) {
        // A section without entries is replaced by the new one, in its own slot.
        at = EntryCountOf(SlotAt(catalog, last)) == 0 ? last : FindEmptySlotAbove(catalog, last);
        if (at == 0) return Flag::No;
        catalog[last] = Bc::Header;
    }
    const Slot slot = SlotAt(catalog, at);
    std::fill(slot.begin(), slot.end(), 0);
    slot[0] = Bc::LastHeader;
    slot[Bc::Platform] = Bc::PlatformX86;
    CopyText(slot.data() + Bc::HeaderText, id, Bc::HeaderTextSize);
    return Flag::Yes;
}

Flag AddSectionEntry(BootCatalog& catalog, char* criteria, std::uint8_t mediaType,
                     std::uint32_t startSector, std::uint16_t sectorCount,
                     std::uint16_t loadSegment) {
    if (catalog[Bc::LastSlot] != Bc::Empty) return Flag::No;
    CutText(criteria, Bc::CriteriaSize);
    const std::size_t header = FindLastHeader(catalog);
    if (header == 0) return Flag::No;
    const std::size_t at = FindEmptySlotAbove(catalog, header);
    if (at == 0) return Flag::No;
    const Slot headerSlot = SlotAt(catalog, header);
    WriteLe16(headerSlot.subspan<Bc::EntryCount, 2>(),
              static_cast<std::uint16_t>(EntryCountOf(headerSlot) + 1));

    const Slot slot = SlotAt(catalog, at);
    std::fill(slot.begin(), slot.end(), 0);
    WriteBootEntry(slot, static_cast<std::uint8_t>(mediaType | Bc::DriverBits), startSector,
                   sectorCount, loadSegment);
    slot[Bc::CriteriaType] = Bc::CriteriaLanguage;
    CopyText(slot.data() + Bc::Criteria, criteria, Bc::CriteriaSize);
    return Flag::Yes;
}

void DropEmptyLastHeader(BootCatalog& catalog) {
    const std::size_t last = FindLastHeader(catalog);
    if (last == 0 || EntryCountOf(SlotAt(catalog, last)) != 0) return;
    const Slot slot = SlotAt(catalog, last);
    std::fill(slot.begin(), slot.end(), 0);
    for (std::size_t at = last - Bc::SlotSize; at >= Bc::FirstSection; at -= Bc::SlotSize) {
        if (catalog[at] == Bc::Header) {
            catalog[at] = Bc::LastHeader;
            return;
        }
    }
}

namespace {

// The keys of the section that hold for the whole catalog, each read once. The texts
// point into the lines, so the keys are never copied.
struct BootKeys {
    DefLine IdLine{}, CatalogLine{}, DefaultLine{}, EfiGroupLine{};
    const char* Id = nullptr;
    const char* CatalogPath = nullptr;  // none: the catalog goes where the boot record points
    const char* DefaultPath = nullptr;  // none: a catalog for UEFI alone
    char* EfiGroup = nullptr;
    std::uint16_t DefaultLoadSize = 0;  // 0: the default image's own count
    Flag KeepEfi = Flag::No;
    Flag BootInfo = Flag::No;  // also with GRUB's value: its checksum covers the value
    Flag Grub2 = Flag::No;

    BootKeys() = default;
    BootKeys(const BootKeys&) = delete;
    BootKeys& operator=(const BootKeys&) = delete;
};

ResultCode DefaultRequired() {
    Print("Error: Keyword 'DefaultBootEntry' requred.\n");
    return ResultCode::BootableSection;
}

// The keys, and the refusals of the keys missing and of the values that cannot be read.
ResultCode ReadBootKeys(File& def, BootKeys& keys) {
    DefLine loadLine{}, efiLine{}, keepLine{};
    keys.Id = GetDefValue(def, Section::Bootable, BootKey::CatalogId, keys.IdLine);
    keys.CatalogPath =
        GetDefValue(def, Section::Bootable, BootKey::CatalogFileName, keys.CatalogLine);
    keys.DefaultPath = GetDefValue(def, Section::Bootable, BootKey::DefaultEntry, keys.DefaultLine);
    keys.EfiGroup = GetDefValue(def, Section::Bootable, BootKey::EfiGroup, keys.EfiGroupLine);
    const char* defaultLoad = GetDefValue(def, Section::Bootable, BootKey::DefaultLoad, loadLine);
    const bool efiEntries =
        GetDefValue(def, Section::Bootable, BootKey::EfiEntry, efiLine) != nullptr;
    const bool keepKey = GetDefValue(def, Section::Bootable, BootKey::KeepEfi, keepLine) != nullptr;
    // Without a catalog file the catalog goes where the image's boot record points.
    if (keys.CatalogPath == nullptr && !HasElToritoRecord()) {
        Print("Error: Keyword 'BootCatalogFileName' requred.\n");
        return ResultCode::BootableSection;
    }
    // Without a default boot image the catalog is one for UEFI alone, which needs EFI
    // images to make its default entry of.
    if (keys.DefaultPath == nullptr && !efiEntries && !keepKey) return DefaultRequired();
    if (!IsSet(ReadYesNo(def, BootKey::KeepEfi, keys.KeepEfi)) ||
        !IsSet(ReadYesNo(def, BootKey::InfoTable, keys.BootInfo)) ||
        !IsSet(ReadYesNo(def, BootKey::Grub2Info, keys.Grub2))) {
        return ResultCode::BootableSection;
    }
    // The table and the load size are the default boot image's.
    if (keys.DefaultPath == nullptr &&
        ((!efiEntries && !IsSet(keys.KeepEfi)) || IsSet(keys.BootInfo) || IsSet(keys.Grub2) ||
         defaultLoad != nullptr)) {
        return DefaultRequired();
    }
    if (defaultLoad != nullptr && !ParseLoadSize(defaultLoad, keys.DefaultLoadSize)) {
        RefuseLoadSize(BootKey::DefaultLoad, defaultLoad);
        return ResultCode::BootableSection;
    }
    if (IsSet(keys.Grub2)) keys.BootInfo = Flag::Yes;
    return ResultCode::Ok;
}

// The catalog's sector: the first of the catalog file, or the one the image's boot record
// names. A catalog where no edit may write is refused before anything else is looked at.
ResultCode PlaceCatalog(File& image, const BootKeys& keys, std::uint32_t& sector) {
    if (keys.CatalogPath == nullptr) {
        // The catalog file may be in no directory at all: the boot record finds it.
        if (!FindOwnCatalog(image, sector)) return ResultCode::BootableSection;
    } else {
        DirectoryRecord record;
        if (LookupBootPath(image, keys.CatalogPath, record) == 0) {
            return CantFind(keys.CatalogPath);
        }
        // A file of length 0 owns no sector: its extent may well be the next file's.
        if (record.DataLength() == 0) {
            Print("Error: Boot catalog file %s is empty: it has no sector to hold the catalog\n",
                  keys.CatalogPath);
            return ResultCode::BootableSection;
        }
        sector = record.ExtentLocation();
    }
    if (const BarredWrite bar = CheckSectorWrite(image, sector, 1); bar.Barred()) {
        PrintBarredWrite(keys.CatalogPath != nullptr ? keys.CatalogPath : "the boot catalog", bar);
        return ResultCode::BootableSection;
    }
    return ResultCode::Ok;
}

// The image's own EFI sections, read before anything of the new catalog exists.
void KeepEfiSections(File& image, File* log, CatalogSlots& kept) {
    ReadEfiSections(image, kept);
    if (kept.Count == 0) {
        Print("*** Warning: No EFI boot entries to keep in the image's boot catalog\n\n");
        Log(log, "*** Warning: No EFI boot entries to keep in the image's boot catalog\n");
    }
}

// The default boot image with its load size; none for a catalog for UEFI alone, which
// gets its default entry from its EFI entries once they are in.
struct DefaultImage {
    BootImage Boot{0, 0, 0, 0};
    std::uint32_t Length = 0;
};

ResultCode FindDefaultImage(File& image, const BootKeys& keys, DefaultImage& found) {
    if (keys.DefaultPath == nullptr) return ResultCode::Ok;
    DirectoryRecord record;
    if (LookupBootPath(image, keys.DefaultPath, record) == 0) return CantFind(keys.DefaultPath);
    found.Boot = BootImageOf(record);
    found.Length = record.DataLength();
    if (!IsSet(ApplyLoadSize(found.Boot, keys.DefaultLoadSize, BootKey::DefaultLoad,
                             keys.DefaultPath))) {
        return ResultCode::BootableSection;
    }
    return ResultCode::Ok;
}

// The catalog in memory: the validation and default entries, the sections of BootGroup
// and BootEntry, then the EFI sections.
ResultCode FillCatalog(File& image, File& def, const BootKeys& keys, const BootImage& boot,
                       const CatalogSlots& keptEfi, BootCatalog& catalog) {
    InitBootCatalog(catalog, keys.Id, boot.MediaType, boot.StartSector, boot.SectorCount,
                    boot.LoadSegment);
    if (const ResultCode code = AddSections(image, def, catalog); code != ResultCode::Ok) {
        return code;
    }
    DropEmptyLastHeader(catalog);
    // The EFI sections come last: the kept ones, then those the section names.
    if (!IsSet(AppendKeptSections(catalog, keptEfi))) return TooMany();
    if (const ResultCode code = AddEfiSection(image, def, catalog, keys.EfiGroup);
        code != ResultCode::Ok) {
        return code;
    }
    // Kept sections that were asked for and not found leave no EFI image to boot.
    if (keys.DefaultPath == nullptr && !IsSet(MakeEfiDefault(catalog))) return DefaultRequired();
    return ResultCode::Ok;
}

// The boot info table (with GRUB's value) of the default image, patched into copies of
// its first two sectors once every check has passed. The table goes into a no-emulation
// image only: an emulated diskette or disk has a boot sector of its own at those bytes.
ResultCode PrepareInfoTable(File& image, const BootKeys& keys, const DefaultImage& boot,
                            std::uint32_t catalogSector, BootInfoSectors& table) {
    const std::uint32_t needed = IsSet(keys.Grub2) ? Bit::Grub2End : Bit::TableEnd;
    const char* key = IsSet(keys.Grub2) ? BootKey::Grub2Info : BootKey::InfoTable;
    const char* path = keys.DefaultPath;
    if (boot.Boot.MediaType != 0) {
        RefuseEmulated(key, path);
        return ResultCode::BootableSection;
    }
    if (boot.Length < needed) {
        Print("Error: Keyword '%s' needs a boot image of at least %u bytes, and %s has %u\n", key,
              static_cast<unsigned>(needed), path, static_cast<unsigned>(boot.Length));
        return ResultCode::BootableSection;
    }
    // The table's checksum covers the whole file: the catalog must not be part of it.
    const std::uint64_t sectors = (std::uint64_t{boot.Length} + SectorSize - 1) / SectorSize;
    if (catalogSector >= boot.Boot.StartSector &&
        catalogSector - std::uint64_t{boot.Boot.StartSector} < sectors) {
        Print(
            "Error: Keyword '%s' needs a boot image apart from the boot catalog, and %s "
            "holds it\n",
            key, path);
        return ResultCode::BootableSection;
    }
    // The table and GRUB's value go into the file's first two sectors, and the checksum
    // reads it to its end: all of it must lie where an edit may write.
    if (const BarredWrite bar =
            CheckSectorWrite(image, boot.Boot.StartSector, static_cast<std::int64_t>(sectors));
        bar.Barred()) {
        PrintBarredWrite(path, bar);
        return ResultCode::BootableSection;
    }
    if (!IsSet(PrepareBootInfoTable(image, boot.Boot.StartSector, boot.Length, keys.Grub2, table)))
        return ResultCode::UpdateFailed;
    return ResultCode::Ok;
}

// The catalog over its sector, then the table into the default image. Nothing is written
// for a set that cannot go back with its boot record: the catalog would point nowhere, and
// the terminator the image had would be lost.
ResultCode WriteCatalog(File& image, const BootKeys& keys, const BootCatalog& catalog,
                        std::uint32_t sector, const BootInfoSectors& table) {
    const DescriptorFit fit = FitDescriptorSet(Flag::Yes);
    if (!FitSucceeds(fit)) {
        PrintFitError(fit);
        return ResultCode::UpdateFailed;
    }
    // A catalog extent past the end of the file would make the write grow the image.
    SectorBuffer existing{};
    if (!IsSet(ReadSector(image, existing, sector))) return ResultCode::UpdateFailed;
    if (!IsSet(WriteSector(image, catalog, sector)))
        return WriteFailed(keys.CatalogPath, ResultCode::UpdateFailed, ResultCode::BootableSection);
    if (IsSet(keys.BootInfo) && !IsSet(WriteBootInfoTable(image, table)))
        return WriteFailed(keys.DefaultPath, ResultCode::UpdateFailed, ResultCode::BootableSection);
    return ResultCode::Ok;
}

// Everything behind the new boot record in the set.
ResultCode MakeCatalog(File& image, File& def, const BootKeys& keys, std::uint32_t catalogSector,
                       const CatalogSlots& keptEfi) {
    // Before the lookups below: the Joliet descriptor moves behind the boot record.
    FillBootRecord(catalogSector);
    DefaultImage defaultImage;
    if (const ResultCode code = FindDefaultImage(image, keys, defaultImage);
        code != ResultCode::Ok) {
        return code;
    }
    BootCatalog catalog{};
    if (const ResultCode code = FillCatalog(image, def, keys, defaultImage.Boot, keptEfi, catalog);
        code != ResultCode::Ok) {
        return code;
    }
    BootInfoSectors table;
    if (IsSet(keys.BootInfo)) {
        if (const ResultCode code =
                PrepareInfoTable(image, keys, defaultImage, catalogSector, table);
            code != ResultCode::Ok) {
            return code;
        }
    }
    return WriteCatalog(image, keys, catalog, catalogSector, table);
}

}  // namespace

ResultCode BuildBootCatalog(File& image, File& def, File* log) {
    Log(log, "*** Creating Boot Catalog\n");
    BootKeys keys;
    if (const ResultCode code = ReadBootKeys(def, keys); code != ResultCode::Ok) return code;
    std::uint32_t catalogSector = 0;
    if (const ResultCode code = PlaceCatalog(image, keys, catalogSector); code != ResultCode::Ok) {
        return code;
    }
    CatalogSlots keptEfi;
    if (IsSet(keys.KeepEfi)) KeepEfiSections(image, log, keptEfi);

    // A boot record read from the image is replaced whole; it comes back when the section
    // fails, so that a failed section leaves the set as it was read.
    const SectorBuffer keptBootRecord = Descriptors().BootRecord;
    const Flag keptHasBootRecord = Descriptors().HasBootRecord;
    if (const ResultCode code = MakeCatalog(image, def, keys, catalogSector, keptEfi);
        code != ResultCode::Ok) {
        SetBootRecord(keptBootRecord, keptHasBootRecord);
        return code;
    }
    Log(log, "\n");
    return ResultCode::Ok;
}

}  // namespace varnokt
