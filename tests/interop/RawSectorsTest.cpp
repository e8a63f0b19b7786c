// An image in raw 2352-byte sectors with valid EDC and parity, edited after the Mode 1
// question is answered "y": its user data must come out as the same edit of the plain
// image, every sector must be valid again, and nothing but user data and codes may change.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "interop/Peers.h"
#include "sectors/SectorCodes.h"
#include "support/RawSectors.h"
#include "support/SectorCheck.h"

namespace varnokt::test {
namespace {

// Covers label, boot catalog, links and removal in one edit. BootGroup gives the catalog a section
// beyond its default entry, which matters for pycdlib below.
const char* const Definition =
    "[Identification]\nVolumeLabel = RAW_LABEL\n"
    "[Bootable]\nBootCatalogFileName = \\BOOT\\BOOT.CAT\nDefaultBootEntry = \\BOOT\\NOEMUL.IMG\n"
    "BootGroup = GROUP\nBootEntry = FLOPPY, \\BOOT\\FLOPPY.IMG\n"
    "[Links]\nA.TXT = B.TXT\nMANY\\FILE55.TXT = DOCS\\NOTES.TXT\n"
    "[Remove]\nDOCS\\GUIDE.TXT\nMANY\\FILE50.TXT\n";

struct RawCase {
    const char* Name;
    RawLayout Layout;
};

class RawImage : public ::testing::TestWithParam<RawCase> {};

// The program's own edit of the plain image serves as the expected result, so this test shows that
// raw and plain edits agree; the readers at the end look at the content itself.
TEST_P(RawImage, UserDataTakesTheEditOfThePlainImageAndEverySectorStaysValid) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_READERS();
    if (GetParam().Layout == RawLayout::Mode1) VARNOKT_REQUIRE_TOOL("bchunk", "bchunk");
    TempDir dir;
    MakeTree(dir.File("tree"));
    const Mastering mastering{
        "GenisoimageJolietBoot",
        "genisoimage",
        "-J -b BOOT/PLACE.IMG -no-emul-boot -boot-load-size 4 -c BOOT/BOOT.CAT",
        true,
        true,
        false};
    const std::string plain = dir.File("plain.iso");
    ASSERT_EQ(Master(mastering, dir.File("tree"), plain).Status, 0);
    // Kept unedited in memory, as the reference for finding changes outside data and codes.
    const Bytes raw = WrapSectors(ReadFileBytes(plain), GetParam().Layout);
    const std::string rawPath = dir.File("image.bin");
    WriteFileBytes(rawPath, raw);
    // Sector 16 is 00:02:16 on the disc.
    ASSERT_EQ(raw[16 * RawSectorBytes + 12], 0x00);
    // The header after the 12 sync bytes holds minute, second and frame in BCD. Addresses start
    // 150 frames in, so sector 16 is frame 166 = 2 * 75 + 16, written 0x02, 0x16.
    ASSERT_EQ(raw[16 * RawSectorBytes + 13], 0x02);
    ASSERT_EQ(raw[16 * RawSectorBytes + 14], 0x16);

    WriteFileText(dir.File("edit.def"), Definition);
    const ProgramRun plainRun = RunProgram({plain, dir.File("edit.def")});
    ASSERT_EQ(plainRun.Status, 0) << plainRun.Console;
    const ProgramRun rawRun = RunProgram({rawPath, dir.File("edit.def")}, "y");
    ASSERT_EQ(rawRun.Status, 0) << rawRun.Console;
    // The question is expected for both layouts, Mode 1 included, and the match takes in the
    // echoed answer.
    EXPECT_NE(
        rawRun.Console.find("Warning! May be not 'CD-ROM Mode 1' image file. Continue? [Y/N]: y\n"),
        std::string::npos)
        << rawRun.Console;

    const Bytes edited = ReadFileBytes(rawPath);
    const RawFormat format{RawSectorBytes,
                           static_cast<std::uint32_t>(UserDataAt(GetParam().Layout))};
    EXPECT_EQ(FirstInvalidRawSector(edited, 0, format), "");
    // Validity alone would miss a header or subheader that was changed and then sealed with
    // matching codes.
    EXPECT_EQ(FirstChangeOutsideDataAndCodes(edited, raw, format), "");
    // Read after plainRun, so this is the edited plain image.
    const Bytes expected = ReadFileBytes(plain);
    std::string unwrapped = dir.File("unwrapped.iso");
    WriteFileBytes(unwrapped, UnwrapSectors(edited, GetParam().Layout));
    EXPECT_EQ(FirstDifference(ReadFileBytes(unwrapped), expected), "");
    if (GetParam().Layout == RawLayout::Mode1) {
        // bchunk takes the user data out of a Mode 1 track by itself.
        WriteFileText(dir.File("image.cue"),
                      "FILE \"image.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
        // Runs inside the directory because the cue sheet names image.bin without a path and
        // bchunk writes track01.iso to the current directory.
        const CommandRun bchunk =
            RunCommand("cd " + Quote(dir.Path()) + " && bchunk image.bin image.cue track");
        ASSERT_EQ(bchunk.Status, 0) << bchunk.Output;
        // From here on the Mode 1 case gives the readers bchunk's extraction, while the other
        // layout keeps the result of UnwrapSectors.
        unwrapped = dir.File("track01.iso");
        EXPECT_EQ(FirstDifference(ReadFileBytes(unwrapped), expected), "");
    }

    // And the readers see in it what they see in the edited plain image.
    for (const TreeReader& reader : TreeReaders()) {
        SCOPED_TRACE(reader.Name);
        // The reader's index makes the directory name unique. The subtraction holds only while
        // TreeReaders() returns the same container on each call.
        const std::string work =
            dir.File(std::string("work-") + std::to_string(&reader - TreeReaders().data()));
        RunCommand("mkdir -p " + Quote(work + "/a") + " " + Quote(work + "/b"));
        const TreeView fromRaw = reader.Read(unwrapped, work + "/a");
        if (reader.Package == std::string("python3-pycdlib")) {
            // The failure is pinned, so this line reports it if pycdlib starts to open such a
            // catalog.
            EXPECT_EQ(fromRaw.count("!failed"), 1u) << "pycdlib opened a catalog with sections";
            continue;
        }
        // The message is built only when the count is not 0, so begin() has an entry to point to.
        EXPECT_EQ(fromRaw.count("!failed"), 0u) << fromRaw.begin()->second;
        // Raw and plain views would also agree if neither had been edited; the added link and the
        // removed file show that the edit took place.
        EXPECT_EQ(fromRaw.count("A.TXT"), 1u);
        EXPECT_EQ(fromRaw.count("DOCS/GUIDE.TXT"), 0u);
        EXPECT_EQ(ViewDifference(fromRaw, reader.Read(plain, work + "/b")), "");
    }
    EXPECT_EQ(LineAfter(RunCommand("isoinfo -d -i " + Quote(unwrapped)).Output, "Volume id: "),
              "RAW_LABEL");
}

INSTANTIATE_TEST_SUITE_P(Raw, RawImage,
                         ::testing::Values(RawCase{"Mode1", RawLayout::Mode1},
                                           RawCase{"DataAt24", RawLayout::Mode2Form1}),
                         [](const ::testing::TestParamInfo<RawCase>& param) {
                             // Becomes part of the test's name, so it must be unique and hold only
                             // letters, digits and underscores.
                             return param.param.Name;
                         });

// An MPEG-1 video stream of a few packs, just enough for vcdimager to master a disc.
Bytes TinyMpeg() {
    // The video comes to 20 + 8 * 2008 + 4 = 16088 bytes, which the loop below cuts into 7 packs
    // of 2324 bytes.
    Bytes video = {0, 0, 1, 0xB3, 0x16, 0x00, 0xF0, 0xC4, 0x02, 0xCE, 0xE0, 0xA4,  // 352x240
                   0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00};                         // a GOP
    for (int picture = 0; picture < 8; ++picture) {
        const Bytes header = {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8};
        video.insert(video.end(), header.begin(), header.end());
        video.insert(video.end(), 2000, 0);
    }
    const Bytes end = {0, 0, 1, 0xB7};
    video.insert(video.end(), end.begin(), end.end());
    Bytes stream;
    for (std::size_t at = 0; at < video.size();) {
        Bytes pack = {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91};
        if (at == 0) {
            const Bytes system = {0,    0,    1,    0xBB, 0,    9,    0x80, 0x1B,
                                  0x91, 0x05, 0xE1, 0xFF, 0xE0, 0xE0, 0x2E};
            pack.insert(pack.end(), system.begin(), system.end());
        }
        // The 7 is the size of the packet header below. The first pack has 2324 - 27 - 7 = 2290
        // bytes of room because of its system header, the later ones 2305.
        const std::size_t room = 2324 - pack.size() - 7;
        const std::size_t take = std::min(room, video.size() - at);
        // The length field counts what follows it: the 0x0F byte and the video data. For 2290
        // bytes it is 2291, stored as 0x08, 0xF3.
        const Bytes packet = {0,
                              0,
                              1,
                              0xE0,
                              static_cast<std::uint8_t>((take + 1) >> 8),
                              static_cast<std::uint8_t>(take + 1),
                              0x0F};
        pack.insert(pack.end(), packet.begin(), packet.end());
        pack.insert(pack.end(), video.begin() + static_cast<std::ptrdiff_t>(at),
                    video.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        // A full pack has no space for the 6-byte padding header and skips this. The last one
        // carries 2273 video bytes, stands at 2292, and gets 26 bytes of padding.
        if (pack.size() + 6 <= 2324) {  // a padding packet fills the pack
            const std::size_t pad = 2324 - pack.size() - 6;
            const Bytes padding = {
                0, 0, 1, 0xBE, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)};
            pack.insert(pack.end(), padding.begin(), padding.end());
            pack.insert(pack.end(), pad, 0xFF);
        }
        stream.insert(stream.end(), pack.begin(), pack.end());
    }
    return stream;
}

// Known answers from another program: vcdimager masters a Video CD with raw Mode 2
// sectors, its file system in Form 1 sectors with EDC and parity of its own making.
// Each of them is valid by the test's check and comes out of the program's encoder byte
// for byte; after a label edit every Form 1 sector is valid still, and the Form 2
// sectors of the video are untouched.
TEST(VideoCd, FormOneSectorsOfAnotherMasteringToolAreKnownAnswers) {
    VARNOKT_REQUIRE_TOOL("vcdimager", "vcdimager");
    struct Layout {
        // Pasted straight in front of the next option, so a value that is not empty needs its
        // trailing space.
        const char* Option;
        RawFormat Format;
    };
    // Data starts after 12 bytes of sync, 4 of header and 8 of subheader, at 24; sectors of 2336
    // bytes lack the first 16, which leaves 8.
    for (const Layout layout : {Layout{"", {2352, 24}}, Layout{"--sector-2336 ", {2336, 8}}}) {
        SCOPED_TRACE(layout.Format.BytesPerSector);
        const std::size_t step = layout.Format.BytesPerSector;
        const bool withSync = step == 2352;
        TempDir dir;
        WriteFileBytes(dir.File("video.mpg"), TinyMpeg());
        const CommandRun master =
            RunCommand("cd " + Quote(dir.Path()) + " && vcdimager " + layout.Option +
                       "-t vcd2 -c disc.cue -b disc.bin video.mpg");
        ASSERT_EQ(master.Status, 0) << master.Output;
        const Bytes disc = ReadFileBytes(dir.File("disc.bin"));
        ASSERT_EQ(disc.size() % step, 0u);
        const std::size_t count = disc.size() / step;
        // Sector n as a whole 2352-byte frame (no sync and a zero header for 2336 bytes).
        const auto frameOf = [&](const Bytes& file, std::size_t n) {
            // Short sectors are copied to offset 16, so offsets such as Raw::Form1Edc fit both
            // layouts.
            RawFrame frame{};
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(n * step), step,
                        frame.begin() + (withSync ? 0 : 16));
            return frame;
        };
        std::size_t formOne = 0;
        for (std::size_t n = 0; n < count; ++n) {
            const RawFrame frame = frameOf(disc, n);
            if (RawFormOf(frame, withSync) != RawForm::Mode2Form1) continue;
            ++formOne;
            EXPECT_EQ(RawSectorFault(disc.data() + n * step, layout.Format,
                                     static_cast<std::uint32_t>(n)),
                      "")
                << n;
            RawFrame resealed = frame;
            // Clears the EDC and all that follows it, so the comparison passes only if
            // SealRawFrame computes every one of those bytes again.
            std::fill(resealed.begin() + Raw::Form1Edc, resealed.end(), std::uint8_t{0});
            SealRawFrame(resealed, RawForm::Mode2Form1);
            EXPECT_TRUE(resealed == frame) << "sector " << n;
        }
        // Without a lower bound the loop would pass even if no sector were recognized as Form 1.
        EXPECT_GE(formOne, 150u) << "the file system and the Video CD's own files";

        WriteFileText(dir.File("edit.def"), "[Identification]\nVolumeLabel = EDITED_VCD\n");
        const ProgramRun run =
            RunProgram({dir.File("disc.bin"), dir.File("edit.def"), dir.File("edit.log")}, "y");
        ASSERT_EQ(run.Status, 0) << run.Console;
        const Bytes edited = ReadFileBytes(dir.File("disc.bin"));
        // The loop below reads count sectors from both buffers, so a shorter file must stop the
        // test here.
        ASSERT_EQ(edited.size(), disc.size());
        // The volume identifier is at byte 40 of the descriptor in sector 16: 16 * 2352 + 24 + 40
        // = 37696 with sync.
        const auto label =
            edited.begin() + static_cast<std::ptrdiff_t>(16 * step + layout.Format.DataAt + 40);
        EXPECT_EQ(std::string(label, label + 10), "EDITED_VCD");
        for (std::size_t n = 0; n < count; ++n) {
            const RawFrame frame = frameOf(edited, n);
            const RawFrame was = frameOf(disc, n);
            if (RawFormOf(frame, withSync) == RawForm::Mode2Form1) {
                EXPECT_EQ(RawSectorFault(edited.data() + n * step, layout.Format,
                                         static_cast<std::uint32_t>(n)),
                          "")
                    << n;
                // The subheader must survive the edit. For 2336-byte sectors the first 16 bytes
                // are zero on both sides, so only the subheader is really compared.
                EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 24, was.begin()))
                    << "sector " << n;
            } else {
                EXPECT_TRUE(frame == was) << "sector " << n;
            }
        }
        // The leading space keeps a count such as 10 from matching.
        EXPECT_NE(ReadProgramText(dir.File("edit.log")).find(" 0 left as they were"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace varnokt::test
