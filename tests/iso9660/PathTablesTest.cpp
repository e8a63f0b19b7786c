// The path tables: edits in memory written back into genisoimage's images and read by
// isoinfo (plain and Joliet) and pycdlib against a model of the tree that this file sorts
// on its own; the tables of small test images for what a hostile table may hold, the
// edits' refusals, a table that outgrows its sectors and the descriptors that follow it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "driver/Driver.h"
#include "iso9660/Iso9660.h"
#include "sectors/Sectors.h"
#include "support/Fixture.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// Sectors handed out from `Next` on, and what the tables did with them.
struct Room final : PathTableSectors {
    std::int64_t Next = -1;  // -1: none
    std::vector<std::pair<std::int64_t, std::uint32_t>> Taken, GivenBack, Left;

    std::int64_t TakeSectors(std::uint32_t count) override {
        if (Next < 0) return -1;
        Taken.emplace_back(Next, count);
        Next += count;
        return Taken.back().first;
    }
    void GiveBackSectors(std::int64_t first, std::uint32_t count) override {
        GivenBack.emplace_back(first, count);
    }
    void LeftSectors(std::int64_t first, std::uint32_t count) override {
        Left.emplace_back(first, count);
    }
};

// One directory of a tree, as the model holds it.
struct Dir {
    std::string Path;  // "" for the root, else "/A/B"
    std::uint32_t Extent = 0;
};
using Model = std::vector<Dir>;

std::string ParentOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}
std::string NameOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// A table row as isoinfo -p prints it, and as the model says it must be.
struct Row {
    std::size_t Number = 0;
    std::size_t Parent = 0;
    std::uint32_t Extent = 0;
    std::string Name;
    bool operator==(const Row&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.Number << ": " << r.Parent << " " << r.Extent << " '" << r.Name << "'";
}

// The order ISO 9660 gives, worked out here on the model's own terms: breadth first,
// siblings by their names padded with spaces (ASCII names: in UCS-2 the same order).
std::vector<Row> Sorted(const Model& model) {
    const auto less = [](const std::string& a, const std::string& b) {
        const std::size_t n = std::max(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char x = i < a.size() ? a[i] : ' ';
            const unsigned char y = i < b.size() ? b[i] : ' ';
            if (x != y) return x < y;
        }
        return false;
    };
    std::vector<Dir> order;
    for (const Dir& d : model) {
        if (d.Path.empty()) order.push_back(d);
    }
    std::vector<Row> rows;
    for (std::size_t k = 0; k < order.size(); ++k) {
        std::vector<Dir> children;
        for (const Dir& d : model) {
            if (!d.Path.empty() && ParentOf(d.Path) == order[k].Path) children.push_back(d);
        }
        std::sort(children.begin(), children.end(),
                  [&](const Dir& a, const Dir& b) { return less(NameOf(a.Path), NameOf(b.Path)); });
        order.insert(order.end(), children.begin(), children.end());
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
        std::size_t parent = 1;
        for (std::size_t j = 0; j < k; ++j) {
            if (k > 0 && order[j].Path == ParentOf(order[k].Path)) parent = j + 1;
        }
        rows.push_back({k + 1, parent, order[k].Extent, NameOf(order[k].Path)});
    }
    return rows;
}

std::vector<Row> IsoinfoRows(const std::string& image, bool joliet) {
    const CommandRun run =
        RunCommand("isoinfo -p " + std::string(joliet ? "-J " : "") + "-i " + Quote(image));
    EXPECT_EQ(run.Status, 0) << run.Output;
    static const std::regex line(R"(^\s*(\d+):\s+(\d+)\s+([0-9a-fA-F]+) ?(.*)$)");
    std::vector<Row> rows;
    std::istringstream lines(run.Output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) continue;
        rows.push_back({std::stoul(m[1]), std::stoul(m[2]),
                        static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16)), m[4]});
    }
    return rows;
}

Model ModelOf(const std::vector<Row>& rows) {
    Model model;
    for (const Row& r : rows) {
        model.push_back(
            {r.Number == 1 ? std::string() : model.at(r.Parent - 1).Path + "/" + r.Name, r.Extent});
    }
    return model;
}

Dir& Find(Model& model, const std::string& path) {
    for (Dir& d : model) {
        if (d.Path == path) return d;
    }
    ADD_FAILURE() << "no directory " << path;
    return model.front();
}

std::string PycdlibOpens(const std::string& image) {
    const CommandRun run = RunCommand(
        "/usr/bin/python3 -c 'import sys, pycdlib; pycdlib.PyCdlib().open(sys.argv[1])' " +
        Quote(image) + " 2>&1");
    return run.Status == 0 ? "" : run.Output;
}

// Directory records edited in the image's bytes, as the edits that move and remove
// directories do beside the tables, so that pycdlib finds a table entry for each.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
void PutBoth32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        b[at + i] = b[at + 7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
// Each record of the directory whose "." record stands at the start of `extent`.
template <typename Visit>
void ForEachRecord(Bytes& b, std::uint32_t extent, Visit visit) {
    const std::size_t first = std::size_t{extent} * 2048;
    const std::size_t sectors = (Le32(b, first + Dr::DataLength) + 2047) / 2048;
    for (std::size_t s = 0; s < sectors; ++s) {
        const std::size_t base = first + s * 2048;
        for (std::size_t at = 0; at < 2048 && b[base + at] != 0; at += b[base + at]) {
            visit(base, base + at);
        }
    }
}
// The directory's sectors copied to `to`; its ".", its parent's record and its children's
// ".." name the copy.
void MoveDirectory(Bytes& b, Model& model, std::uint32_t from, std::uint32_t to) {
    const std::size_t length = Le32(b, std::size_t{from} * 2048 + Dr::DataLength);
    std::copy_n(b.begin() + std::ptrdiff_t{from} * 2048, (length + 2047) / 2048 * 2048,
                b.begin() + std::ptrdiff_t{to} * 2048);
    for (Dir& d : model) {
        if (d.Extent == from) d.Extent = to;
    }
    for (const Dir& d : model) {
        ForEachRecord(b, d.Extent, [&](std::size_t, std::size_t at) {
            if (Le32(b, at + Dr::ExtentLocation) == from) PutBoth32(b, at + Dr::ExtentLocation, to);
        });
    }
}
// The record of the directory at `extent` taken out of its parent's sector.
void DeleteRecord(Bytes& b, std::uint32_t parent, std::uint32_t extent) {
    ForEachRecord(b, parent, [&](std::size_t base, std::size_t at) {
        if (b[at] == 0 || Le32(b, at + Dr::ExtentLocation) != extent) return;
        const std::size_t length = b[at];
        std::copy(b.begin() + std::ptrdiff_t(at + length), b.begin() + std::ptrdiff_t(base + 2048),
                  b.begin() + std::ptrdiff_t(at));
        std::fill_n(b.begin() + std::ptrdiff_t(base + 2048 - length), length, 0);
    });
}

Bytes NameBytes(const std::string& name, bool joliet) {
    return joliet ? JolietBytes(name) : TextBytes(name);
}

class PathTablesTest : public ImageFixture {
protected:
    File& LoadPath(const std::string& path) {
        CloseFile(image_);
        ForgetImage();
        image_ = OpenOrFail(path, OpenMode::UpdateBinary);
        EXPECT_EQ(FindImageGeometry(image_, nullptr), ResultCode::Ok);
        EXPECT_EQ(ReadVolumes(image_, nullptr, RunMode::Edit), ResultCode::Ok);
        return image_;
    }
};

enum class Edit : std::uint8_t { None, Move, Insert, Rename, Remove, Grow };

struct EditCase {
    const char* Name;
    Edit Kind;
    const char* IsoPath;
    const char* JolietPath;
    const char* IsoName = "";  // new name
    const char* JolietName = "";
};

TEST_F(PathTablesTest, EditsOfGenisoimagesTablesAreWhatIsoinfoAndPycdlibRead) {
    VARNOKT_REQUIRE_TOOL("genisoimage", "genisoimage");
    VARNOKT_REQUIRE_TOOL("isoinfo", "genisoimage");
    VARNOKT_REQUIRE_TOOL("/usr/bin/python3", "python3-pycdlib");
    const std::string tree = dir_.File("tree");
    for (const char* d : {"alpha/beta/gamma/delta", "alpha/beta/epsilon", "alpha/b_c", "Alpha2/x",
                          "ab", "abc/def", "a.b", "zeta/eta/theta", "Mixed Case/sub"}) {
        fs::create_directories(tree + "/" + d);
    }
    WriteFileText(tree + "/alpha/beta/file.txt", "data\n");
    const std::string mastered = dir_.File("mastered.iso");
    const CommandRun master =
        RunCommand("genisoimage -quiet -J -R -o " + Quote(mastered) + " " + Quote(tree) + " 2>&1");
    ASSERT_EQ(master.Status, 0) << master.Output;
    const std::vector<Row> original[2] = {IsoinfoRows(mastered, false),
                                          IsoinfoRows(mastered, true)};
    ASSERT_EQ(original[0].size(), 18u);
    // The model sorts as genisoimage does: the test's order is the tool's.
    for (int j = 0; j < 2; ++j) EXPECT_EQ(original[j], Sorted(ModelOf(original[j])));
    const std::uint32_t padding =
        Le32(ReadFileBytes(mastered), 16 * 2048 + 80) - 100;  // zeros: genisoimage's 150

    const EditCase cases[] = {
        {"nothing edited: the same bytes", Edit::None, "", ""},
        {"a directory with a subtree moved", Edit::Move, "/ALPHA/BETA", "/alpha/beta"},
        {"a new directory among its siblings", Edit::Insert, "/ALPHA", "/alpha", "ALPHA1",
         "alpha1"},
        {"a new first directory of the root", Edit::Insert, "", "", "A", "A"},
        {"a new directory of a level of its own", Edit::Insert, "/ALPHA/BETA/GAMMA/DELTA",
         "/alpha/beta/gamma/delta", "OMEGA", "omega"},
        {"a directory renamed to the end, its subtree after it", Edit::Rename, "/ALPHA", "/alpha",
         "ZZ", "zz"},
        {"a directory renamed to the front, its subtree after it", Edit::Rename, "/ABC", "/abc",
         "AAA", "Aaa"},
        {"a subtree removed", Edit::Remove, "/ALPHA/BETA", "/alpha/beta"},
        {"a leaf removed", Edit::Remove, "/AB", "/ab"},
        {"tables that outgrow their sectors move", Edit::Grow, "/ZETA", "/zeta"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        const std::string path = dir_.File("edited.iso");
        fs::copy_file(mastered, path, fs::copy_options::overwrite_existing);
        File& image = LoadPath(path);
        Model models[2];
        Room room;
        room.Next = padding;
        for (int j = 0; j < 2; ++j) {
            const bool joliet = j == 1;
            Model& model = models[j];
            model = ModelOf(original[j]);
            ASSERT_EQ(ReadPathTable(image, joliet ? PathTableOf::Joliet : PathTableOf::Primary),
                      PathTableRead::Read);
            ASSERT_EQ(PathTableEntryCount(), model.size());
            const std::string target = joliet ? c.JolietPath : c.IsoPath;
            const Bytes name = NameBytes(joliet ? c.JolietName : c.IsoName, joliet);
            switch (c.Kind) {
                case Edit::None:
                    break;
                case Edit::Move: {
                    const std::uint32_t from = Find(model, target).Extent;
                    const auto to = static_cast<std::uint32_t>(padding + 40 + 10 * j);
                    ASSERT_EQ(SetPathTableExtent(from, to), PathTableChange::Done);
                    Find(model, target).Extent = to;
                    break;
                }
                case Edit::Insert: {
                    const auto extent = static_cast<std::uint32_t>(padding + 60 + j);
                    ASSERT_EQ(InsertPathTableEntry(Find(model, target).Extent, name.data(),
                                                   name.size(), extent),
                              PathTableChange::Done);
                    model.push_back({target + "/" + (joliet ? c.JolietName : c.IsoName), extent});
                    break;
                }
                case Edit::Rename: {
                    ASSERT_EQ(
                        RenamePathTableEntry(Find(model, target).Extent, name.data(), name.size()),
                        PathTableChange::Done);
                    const std::string renamed =
                        ParentOf(target) + "/" + (joliet ? c.JolietName : c.IsoName);
                    for (Dir& d : model) {
                        if (d.Path == target || d.Path.rfind(target + "/", 0) == 0) {
                            d.Path = renamed + d.Path.substr(target.size());
                        }
                    }
                    break;
                }
                case Edit::Remove: {
                    ASSERT_EQ(RemovePathTableSubtree(Find(model, target).Extent),
                              PathTableChange::Done);
                    std::erase_if(model, [&](const Dir& d) {
                        return d.Path == target || d.Path.rfind(target + "/", 0) == 0;
                    });
                    break;
                }
                case Edit::Grow:
                    // Entries of 32 bytes and more: seventy of them take more than a sector.
                    for (int k = 0; k < 70; ++k) {
                        const std::string child =
                            (joliet ? "new directory number " : "NEW_DIRECTORY_NUMBER_") +
                            std::to_string(100 + k);
                        const Bytes bytes = NameBytes(child, joliet);
                        const auto extent = static_cast<std::uint32_t>(padding + 70 + 70 * j + k);
                        ASSERT_EQ(InsertPathTableEntry(Find(model, target).Extent, bytes.data(),
                                                       bytes.size(), extent),
                                  PathTableChange::Done);
                        model.push_back({target + "/" + child, extent});
                    }
                    EXPECT_GT(PathTableSize(), 2048u);
                    break;
            }
            ASSERT_EQ(WritePathTable(image, &room), PathTableWrite::Written);
        }
        // Two tables of two sectors each for each tree, their old sectors left.
        EXPECT_EQ(room.Taken.size(), c.Kind == Edit::Grow ? 4u : 0u);
        EXPECT_EQ(room.Left.size(), c.Kind == Edit::Grow ? 4u : 0u);
        EXPECT_TRUE(room.GivenBack.empty());
        ASSERT_EQ(WriteDescriptorSet(image, nullptr, nullptr), ResultCode::Ok);
        CloseFile(image_);

        Bytes bytes = ReadFileBytes(path);
        if (c.Kind == Edit::None) {
            EXPECT_EQ(FirstDifference(bytes, ReadFileBytes(mastered)), "");
        }
        for (int j = 0; j < 2; ++j) {
            Model before = ModelOf(original[j]);
            const std::string target = j == 1 ? c.JolietPath : c.IsoPath;
            if (c.Kind == Edit::Move) {
                MoveDirectory(bytes, models[j], Find(before, target).Extent,
                              Find(models[j], target).Extent);
            }
            if (c.Kind == Edit::Remove) {
                DeleteRecord(bytes, Find(before, ParentOf(target)).Extent,
                             Find(before, target).Extent);
            }
        }
        WriteFileBytes(path, bytes);
        EXPECT_EQ(IsoinfoRows(path, false), Sorted(models[0]));
        EXPECT_EQ(IsoinfoRows(path, true), Sorted(models[1]));
        EXPECT_EQ(PycdlibOpens(path), "");
        // And the program's own check of what it wrote: both byte orders agree.
        File& again = LoadPath(path);
        EXPECT_EQ(ReadPathTable(again, PathTableOf::Primary), PathTableRead::Read);
        EXPECT_EQ(ReadPathTable(again, PathTableOf::Joliet), PathTableRead::Read);
    }
}

// A table of a small test image, written by hand: each entry's fields as given, its
// name's length from the name unless told otherwise.
struct RawRow {
    std::uint32_t Extent;
    std::uint16_t Parent;
    std::string Name;
    int NameLength = -1;
};
Bytes TableBytes(const std::vector<RawRow>& rows, bool typeM) {
    Bytes t;
    for (const RawRow& r : rows) {
        t.push_back(static_cast<std::uint8_t>(r.NameLength < 0 ? r.Name.size() : r.NameLength));
        t.push_back(0);
        for (int i = 0; i < 4; ++i) {
            t.push_back(static_cast<std::uint8_t>(r.Extent >> (8 * (typeM ? 3 - i : i))));
        }
        t.push_back(static_cast<std::uint8_t>(typeM ? r.Parent >> 8 : r.Parent));
        t.push_back(static_cast<std::uint8_t>(typeM ? r.Parent : r.Parent >> 8));
        t.insert(t.end(), r.Name.begin(), r.Name.end());
        if (r.Name.size() % 2 != 0) t.push_back(0);
    }
    return t;
}
const std::string RootName(1, '\0');
const std::vector<RawRow> Good = {
    {100, 1, RootName}, {101, 1, "A"}, {102, 1, "B"}, {103, 2, "C"}, {104, 4, "D"}};

Bytes LocationLe(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes LocationBe(std::uint32_t v) {
    Bytes b = LocationLe(v);
    std::reverse(b.begin(), b.end());
    return b;
}

// A primary descriptor whose type L table lies in sectors of the file TABLES.BIN from its
// first on, its type M table `apart` sectors further, in an image cut after `cut`
// sectors of that file (0: whole).
struct TableImage {
    std::vector<RawRow> L = Good;
    std::vector<RawRow> M = Good;
    std::int64_t Size = -1;  // -1: L's
    std::uint32_t MAt = 2;   // sectors behind L
    std::int64_t LAt = -1;   // an absolute location in place of L's
    bool OptionalL = false;  // a copy of L two sectors behind M
    Bytes OptionalBytes;     // its bytes, when not L's
    std::uint32_t Cut = 0;
    std::uint32_t FileSectors = 12;
    std::uint32_t Kept = 0;    // kept descriptors that share the primary's tables
    std::uint32_t Others = 0;  // and that name tables of their own

    TestImage Build() const {
        TestImage image;
        image.Primary();
        for (std::uint32_t k = 0; k < Kept + Others; ++k) image.Descriptor(Vd::TypeSupplementary);
        image.Terminator().Dir("A\\C\\D").Dir("B").SizedFile("TABLES.BIN", FileSectors * 2048);
        const std::uint32_t at = image.ExtentOf("TABLES.BIN");
        const Bytes l = TableBytes(L, false);
        const Bytes m = TableBytes(M, true);
        const auto put = [&](std::uint32_t sector, const Bytes& bytes) {
            for (std::size_t k = 0; k < bytes.size(); k += 2048) {
                image.Poke(sector + static_cast<std::uint32_t>(k / 2048), 0,
                           Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(k),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(bytes.size(), k + 2048))));
            }
        };
        put(at, l);
        put(at + MAt, m);
        const auto size = static_cast<std::uint32_t>(Size < 0 ? l.size() : Size);
        for (std::uint32_t d = 16; d < 17 + Kept + Others; ++d) {
            const std::uint32_t own = d < 17 + Kept ? 0 : 1000 * (d - 16 - Kept + 1);
            image.Poke(d, Pt::Size, Both32(size + own));
            image.Poke(d, Pt::TypeL, LocationLe(LAt < 0 ? at + own : std::uint32_t(LAt) + own));
            image.Poke(d, Pt::TypeM, LocationBe(at + MAt + own));
            if (OptionalL) image.Poke(d, Pt::OptionalTypeL, LocationLe(at + MAt + 2 + own));
        }
        if (OptionalL) put(at + MAt + 2, OptionalBytes.empty() ? l : OptionalBytes);
        if (Cut != 0) image.TruncateAfter(at + Cut);
        return image;
    }
};

std::vector<RawRow> ManyRows(std::size_t count) {
    std::vector<RawRow> rows = {{100, 1, RootName}};
    for (std::size_t k = 0; k < count; ++k) {
        rows.push_back({static_cast<std::uint32_t>(200 + k), 1, "DIR" + std::to_string(1000 + k)});
    }
    return rows;
}

TEST_F(PathTablesTest, HostileTablesAreRefusedWithoutAReadOutside) {
    struct Case {
        const char* Name;
        TableImage Image;
        PathTableRead Read;
    };
    const auto with = [](auto change) {
        TableImage t;
        change(t);
        return t;
    };
    std::vector<RawRow> parentPast = Good;
    parentPast[3].Parent = 5;
    std::vector<RawRow> ownParent = Good;
    ownParent[3].Parent = 4;
    std::vector<RawRow> parentZero = Good;
    parentZero[2].Parent = 0;
    std::vector<RawRow> nameLong = Good;
    nameLong.back().NameLength = 200;
    std::vector<RawRow> nameNone = Good;
    nameNone[1].NameLength = 0;
    std::vector<RawRow> badRoot = Good;
    badRoot[0].Parent = 2;
    std::vector<RawRow> unsorted = {
        {100, 1, RootName}, {101, 1, "A"}, {103, 2, "C"}, {102, 1, "B"}};
    std::vector<RawRow> otherExtent = Good;
    otherExtent[2].Extent = 99;
    const Case cases[] = {
        {"a good table", TableImage(), PathTableRead::Read},
        {"a good table with a copy", with([](TableImage& t) { t.OptionalL = true; }),
         PathTableRead::Read},
        {"a size past the image's end", with([](TableImage& t) {
             t.L = t.M = ManyRows(300);
             t.MAt = 4;
             t.Cut = 1;
         }),
         PathTableRead::Unreadable},
        {"a size over the bound", with([](TableImage& t) { t.Size = MaxPathTableBytes + 1; }),
         PathTableRead::TooBig},
        {"a size that ends inside an entry's fixed part",
         with([](TableImage& t) { t.Size = TableBytes(Good, false).size() - 6; }),
         PathTableRead::BadEntry},
        {"a size past the last entry", with([](TableImage& t) { t.Size = 2048; }),
         PathTableRead::BadEntry},
        {"a parent number past its own", with([&](TableImage& t) { t.L = t.M = parentPast; }),
         PathTableRead::BadParent},
        {"an entry its own parent", with([&](TableImage& t) { t.L = t.M = ownParent; }),
         PathTableRead::BadParent},
        {"a parent number of 0", with([&](TableImage& t) { t.L = t.M = parentZero; }),
         PathTableRead::BadParent},
        {"a name length past the table", with([&](TableImage& t) { t.L = t.M = nameLong; }),
         PathTableRead::BadEntry},
        {"a name of no length", with([&](TableImage& t) { t.L = t.M = nameNone; }),
         PathTableRead::BadEntry},
        {"a first entry that is no root", with([&](TableImage& t) { t.L = t.M = badRoot; }),
         PathTableRead::BadRoot},
        {"a level after a deeper one", with([&](TableImage& t) { t.L = t.M = unsorted; }),
         PathTableRead::Unsorted},
        {"type M of another extent", with([&](TableImage& t) { t.M = otherExtent; }),
         PathTableRead::TablesDiffer},
        {"type M shorter", with([&](TableImage& t) { t.M.pop_back(); }),
         PathTableRead::TablesDiffer},
        {"a copy that differs", with([&](TableImage& t) {
             t.OptionalL = true;
             t.OptionalBytes = TableBytes(otherExtent, false);
         }),
         PathTableRead::TablesDiffer},
        {"type M over type L's sector", with([](TableImage& t) { t.MAt = 0; }),
         PathTableRead::BadLocation},
        {"a table in the descriptor set", with([](TableImage& t) { t.LAt = 16; }),
         PathTableRead::BadLocation},
        {"no type L table", with([](TableImage& t) { t.LAt = 0; }), PathTableRead::NoTable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ResetRunState();
        File& image = Load(c.Image.Build());
        EXPECT_EQ(ReadPathTable(image, PathTableOf::Primary), c.Read);
        EXPECT_EQ(HasPathTable(), c.Read == PathTableRead::Read);
        if (c.Read != PathTableRead::Read) {
            EXPECT_EQ(PathTableEntryCount(), 0u);
            EXPECT_EQ(RemovePathTableSubtree(101), PathTableChange::NoTable);
            EXPECT_EQ(WritePathTable(image, nullptr), PathTableWrite::NoTable);
        }
        EXPECT_EQ(ReadPathTable(image, PathTableOf::Joliet), PathTableRead::NoDescriptor);
    }
}

TEST_F(PathTablesTest, EditsRefuseWhatWouldBreakTheTable) {
    File& image = Load(TableImage().Build());
    ASSERT_EQ(ReadPathTable(image, PathTableOf::Primary), PathTableRead::Read);
    const Bytes before = ImageBytes();
    const Bytes x = TextBytes("X");
    const Bytes names[] = {TextBytes("A"), TextBytes("B  "), {0}, {1}, {}, Bytes(256, 'X')};
    const auto insert = [](const Bytes& name, std::uint32_t parent, std::uint32_t extent) {
        return InsertPathTableEntry(parent, name.data(), name.size(), extent);
    };
    const auto rename = [](std::uint32_t extent, const Bytes& name) {
        return RenamePathTableEntry(extent, name.data(), name.size());
    };
    EXPECT_EQ(SetPathTableExtent(999, 1000), PathTableChange::NotFound);
    EXPECT_EQ(SetPathTableExtent(101, 102), PathTableChange::Exists);
    EXPECT_EQ(insert(x, 999, 500), PathTableChange::NotFound);
    EXPECT_EQ(insert(names[0], 100, 500), PathTableChange::Exists);
    EXPECT_EQ(insert(names[1], 100, 500), PathTableChange::Exists) << "padded, the same name";
    EXPECT_EQ(insert(x, 100, 103), PathTableChange::Exists) << "another's extent";
    for (std::size_t k = 2; k < std::size(names); ++k) {
        EXPECT_EQ(insert(names[k], 100, 500), PathTableChange::BadName) << k;
        EXPECT_EQ(rename(101, names[k]), PathTableChange::BadName) << k;
    }
    EXPECT_EQ(RemovePathTableSubtree(100), PathTableChange::IsRoot);
    EXPECT_EQ(rename(100, x), PathTableChange::IsRoot);
    EXPECT_EQ(rename(102, names[0]), PathTableChange::Exists);
    EXPECT_EQ(rename(102, TextBytes("B")), PathTableChange::Done) << "its own name";
    EXPECT_EQ(SetPathTableExtent(104, 104), PathTableChange::Done);
    ASSERT_EQ(WritePathTable(image, nullptr), PathTableWrite::Written);
    EXPECT_EQ(FirstDifference(ImageBytes(), before), "") << "nothing changed";

    // Two entries of one extent: no edit can tell which is meant.
    TableImage twice;
    twice.L[4].Extent = twice.M[4].Extent = 102;
    File& other = Load(twice.Build());
    ASSERT_EQ(ReadPathTable(other, PathTableOf::Primary), PathTableRead::Read);
    EXPECT_EQ(RemovePathTableSubtree(102), PathTableChange::Ambiguous);
    EXPECT_EQ(insert(x, 102, 500), PathTableChange::Ambiguous);

    // A table of 65,535 entries takes no more.
    TableImage full;
    full.L = full.M = ManyRows(MaxPathTableEntries - 1);
    full.MAt = 520;
    full.FileSectors = 1040;
    File& big = Load(full.Build());
    ASSERT_EQ(ReadPathTable(big, PathTableOf::Primary), PathTableRead::Read);
    EXPECT_EQ(insert(x, 100, 100000), PathTableChange::Full);
    EXPECT_EQ(RemovePathTableSubtree(200), PathTableChange::Done);
    EXPECT_EQ(insert(x, 100, 100000), PathTableChange::Done);
}

// A table that outgrows its sectors moves into sectors the caller gives, or stays as it
// was with nothing written; the descriptors that named it follow it.
bool SameDescriptors(const DescriptorSet& a, const DescriptorSet& b) {
    return a.Primary == b.Primary && a.Kept == b.Kept;
}

TEST_F(PathTablesTest, ATableThatOutgrowsItsSectorsMovesWithItsDescriptors) {
    TableImage t;
    t.OptionalL = true;
    t.Kept = 1;
    t.Others = 1;
    const TestImage built = t.Build();
    File& image = Load(built);
    const std::uint32_t at = built.ExtentOf("TABLES.BIN");
    EXPECT_EQ(KeptDescriptorsWithOtherPathTables(), 1u);
    ASSERT_EQ(ReadPathTable(image, PathTableOf::Primary), PathTableRead::Read);
    for (std::uint32_t k = 0; k < 100; ++k) {
        const Bytes name = TextBytes("A_DIRECTORY_" + std::to_string(k));
        ASSERT_EQ(InsertPathTableEntry(103, name.data(), name.size(), 1000 + k),
                  PathTableChange::Done);
    }
    const std::uint32_t size = PathTableSize();
    ASSERT_GT(size, 2048u);
    ASSERT_LE(size, 4096u);
    const Bytes before = ImageBytes();
    const DescriptorSet set = Descriptors();

    EXPECT_EQ(WritePathTable(image, nullptr), PathTableWrite::NoRoom);
    Room none;
    EXPECT_EQ(WritePathTable(image, &none), PathTableWrite::NoRoom);
    Room descriptors;
    descriptors.Next = 16;
    EXPECT_EQ(WritePathTable(image, &descriptors), PathTableWrite::Barred);
    EXPECT_EQ(descriptors.Taken.size(), 3u);
    EXPECT_EQ(descriptors.GivenBack, descriptors.Taken);
    Room tablesOwn;
    tablesOwn.Next = at + 3;
    EXPECT_EQ(WritePathTable(image, &tablesOwn), PathTableWrite::Barred) << "over type M";
    EXPECT_EQ(FirstDifference(ImageBytes(), before), "");
    EXPECT_TRUE(SameDescriptors(set, Descriptors()));

    Room room;
    room.Next = at + 6;
    ASSERT_EQ(WritePathTable(image, &room), PathTableWrite::Written);
    using Run = std::pair<std::int64_t, std::uint32_t>;
    EXPECT_EQ(room.Taken, (std::vector<Run>{{at + 6, 2}, {at + 8, 2}, {at + 10, 2}}));
    EXPECT_EQ(room.Left, (std::vector<Run>{{at, 1}, {at + 4, 1}, {at + 2, 1}}));
    const DescriptorSet& moved = Descriptors();
    for (const SectorBuffer* d : {&moved.Primary, &moved.Kept[0]}) {
        EXPECT_EQ(Le32At<Pt::Size>(*d), size);
        EXPECT_EQ(Bytes(d->begin() + Pt::Size, d->begin() + Pt::Size + 8), Both32(size));
        EXPECT_EQ(Bytes(d->begin() + Pt::TypeL, d->begin() + Pt::TypeL + 4), LocationLe(at + 6));
        EXPECT_EQ(Bytes(d->begin() + Pt::OptionalTypeL, d->begin() + Pt::OptionalTypeL + 4),
                  LocationLe(at + 8));
        EXPECT_EQ(Bytes(d->begin() + Pt::TypeM, d->begin() + Pt::TypeM + 4), LocationBe(at + 10));
        EXPECT_EQ(Le32At<Pt::OptionalTypeM>(*d), 0u);
    }
    EXPECT_EQ(moved.Kept[1], set.Kept[1]) << "tables of its own";
    EXPECT_EQ(KeptDescriptorsWithOtherPathTables(), 1u);
    const Bytes after = ImageBytes();
    EXPECT_TRUE(std::equal(after.begin() + std::ptrdiff_t{at} * 2048,
                           after.begin() + std::ptrdiff_t{at + 6} * 2048,
                           before.begin() + std::ptrdiff_t{at} * 2048))
        << "the old sectors keep their bytes";

    // Read from where the descriptors now say, the table is what was written.
    ASSERT_EQ(WriteDescriptorSet(image, nullptr, nullptr), ResultCode::Ok);
    ASSERT_EQ(ReadDescriptorSet(image), ResultCode::Ok);
    ASSERT_EQ(ReadPathTable(image, PathTableOf::Primary), PathTableRead::Read);
    EXPECT_EQ(PathTableEntryCount(), Good.size() + 100);
    EXPECT_EQ(PathTableEntryAt(Good.size() + 100).Parent, 4u) << "C, number 4, holds them";

    // Shrunk again, it stays in its two sectors, the second now zeros.
    ASSERT_EQ(RemovePathTableSubtree(103), PathTableChange::Done);
    EXPECT_EQ(PathTableEntryCount(), Good.size() - 2);
    Room shrunk;
    ASSERT_EQ(WritePathTable(image, &shrunk), PathTableWrite::Written);
    EXPECT_TRUE(shrunk.Taken.empty());
    EXPECT_EQ(shrunk.Left, (std::vector<Run>{{at + 7, 1}, {at + 9, 1}, {at + 11, 1}}));
    const Bytes last = ImageBytes();
    EXPECT_TRUE(std::all_of(last.begin() + std::ptrdiff_t{at + 7} * 2048,
                            last.begin() + std::ptrdiff_t{at + 8} * 2048,
                            [](std::uint8_t v) { return v == 0; }));
    EXPECT_EQ(Le32At<Pt::TypeL>(Descriptors().Primary), at + 6);
}

}  // namespace
}  // namespace varnokt::test
