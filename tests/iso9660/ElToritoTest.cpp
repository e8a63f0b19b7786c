// The El Torito catalog as the edits read it: the sector the boot record names, and
// whether a valid catalog there loads a given no-emulation image.

#include <gtest/gtest.h>

#include <cstdint>

#include "iso9660/Iso9660.h"
#include "support/BootSlots.h"
#include "support/Fixture.h"

namespace varnokt::test {
namespace {

using ElToritoTest = ImageFixture;

TestImage WithCatalog(TestImage image, const Slots& slots) {
    return image.File("BOOT.CAT", BytesOf(CatalogOf(slots)));
}

TEST_F(ElToritoTest, FindsTheCatalogOnlyThroughAnElToritoBootRecord) {
    const Slots slots = {Validation(""), Bootable(0, 0, 4, 100)};
    const TestImage named = WithCatalog(TestImage().Primary().BootRecord().Terminator(), slots);
    Load(named);
    std::uint32_t sector = 0;
    ASSERT_TRUE(FindCatalogSector(sector));
    EXPECT_EQ(sector, named.ExtentOf("BOOT.CAT"));

    for (const TestImage& image :
         {WithCatalog(TestImage().Primary().Terminator(), slots),
          WithCatalog(TestImage().Primary().Descriptor(0).Terminator(), slots)}) {
        File& file = Load(image);
        EXPECT_FALSE(FindCatalogSector(sector));
        EXPECT_FALSE(CatalogLoadsImage(file, 100, 4));
    }
}

TEST_F(ElToritoTest, TellsWhetherTheCatalogLoadsAWholeNoEmulationImage) {
    Bytes badSum = Validation("");
    badSum[28] ^= 1;
    // 60 entries behind a header and the one asked for in the catalog's last slot.
    Slots full = {Validation(""), Bootable(0, 0, 1, 1), Header(0x91, 61, "")};
    for (int i = 0; i < 60; ++i) full.push_back(Entry(0xC0, 0, 1, 2, ""));
    full.push_back(Entry(0xC0, 0, 4, 100, ""));
    struct Case {
        const char* Name;
        Slots Catalog;
        bool Loads;
    };
    const Case cases[] = {
        {"the default entry", {Validation(""), Bootable(0, 0, 4, 100)}, true},
        {"a section entry with its driver bits",
         {Validation(""), Bootable(2, 0x7C0, 1, 50), Header(0x91, 1, "x"),
          Entry(0xC0, 0, 4, 100, "x")},
         true},
        {"an entry in the last slot", full, true},
        {"another count", {Validation(""), Bootable(0, 0, 5, 100)}, false},
        {"another start", {Validation(""), Bootable(0, 0, 4, 101)}, false},
        {"an emulated image", {Validation(""), Bootable(4, 0x7C0, 4, 100)}, false},
        {"an extension slot with the entry's bytes",
         {Validation(""), Bootable(0, 0, 1, 1), Header(0x91, 1, ""), Entry(0xC0, 0, 1, 2, ""),
          [] {
              Bytes b = Bootable(0, 0, 4, 100);
              b[0] = 0x44;
              return b;
          }()},
         false},
        {"a validation entry that does not sum to zero", {badSum, Bootable(0, 0, 4, 100)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        File& file = Load(WithCatalog(TestImage().Primary().BootRecord().Terminator(), c.Catalog));
        EXPECT_EQ(CatalogLoadsImage(file, 100, 4), c.Loads);
    }
}

}  // namespace
}  // namespace varnokt::test
