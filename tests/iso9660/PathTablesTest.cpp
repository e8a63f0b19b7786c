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

}  // namespace
}  // namespace varnokt::test
