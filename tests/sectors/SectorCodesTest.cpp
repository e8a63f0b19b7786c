// The EDC and parity of raw sectors, held against the test's own check, which works them
// out another way (a CRC bit by bit, the syndromes of every codeword).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sectors/SectorCodes.h"
#include "support/RawSectors.h"
#include "support/SectorCheck.h"

namespace varnokt::test {
namespace {

// Format holds the bytes per sector and the place of the user data. Builder picks the matching
// layout of the test's own builder. In the last entry the data stands at 8 instead of 24, because
// the 16 bytes of sync and header are not in the file.
struct Layout {
    const char* Name;
    RawFormat Format;
    RawLayout Builder;
};
const Layout Layouts[] = {
    {"Mode 1", {2352, 16}, RawLayout::Mode1},
    {"Mode 2 Form 1", {2352, 24}, RawLayout::Mode2Form1},
    {"Mode 2 Form 1 without sync and header", {2336, 8}, RawLayout::Mode2Form1},
};

// Logical sector n as a 2352-byte frame with data of a pattern, its codes left zero.
RawFrame FrameWithData(RawLayout layout, std::uint32_t n, std::uint32_t seed) {
    RawFrame frame{};
    std::fill_n(frame.begin() + 1, 10, std::uint8_t{0xFF});
    const auto bcd = [](std::uint32_t v) {
        return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
    };
    const std::uint32_t address = n + 150;
    frame[12] = bcd(address / 4500);
    frame[13] = bcd(address / 75 % 60);
    frame[14] = bcd(address % 75);
    frame[15] = layout == RawLayout::Mode1 ? 1 : 2;  // the mode
    if (layout == RawLayout::Mode2Form1) {
        // The subheader: file, channel, submode, coding, twice, from byte 16 on.
        const std::uint8_t subheader[8] = {1, 2, 0x09, 0, 1, 2, 0x09, 0};
        std::copy(std::begin(subheader), std::end(subheader), frame.begin() + 16);
    }
    for (std::size_t i = 0; i < 2048; ++i) {
        frame[UserDataAt(layout) + i] = static_cast<std::uint8_t>((i + seed) * 2654435761u >> 11);
    }
    return frame;
}

// The sector as it stands in a file of the layout.
Bytes InFile(const RawFrame& frame, RawFormat format) {
    return format.BytesPerSector == 2336 ? Bytes(frame.begin() + 16, frame.end())
                                         : Bytes(frame.begin(), frame.end());
}

TEST(SectorCodes, SealedSectorsPassTheIndependentCheckAndAgreeWithTheTestBuilder) {
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.Name);
        const bool withSync = layout.Format.BytesPerSector != 2336;
        for (const std::uint32_t n : {0u, 16u, 4499u, 333000u}) {
            RawFrame frame = FrameWithData(layout.Builder, n, n);
            // A file of this layout has no sync or header to read, so they are blanked. The second
            // frame below needs the same, since whole frames are compared.
            if (!withSync) std::fill_n(frame.begin(), 16, std::uint8_t{0});
            const RawForm form = RawFormOf(frame, withSync);
            ASSERT_EQ(form,
                      layout.Builder == RawLayout::Mode1 ? RawForm::Mode1 : RawForm::Mode2Form1);
            // With the code fields still zero the EDC must fail. Otherwise the success after
            // sealing would prove nothing.
            EXPECT_FALSE(RawEdcIsValid(frame, form));
            SealRawFrame(frame, form);
            EXPECT_TRUE(RawEdcIsValid(frame, form));
            EXPECT_EQ(RawSectorFault(InFile(frame, layout.Format).data(), layout.Format, n), "")
                << n;
            // The same data is sealed by the test's builder, so the final comparison covers every
            // EDC and parity byte and also shows that sealing left the data alone.
            RawFrame built = FrameWithData(layout.Builder, n, n);
            if (!withSync) std::fill_n(built.begin(), 16, std::uint8_t{0});
            SealSector(built.data(), layout.Builder);
            EXPECT_EQ(frame, built) << n;
        }
    }
}

TEST(SectorCodes, TheCheckFindsAnyOneByteChanged) {
    for (const Layout& layout : Layouts) {
        SCOPED_TRACE(layout.Name);
        RawFrame frame = FrameWithData(layout.Builder, 20, 7);
        SealRawFrame(frame, RawFormOf(frame, true));
        Bytes sector = InFile(frame, layout.Format);
        ASSERT_EQ(RawSectorFault(sector.data(), layout.Format, 20), "");
        std::size_t missed = 0;
        for (std::size_t i = 0; i < sector.size(); ++i) {
            // The lowest and the highest bit of each byte are tried in turn.
            for (const std::uint8_t flip : {0x01, 0x80}) {
                sector[i] ^= flip;
                if (RawSectorFault(sector.data(), layout.Format, 20).empty()) ++missed;
                // The second XOR restores the byte, so each trial differs from the sealed sector
                // in one byte only.
                sector[i] ^= flip;
            }
        }
        EXPECT_EQ(missed, 0u);
    }
}

TEST(SectorCodes, OnlyDataSectorsWithCodesAreRecognised) {
    struct Case {
        const char* Name;
        RawLayout Layout;
        std::size_t At;
        std::uint8_t Value;
        bool WithSync;
        RawForm Form;
    };
    const Case cases[] = {
        {"Mode 1", RawLayout::Mode1, 0, 0x00, true, RawForm::Mode1},
        {"Mode 2 Form 1", RawLayout::Mode2Form1, 0, 0x00, true, RawForm::Mode2Form1},
        {"a sync byte wrong", RawLayout::Mode1, 5, 0xFE, true, RawForm::Other},
        {"the sync's second byte wrong", RawLayout::Mode1, 1, 0x7F, true, RawForm::Other},
        {"the sync's last byte wrong", RawLayout::Mode2Form1, 11, 0x01, true, RawForm::Other},
        {"mode 0", RawLayout::Mode1, 15, 0, true, RawForm::Other},
        {"mode 3", RawLayout::Mode1, 15, 3, true, RawForm::Other},
        {"Form 2 in the first submode", RawLayout::Mode2Form1, 18, 0x28, true, RawForm::Other},
        {"Form 2 in the second submode", RawLayout::Mode2Form1, 22, 0x28, true, RawForm::Other},
        {"no sync: Mode 2 Form 1", RawLayout::Mode2Form1, 0, 0x55, false, RawForm::Mode2Form1},
        {"no sync: Form 2", RawLayout::Mode2Form1, 18, 0x20, false, RawForm::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        RawFrame frame = FrameWithData(c.Layout, 16, 1);
        frame[c.At] = c.At == 0 ? frame[0] : c.Value;
        if (!c.WithSync) std::fill_n(frame.begin(), 16, c.Value);
        EXPECT_EQ(RawFormOf(frame, c.WithSync), c.Form);
        EXPECT_FALSE(RawEdcIsValid(frame, RawForm::Other));
    }
}

TEST(SectorCodes, TheEdcIsValidOnlyForTheBytesItCovers) {
    for (const RawLayout layout : {RawLayout::Mode1, RawLayout::Mode2Form1}) {
        RawFrame frame = FrameWithData(layout, 17, 3);
        const RawForm form = RawFormOf(frame, true);
        SealRawFrame(frame, form);
        // Mode 1's EDC covers sync, header and data up to 2064; Mode 2's from the
        // subheader at 16 to 2072.
        const std::size_t from = layout == RawLayout::Mode1 ? 0 : 16;
        const std::size_t to = (layout == RawLayout::Mode1 ? 2064 : 2072) + 4;
        for (const std::size_t at :
             {from, from + 15, std::size_t{12}, to - 5, to - 1, to, RawFrameSize - 1}) {
            SCOPED_TRACE(at);
            RawFrame changed = frame;
            changed[at] ^= 0x04;
            EXPECT_EQ(RawEdcIsValid(changed, form), at < from || at >= to ? true : false);
        }
    }
    // The seal covers the same bytes, the first one too, whatever it holds.
    RawFrame frame = FrameWithData(RawLayout::Mode1, 17, 3);
    frame[0] = 0x5A;
    SealRawFrame(frame, RawForm::Mode1);
    EXPECT_TRUE(RawEdcIsValid(frame, RawForm::Mode1));
    // The EDC of nothing is 0; of one byte 1, the table's entry; of a few bytes, the CRC
    // taken bit by bit.
    const std::uint8_t one = 1;
    EXPECT_EQ(SectorEdc(&one, 0), 0u);
    EXPECT_EQ(SectorEdc(&one, 1), 0x90910101u);
    const auto bitwise = [](const std::uint8_t* bytes, std::size_t count) {
        std::uint32_t edc = 0;
        for (std::size_t i = 0; i < count; ++i) {
            edc ^= bytes[i];
            for (int bit = 0; bit < 8; ++bit) edc = (edc >> 1) ^ ((edc & 1) != 0 ? 0xD8018001u : 0);
        }
        return edc;
    };
    for (const std::size_t count : {2u, 3u, 7u, 9u, 15u, 17u}) {
        EXPECT_EQ(SectorEdc(frame.data() + 16, count), bitwise(frame.data() + 16, count)) << count;
    }
}

// Faults of the mutation check that no input tells apart from the code as it stands:
// - TimesAlpha testing doubled & 0x101 for 0x100: doubled is x shifted left, its lowest
//   bit always 0; nor the two field tables of 257 entries, indexed by a byte, nor
//   TimesAlpha or OverOnePlusAlpha built from entry 1 on (entry 0 is the 0 they start with).
// - The EDC's eight-byte steps taken while i + 8 < count, or i + 9 <= count: the last
//   eight bytes go through the byte-wise loop, which gives the same CRC.
// - StoreEdc's or RawEdcIsValid's span built with a count of 5: a span of fixed extent has
//   4 bytes whatever count says (only a build with library assertions checks it).
// - The Q diagonals' index wrapped only past the area: it lands on the area's end only for
//   the diagonals' first bytes, after the last pair of diagonals, where it is read no more.
// - The P parity's output loop run once more (c <= 86, or c < 87), or the Q diagonals'
//   (d <= 52, or d < 53): each reads or writes past its two sums, which is undefined; in the
//   default build it changes no byte, and the asan workflow stops at it.
// - A ninth EDC table, EDC tables of 257 entries, or P sums and weights of 87 columns and
//   Q sums and weights of 53: never used. The EDC tables built from entry
//   1 on: entry 0 is 0 in each of them, as the zeros they start with.

}  // namespace
}  // namespace varnokt::test
