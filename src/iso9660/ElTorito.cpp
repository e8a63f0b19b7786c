// The El Torito boot catalog as the other edits read it: the sector the boot record
// names, its validation entry, and the boot entries it holds.

#include <algorithm>
#include <span>

#include "Iso9660.h"
#include "sectors/Sectors.h"

namespace varnokt {

std::uint16_t CatalogValidationSum(const SectorBuffer& catalog) {
    std::uint16_t sum = 0;
    for (std::size_t at = 0; at < Bc::SlotSize; at += 2) {
        sum = static_cast<std::uint16_t>(
            sum + ReadLe16(std::span<const std::uint8_t, 2>{catalog.data() + at, 2}));
    }
    return sum;
}

bool IsValidCatalog(const SectorBuffer& catalog) {
    if (catalog[0] != Bc::Validation || catalog[Bc::Key55] != 0x55 || catalog[Bc::KeyAA] != 0xAA)
        return false;
    return CatalogValidationSum(catalog) == 0;
}

bool FindCatalogSector(std::uint32_t& sector) {
    const SectorBuffer& record = Descriptors().BootRecord;
    if (!IsSet(Descriptors().HasBootRecord) ||
        !std::equal(Br::ElTorito, Br::ElTorito + sizeof Br::ElTorito - 1,
                    record.begin() + Br::SystemId))
        return false;
    sector = Le32At<Vd::BootCatalogSector>(record);
    return true;
}

// Every boot entry counts, wherever it stands: headers (0x90, 0x91) and extensions (0x44)
// never begin with the boot indicator.
bool CatalogLoadsImage(File& image, std::uint32_t startSector, std::uint16_t count) {
    std::uint32_t sector = 0;
    SectorBuffer catalog{};
    if (!FindCatalogSector(sector) || !IsSet(ReadSector(image, catalog, sector)) ||
        !IsValidCatalog(catalog))
        return false;
    for (std::size_t at = Bc::DefaultEntry; at <= Bc::LastSlot; at += Bc::SlotSize) {
        const std::span<const std::uint8_t, Bc::SlotSize> slot{catalog.data() + at, Bc::SlotSize};
        if (slot[0] != Bc::Bootable || (slot[Bc::MediaType] & 0x0F) != 0) continue;
        if (ReadLe32(slot.subspan<Bc::StartSector, 4>()) == startSector &&
            ReadLe16(slot.subspan<Bc::SectorCount, 2>()) == count)
            return true;
    }
    return false;
}

}  // namespace varnokt
