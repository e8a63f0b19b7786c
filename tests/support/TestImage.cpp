/*
 * Builds ISO 9660 test images in memory, with optional Joliet and UDF trees, from a description
 * that chained setter calls gather in nodes and descriptors. Build turns it into 2048-byte
 * sectors: it first gives directories and files their extents, then writes records, file data,
 * descriptors and UDF parts, and applies the pokes last. Queries such as ExtentOf and RecordOf run
 * Build anew, so a later change of the description can move their answers. FileBytes wraps the
 * sectors in the chosen raw format, behind the leading header bytes, and stops early when the
 * image is to be cut.
 */
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

#include "support/RawSectors.h"
#include "support/TempFiles.h"
#include "text/Text.h"

namespace varnokt::test {

namespace {

// ISO 9660 leaves sectors 0 to 15 to the system area; the volume descriptors follow from 16, one
// sector each.
constexpr std::uint32_t FirstDescriptor = 16;

// ISO 9660 records such a number twice, low byte first and then high byte first: 2048 becomes 00
// 08 08 00.
void PutBoth16(SectorBuffer& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<std::uint8_t>(v);
    s[at + 1] = static_cast<std::uint8_t>(v >> 8);
    s[at + 2] = static_cast<std::uint8_t>(v >> 8);
    s[at + 3] = static_cast<std::uint8_t>(v);
}

// Needs eight writable bytes at p. Byte i of the value goes to p[i] and, mirrored, to p[7 - i], so
// 0x12 gives 12, six zero bytes, and 12 again.
void PutBoth32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Fills up with spaces and cuts a text longer than width without notice; an empty text gives a
// blank field.
void PutText(SectorBuffer& s, std::size_t at, std::size_t width, const std::string& text) {
    for (std::size_t i = 0; i < width; ++i)
        s[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

void PutJolietText(SectorBuffer& s, std::size_t at, std::size_t width, const std::string& text) {
    const Bytes wide = JolietBytes(text);
    // Pads with 00 20, the two-byte space with its high byte first. wide has an even size, so
    // testing i covers wide[i + 1] as well.
    for (std::size_t i = 0; i + 1 < width; i += 2) {
        s[at + i] = i < wide.size() ? wide[i] : 0x00;
        s[at + i + 1] = i < wide.size() ? wide[i + 1] : 0x20;
    }
    // A 37-byte field holds 18 characters and leaves one odd byte, which is set to zero.
    if (width % 2 != 0) s[at + width - 1] = 0;
}

// Recorded 22 December 2026, 10:20:30, two hours east of Greenwich: a time zone byte
// other than zero shows a date that is copied wrongly.
constexpr std::uint8_t RecordDate[7] = {126, 12, 22, 10, 20, 30, 8};
// Sixteen digits from the year to hundredths of a second. Build adds the seventeenth byte, the
// zone in quarter hours, where 8 means two hours.
const std::string VolumeDate = "2026122210203000";

Bytes MakeRecord(const Bytes& name, std::uint32_t extent, std::uint32_t length, bool isDir,
                 const Bytes& systemUse = {}, std::uint8_t extraFlags = 0) {
    // 33 fixed bytes, the name, and a pad byte after a name of even length, so that the system use
    // area starts at an even offset: a 1-byte name gives 34, a 10-byte name 44.
    const std::size_t named = 33 + name.size() + (name.size() % 2 == 0 ? 1 : 0);
    const std::size_t size = named + systemUse.size() + systemUse.size() % 2;
    Bytes r(size, 0);
    // The length has one byte and is even here, so name and system use together must keep the
    // record at 254 bytes or less.
    r[0] = static_cast<std::uint8_t>(size);
    PutBoth32(&r[2], extent);
    PutBoth32(&r[10], length);
    std::copy(std::begin(RecordDate), std::end(RecordDate), r.begin() + 18);
    r[25] = static_cast<std::uint8_t>((isDir ? 0x02 : 0x00) | extraFlags);
    // Bytes 28 to 31 are the volume sequence number 1 in both byte orders; only the outer two are
    // nonzero.
    r[28] = 1;
    r[31] = 1;
    r[32] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), r.begin() + 33);
    std::copy(systemUse.begin(), systemUse.end(), r.begin() + static_cast<std::ptrdiff_t>(named));
    return r;
}

void PutBoth32Into(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        b[at + 7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

}  // namespace

// Lays out a Rock Ridge NM entry: signature, length of the whole entry, version, flags, name. The
// name ab gives a length of 7. As the length is one byte, a name can have at most 250.
Bytes RockRidgeName(const std::string& name, std::uint8_t flags) {
    Bytes entry(5 + name.size(), 0);
    entry[0] = 'N';
    entry[1] = 'M';
    entry[2] = static_cast<std::uint8_t>(entry.size());
    entry[3] = 1;
    entry[4] = flags;
    for (std::size_t i = 0; i < name.size(); ++i) entry[5 + i] = static_cast<std::uint8_t>(name[i]);
    return entry;
}

// Four head bytes and three numbers of eight bytes, each in both byte orders, make up the 28.
// ChildLink follows the same scheme with one number, hence its 12.
Bytes Continuation(std::uint32_t sector, std::uint32_t offset, std::uint32_t length) {
    Bytes entry(28, 0);
    entry[0] = 'C';
    entry[1] = 'E';
    entry[2] = 28;
    entry[3] = 1;
    PutBoth32Into(entry, 4, sector);
    PutBoth32Into(entry, 12, offset);
    PutBoth32Into(entry, 20, length);
    return entry;
}

Bytes ChildLink(std::uint32_t sector) {
    Bytes entry(12, 0);
    entry[0] = 'C';
    entry[1] = 'L';
    entry[2] = 12;
    entry[3] = 1;
    PutBoth32Into(entry, 4, sector);
    return entry;
}

namespace {

// Empty parts are dropped, so leading, doubled and trailing backslashes do not count. An empty
// path gives no parts, which NodeFor takes as the root.
std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

}  // namespace

Bytes TextBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Both32(std::uint32_t value) {
    Bytes bytes(8);
    WriteBoth32(std::span<std::uint8_t, 8>(bytes.data(), 8), value);
    return bytes;
}

Bytes JolietBytes(const std::string& cp866) {
    Bytes out(cp866.size() * 2);
    Cp866ToJoliet(out.data(), reinterpret_cast<const std::uint8_t*>(cp866.data()),
                  static_cast<std::uint16_t>(cp866.size()));
    return out;
}

// The result of Build. Index 0 of the arrays is the ISO tree and index 1 the Joliet tree, whose
// maps stay empty without a Joliet descriptor; keys are indexes into nodes_. Both trees point at
// the same file data, so DataExtent exists once.
struct TestImage::Layout {
    std::vector<SectorBuffer> Sectors;
    std::map<std::size_t, std::uint32_t> Extent[2];   // by node, per tree (directories)
    std::map<std::size_t, std::uint32_t> DataExtent;  // files
    std::map<std::size_t, RecordPlace> Record[2];     // record of a node in its parent
    std::map<std::size_t, std::uint32_t> DirSectors[2];
};

// This and the other descriptor calls append one sector each, and Build writes them in call order
// from sector 16 on. Repeated calls give repeated descriptors.
TestImage& TestImage::Primary() {
    descriptors_.push_back({DescriptorSpec::PrimaryVd, 1, 1, {}, {}});
    return *this;
}
// Joliet is recorded as a supplementary descriptor, type 2. Its presence is also what makes Build
// lay out a second directory tree.
TestImage& TestImage::Joliet() {
    descriptors_.push_back({DescriptorSpec::JolietVd, 2, 1, {}, {}});
    return *this;
}
TestImage& TestImage::BootRecord(const std::string& catalogPath) {
    descriptors_.push_back({DescriptorSpec::BootVd, 0, 1, catalogPath, {}});
    return *this;
}
TestImage& TestImage::Terminator() {
    descriptors_.push_back({DescriptorSpec::TerminatorVd, 255, 1, {}, {}});
    return *this;
}
TestImage& TestImage::Descriptor(std::uint8_t type, std::uint8_t version) {
    descriptors_.push_back({DescriptorSpec::OtherVd, type, version, {}, {}});
    return *this;
}
// The bytes go in as given, with no signature or type added. Build cuts them at one sector and
// leaves zeros behind a shorter one.
TestImage& TestImage::DescriptorSector(const Bytes& sector) {
    descriptors_.push_back({DescriptorSpec::SectorVd, 0, 0, {}, sector});
    return *this;
}
TestImage& TestImage::Udf() {
    udf_ = true;
    return *this;
}
// Even a skip of 0 turns the SP entry on, since Build asks whether a value is present and not
// whether it is nonzero.
TestImage& TestImage::RockRidge(std::uint8_t skip) {
    rockRidgeSkip_ = skip;
    return *this;
}

TestImage& TestImage::UdfTree(UdfOptions options) {
    udf_ = true;
    udfTree_ = std::move(options);
    return *this;
}

// Walks down from the root, node 0. With create, missing parts become directories; without it, a
// missing part throws.
std::size_t TestImage::NodeFor(const std::string& path, bool create) {
    std::size_t at = 0;
    for (const auto& part : SplitPath(path)) {
        // 0 can stand for "not found" because the root is nobody's child.
        std::size_t found = 0;
        for (std::size_t child : nodes_[at].Children) {
            // There is no break, so of several children with one name the last added wins; the
            // SameDataAs lookup in Build takes the first.
            if (nodes_[child].Name == part) found = child;
        }
        if (found == 0) {
            if (!create) throw std::invalid_argument("no such path in the test image: " + path);
            nodes_.push_back(Node{part, true, {}, 0, 1, {}, {}});
            found = nodes_.size() - 1;
            nodes_[at].Children.push_back(found);
        }
        at = found;
    }
    return at;
}

// Creates the directory and its missing parents too. The extent gets at least minSectors, or more
// when the records need them.
TestImage& TestImage::Dir(const std::string& path, std::uint32_t minSectors) {
    nodes_[NodeFor(path, true)].MinSectors = minSectors;
    return *this;
}

TestImage& TestImage::DirWith(const std::string& path, FileOptions options) {
    nodes_[NodeFor(path, true)].Options = std::move(options);
    return *this;
}

TestImage& TestImage::File(const std::string& path, const Bytes& data, FileOptions options) {
    // A new node every time, so that two records may carry one name (FILE.TXT;1 and ;2).
    const auto parts = SplitPath(path);
    // A path of one part leaves parent empty, which puts the file into the root. The path must
    // have a last part to name the file.
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += parts[i] + "\\";
    const std::size_t dir = NodeFor(parent, true);
    nodes_.push_back(Node{parts.back(),
                          false,
                          data,
                          static_cast<std::uint32_t>(data.size()),
                          1,
                          std::move(options),
                          {}});
    nodes_[dir].Children.push_back(nodes_.size() - 1);
    return *this;
}

TestImage& TestImage::File(const std::string& path, const std::string& text, FileOptions options) {
    return File(path, TextBytes(text), std::move(options));
}

// Gives a file a size without data: Build reserves and records that size and leaves the sectors
// zero, so 5000 bytes take three sectors.
TestImage& TestImage::SizedFile(const std::string& path, std::uint32_t size) {
    File(path, Bytes{});
    nodes_.back().Size = size;
    return *this;
}

TestImage& TestImage::Raw(std::uint32_t bytesPerSector, std::uint32_t dataAt) {
    bytesPerSector_ = bytesPerSector;
    dataAt_ = dataAt;
    return *this;
}
TestImage& TestImage::Header(std::size_t bytes) {
    header_ = bytes;
    return *this;
}
TestImage& TestImage::Sealed() {
    sealed_ = true;
    return *this;
}
TestImage& TestImage::NoSystemArea() {
    noSystemArea_ = true;
    return *this;
}
// Works on the 2048 user bytes of a sector before FileBytes wraps them, so in a sealed image the
// codes are made for the poked data.
TestImage& TestImage::Poke(std::uint32_t sector, std::size_t at, const Bytes& bytes) {
    pokes_.push_back({sector, at, bytes});
    return *this;
}
// Counts from sector 0 even with NoSystemArea: 20 then leaves sectors 16 to 19 in the file.
TestImage& TestImage::TruncateAfter(std::uint32_t sectors) {
    truncateAfter_ = sectors;
    return *this;
}

// Places are settled before anything is written, because a record has to name the extent of a
// directory or file that lies further on.
TestImage::Layout TestImage::Build() const {
    Layout out;
    const bool hasJoliet = std::any_of(descriptors_.begin(), descriptors_.end(), [](const auto& d) {
        return d.Kind == DescriptorSpec::JolietVd;
    });
    // The three extra sectors are for the UDF recognition sequence, written after the descriptors.
    std::uint32_t next =
        FirstDescriptor + static_cast<std::uint32_t>(descriptors_.size()) + (udf_ ? 3 : 0);
    // A UDF volume's partition begins with two sectors of its own here.
    const std::uint32_t udfPartition = next;
    if (udfTree_) next += 2;

    const auto inTree = [&](std::size_t node, int tree) {
        const auto& o = nodes_[node].Options;
        return tree == 0 ? !o.JolietOnly : !o.IsoOnly;
    };
    const auto nameOf = [&](std::size_t node, int tree) {
        const Node& n = nodes_[node];
        if (tree == 0) {
            if (n.Options.IsoName) return *n.Options.IsoName;
            if (n.IsDir) return TextBytes(n.Name);
            std::string name = n.Name;
            // In the ISO tree a file name always carries a dot and a version: README becomes
            // README.;1 there but README;1 in Joliet. Directories have neither, and a name given
            // in the options is used byte for byte.
            if (name.find('.') == std::string::npos) name += '.';
            return TextBytes(name + ";1");
        }
        if (n.Options.JolietName) return *n.Options.JolietName;
        return JolietBytes(n.IsDir ? n.Name : n.Name + ";1");
    };

    // Directories in breadth-first order, one tree after the other.
    for (int tree = 0; tree < (hasJoliet ? 2 : 1); ++tree) {
        std::deque<std::size_t> queue{0};
        while (!queue.empty()) {
            const std::size_t dir = queue.front();
            queue.pop_front();
            std::uint32_t sectors = 1;
            // The two first records have 34 bytes each. The SP entry, 7 bytes and a pad byte,
            // lengthens the first one in the ISO root.
            std::size_t used =
                68 + (tree == 0 && dir == 0 && rockRidgeSkip_ ? 8 : 0);  // "." and ".."
            for (std::size_t child : nodes_[dir].Children) {
                if (!inTree(child, tree)) continue;
                const std::size_t su = (tree == 0 ? nodes_[child].Options.SystemUse
                                                  : nodes_[child].Options.JolietSystemUse)
                                           .size();
                // Must agree with the size that MakeRecord produces; the sectors counted here are
                // all that the second pass has to fill.
                const std::size_t size = 33 + nameOf(child, tree).size() +
                                         (nameOf(child, tree).size() % 2 == 0 ? 1 : 0) + su +
                                         su % 2;
                // A record may not cross a sector boundary. With 2040 bytes used, a 44-byte record
                // starts the next sector and the last 8 bytes stay zero.
                if (used + size > SectorSize) {
                    ++sectors;
                    used = 0;
                }
                used += size;
                if (nodes_[child].IsDir) queue.push_back(child);
            }
            sectors = std::max(sectors, nodes_[dir].MinSectors);
            out.Extent[tree][dir] = next;
            out.DirSectors[tree][dir] = sectors;
            next += sectors;
        }
    }
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        // Files that share data are left for the pass below, as their owner may come later in
        // nodes_.
        if (nodes_[n].IsDir || nodes_[n].Options.SameDataAs) continue;
        out.DataExtent[n] = next;
        // Rounds up, and gives even an empty file a sector of its own: 2048 bytes take one sector,
        // 2049 take two.
        next += std::max<std::uint32_t>(1, (nodes_[n].Size + 2047) / 2048);
    }
    std::map<std::size_t, std::size_t> dataOwner;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        if (!nodes_[n].IsDir && nodes_[n].Options.SameDataAs) {
            std::size_t at = 0;
            for (const auto& part : SplitPath(*nodes_[n].Options.SameDataAs)) {
                std::size_t found = 0;
                for (std::size_t child : nodes_[at].Children) {
                    if (nodes_[child].Name == part && found == 0) found = child;
                }
                if (found == 0) throw std::invalid_argument("no such file in the test image");
                at = found;
            }
            dataOwner[n] = at;
            // at throws when the target has no data extent, as with a directory.
            out.DataExtent[n] = out.DataExtent.at(dataOwner[n]);
        }
    }
    // A sharing file is recorded with its owner's size, whatever size it was given itself.
    const auto sizeOf = [&](std::size_t n) {
        return nodes_[dataOwner.count(n) != 0 ? dataOwner[n] : n].Size;
    };
    const std::uint32_t total = next;
    out.Sectors.assign(total, SectorBuffer{});

    // Directory records.
    for (int tree = 0; tree < (hasJoliet ? 2 : 1); ++tree) {
        std::map<std::size_t, std::size_t> parentOf;
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            for (std::size_t c : nodes_[n].Children) parentOf[c] = n;
        }
        for (const auto& [dir, extent] : out.Extent[tree]) {
            const std::uint32_t length = out.DirSectors[tree][dir] * 2048;
            // The root is its own parent, so its second record points back at itself.
            const std::size_t parent = dir == 0 ? 0 : parentOf[dir];
            std::vector<std::pair<std::size_t, Bytes>> records;
            Bytes sp;
            // The SP entry that announces system use data: length 7, version 1, the check bytes BE
            // EF and the bytes to skip. It belongs in the root's first record.
            if (tree == 0 && dir == 0 && rockRidgeSkip_)
                sp = {'S', 'P', 7, 1, 0xBE, 0xEF, *rockRidgeSkip_};
            // SIZE_MAX marks the records for the directory itself and its parent, named by the
            // single bytes 0 and 1. They belong to no child node and get no RecordPlace.
            records.emplace_back(SIZE_MAX, MakeRecord(Bytes{0}, extent, length, true, sp));
            records.emplace_back(SIZE_MAX, MakeRecord(Bytes{1}, out.Extent[tree][parent],
                                                      out.DirSectors[tree][parent] * 2048, true));
            for (std::size_t child : nodes_[dir].Children) {
                if (!inTree(child, tree)) continue;
                const Node& c = nodes_[child];
                records.emplace_back(
                    child,
                    c.IsDir
                        ? MakeRecord(nameOf(child, tree), out.Extent[tree][child],
                                     out.DirSectors[tree][child] * 2048, true,
                                     tree == 0 ? c.Options.SystemUse : c.Options.JolietSystemUse)
                        : MakeRecord(nameOf(child, tree), out.DataExtent[child], sizeOf(child),
                                     false,
                                     tree == 0 ? c.Options.SystemUse : c.Options.JolietSystemUse,
                                     c.Options.ExtraFlags));
            }
            std::uint32_t sector = extent;
            std::size_t used = 0;
            for (const auto& [node, record] : records) {
                // Has to break at the same places as the counting pass above, or the records would
                // run into the next extent.
                if (used + record.size() > SectorSize) {
                    ++sector;
                    used = 0;
                }
                std::copy(record.begin(), record.end(),
                          out.Sectors[sector].begin() + static_cast<std::ptrdiff_t>(used));
                if (node != SIZE_MAX)
                    out.Record[tree][node] = {sector, static_cast<std::uint32_t>(used)};
                used += record.size();
            }
        }
    }
    for (const auto& [node, extent] : out.DataExtent) {
        // The owner's bytes are the ones on the disc; data given to a sharing file is not written.
        if (dataOwner.count(node) != 0) continue;
        const Bytes& data = nodes_[node].Data;
        for (std::size_t i = 0; i < data.size(); ++i)
            out.Sectors[extent + i / 2048][i % 2048] = data[i];
    }

    // The descriptors.
    const auto rootRecord = [&](SectorBuffer& s, int tree) {
        // This copy of the root record takes 34 bytes, 156 to 189, and so ends right before the
        // first text field at 190.
        const Bytes root =
            MakeRecord(Bytes{0}, out.Extent[tree][0], out.DirSectors[tree][0] * 2048, true);
        std::copy(root.begin(), root.end(), s.begin() + 156);
    };
    std::uint32_t at = FirstDescriptor;
    for (const auto& d : descriptors_) {
        SectorBuffer& s = out.Sectors[at++];
        if (d.Kind == DescriptorSpec::SectorVd) {
            std::copy_n(d.Raw.begin(), std::min(d.Raw.size(), SectorSize), s.begin());
            continue;
        }
        s[0] = d.Type;
        std::copy_n("CD001", 5, s.begin() + 1);
        s[6] = d.Version;
        if (d.Kind == DescriptorSpec::BootVd) {
            PutText(s, 7, 23, "EL TORITO SPECIFICATION");
            std::uint32_t catalog = 0;
            // Compares the bare name of a file node, without its directories. When no name
            // matches, the catalog's address stays 0.
            for (const auto& [node, extent] : out.DataExtent) {
                if (nodes_[node].Name == d.CatalogPath) catalog = extent;
            }
            for (int i = 0; i < 4; ++i) s[71 + i] = static_cast<std::uint8_t>(catalog >> (8 * i));
            continue;
        }
        // The terminator and the other types keep just the seven bytes set above.
        if (d.Kind != DescriptorSpec::PrimaryVd && d.Kind != DescriptorSpec::JolietVd) continue;
        const bool joliet = d.Kind == DescriptorSpec::JolietVd;
        const auto text = joliet ? PutJolietText : PutText;
        text(s, 8, 32, "LINUX");
        text(s, 40, 32, "TESTVOL");
        PutBoth32(&s[80], total);
        // This escape sequence stands for UCS-2 level 3 and is what tells a Joliet descriptor from
        // other supplementary ones.
        if (joliet) std::copy_n("%/E", 3, s.begin() + 88);
        // A volume set of one disc, this being disc 1, with logical blocks of 2048 bytes.
        PutBoth16(s, 120, 1);
        PutBoth16(s, 124, 1);
        PutBoth16(s, 128, 2048);
        rootRecord(s, joliet ? 1 : 0);
        for (std::size_t f : {190u, 318u, 446u, 574u}) text(s, f, 128, "");
        for (std::size_t f : {702u, 739u, 776u}) text(s, f, 37, "");
        for (std::size_t f : {813u, 830u}) {
            std::copy(VolumeDate.begin(), VolumeDate.end(),
                      s.begin() + static_cast<std::ptrdiff_t>(f));
            s[f + 16] = 8;
        }
        // Expiration and effective date: sixteen digits 0 and a zero zone byte mean that no date
        // is given.
        for (std::size_t f : {847u, 864u})
            std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(f), 16, '0');
        s[881] = 1;
    }
    if (udf_) {
        // at goes on from the last descriptor, so these land in the three sectors reserved at the
        // start.
        const char* ids[] = {"BEA01", "NSR02", "TEA01"};
        for (const char* id : ids) {
            SectorBuffer& s = out.Sectors[at++];
            std::copy_n(id, 5, s.begin() + 1);
            s[6] = 1;
        }
    }
    if (udfTree_) {
        // Path tables for both trees (pycdlib insists on them), behind the ISO 9660 part:
        // the directories breadth first, each numbered by its place, with its parent's.
        for (int tree = 0; tree < (hasJoliet ? 2 : 1); ++tree) {
            // order is queue and result in one. The loop goes by index because push_back may move
            // the elements while it runs.
            std::vector<std::size_t> order{0};
            for (std::size_t k = 0; k < order.size(); ++k) {
                for (std::size_t c : nodes_[order[k]].Children) {
                    if (nodes_[c].IsDir && inTree(c, tree)) order.push_back(c);
                }
            }
            Bytes little, big;
            for (std::size_t k = 0; k < order.size(); ++k) {
                // Directories are numbered from 1, and the root names itself as parent. A parent
                // stands before its children in this order, so searching the places below k is
                // enough.
                std::size_t parentNumber = 1;
                for (std::size_t j = 0; j < k; ++j) {
                    const auto& ch = nodes_[order[j]].Children;
                    if (std::find(ch.begin(), ch.end(), order[k]) != ch.end()) parentNumber = j + 1;
                }
                const Bytes name = k == 0 ? Bytes{0} : nameOf(order[k], tree);
                const std::uint32_t extent = out.Extent[tree][order[k]];
                // The two tables differ only in the byte order of extent and parent number: extent
                // 20 is 14 00 00 00 in one and 00 00 00 14 in the other. One size check therefore
                // serves for both.
                for (int endian = 0; endian < 2; ++endian) {
                    Bytes& t = endian == 0 ? little : big;
                    t.push_back(static_cast<std::uint8_t>(name.size()));
                    t.push_back(0);
                    for (int i = 0; i < 4; ++i)
                        t.push_back(
                            static_cast<std::uint8_t>(extent >> (8 * (endian == 0 ? i : 3 - i))));
                    t.push_back(
                        static_cast<std::uint8_t>(endian == 0 ? parentNumber : parentNumber >> 8));
                    t.push_back(
                        static_cast<std::uint8_t>(endian == 0 ? parentNumber >> 8 : parentNumber));
                    t.insert(t.end(), name.begin(), name.end());
                    if (name.size() % 2 != 0) t.push_back(0);
                }
            }
            if (little.size() > SectorSize)
                throw std::length_error("a path table of more than a sector");
            const auto lAt = static_cast<std::uint32_t>(out.Sectors.size());
            // Appending leaves the extents given out so far unchanged, but the vector may move, so
            // references into it must be taken again afterwards.
            out.Sectors.resize(lAt + 2, SectorBuffer{});
            std::copy(little.begin(), little.end(), out.Sectors[lAt].begin());
            std::copy(big.begin(), big.end(), out.Sectors[lAt + 1].begin());
            std::uint32_t d = FirstDescriptor;
            for (const auto& described : descriptors_) {
                SectorBuffer& vd = out.Sectors[d++];
                if (described.Kind !=
                    (tree == 0 ? DescriptorSpec::PrimaryVd : DescriptorSpec::JolietVd))
                    continue;
                PutBoth32(&vd[132], static_cast<std::uint32_t>(little.size()));
                // The place of the little-endian table is itself written low byte first at 140,
                // that of the big-endian one high byte first at 148.
                for (int i = 0; i < 4; ++i) {
                    vd[140 + i] = static_cast<std::uint8_t>(lAt >> (8 * i));
                    vd[148 + i] = static_cast<std::uint8_t>((lAt + 1) >> (8 * (3 - i)));
                }
            }
        }
        std::vector<UdfNode> udf(nodes_.size());
        for (std::size_t n = 0; n < nodes_.size(); ++n) {
            udf[n].Name = nodes_[n].Name;
            udf[n].IsDir = nodes_[n].IsDir;
            udf[n].Size = nodes_[n].IsDir ? 0 : nodes_[n].Size;
            udf[n].Extent = nodes_[n].IsDir ? 0 : out.DataExtent[n];
            udf[n].Children = nodes_[n].Children;
            for (std::size_t c : nodes_[n].Children) {
                // A parent is always created before its children and has the lower index, so its
                // own path is complete by the time it is needed here.
                udf[c].Path = (n == 0 ? "" : udf[n].Path + "\\") + nodes_[c].Name;
            }
        }
        AddUdfTree(out.Sectors, udf, *udfTree_, udfPartition);
        std::uint32_t d = FirstDescriptor;
        for (const auto& described : descriptors_) {
            SectorBuffer& vd = out.Sectors[d++];
            if (described.Kind == DescriptorSpec::PrimaryVd ||
                described.Kind == DescriptorSpec::JolietVd) {
                // The volume size was first written before the path tables and the UDF tree were
                // appended, so it is set again from the final count.
                PutBoth32(&vd[80], static_cast<std::uint32_t>(out.Sectors.size()));
            }
        }
    }
    // Comes last, so that a poke overrides whatever was built, and a later poke an earlier one. A
    // sector number beyond the image makes at throw.
    for (const auto& p : pokes_) {
        if (p.At + p.Data.size() > SectorSize) throw std::out_of_range("a poke past its sector");
        for (std::size_t i = 0; i < p.Data.size(); ++i)
            out.Sectors.at(p.Sector)[p.At + i] = p.Data[i];
    }
    return out;
}

std::vector<SectorBuffer> TestImage::Sectors() const {
    return Build().Sectors;
}

// The place where the user data of sector 0 lies or would lie. Without the system area it can be
// negative: plain 2048-byte sectors and no header give -32768, which puts sector 16 at 0.
std::int64_t TestImage::Offset() const {
    return static_cast<std::int64_t>(header_) + dataAt_ -
           (noSystemArea_ ? 16 * static_cast<std::int64_t>(bytesPerSector_) : 0);
}

namespace {

// One raw sector of a sealed image, laid out by the test builder's own encoder.
Bytes SealedSector(const SectorBuffer& user, std::uint32_t n, std::uint32_t bytesPerSector,
                   std::uint32_t dataAt) {
    EXPECT_TRUE(
        (bytesPerSector == 2336 && dataAt == 8) ||
        ((bytesPerSector == 2352 || bytesPerSector == 2448) && (dataAt == 16 || dataAt == 24)))
        << bytesPerSector << " bytes, data at " << dataAt;
    const RawLayout layout = dataAt == 16 ? RawLayout::Mode1 : RawLayout::Mode2Form1;
    Bytes frame(RawSectorBytes, 0);
    std::fill_n(frame.begin() + 1, 10, 0xFF);
    // Disc addresses begin at two seconds, which is 150 frames at 75 a second. Sector 16 is frame
    // 166, or 00:02:16, and each part is stored in BCD, so 16 becomes 0x16.
    const std::uint32_t lba = n + 150;
    const auto bcd = [](std::uint32_t v) {
        return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
    };
    frame[12] = bcd(lba / 4500);
    frame[13] = bcd(lba / 75 % 60);
    frame[14] = bcd(lba % 75);
    frame[15] = layout == RawLayout::Mode1 ? 1 : 2;
    if (layout == RawLayout::Mode2Form1) {
        // The four subheader bytes are recorded twice. The 8 marks data, and the clear form bit
        // means Form 1.
        const std::uint8_t sub[8] = {0, 0, 8, 0, 0, 0, 8, 0};
        std::copy(std::begin(sub), std::end(sub), frame.begin() + 16);
    }
    std::copy(user.begin(), user.end(),
              frame.begin() + static_cast<std::ptrdiff_t>(UserDataAt(layout)));
    // Follows the header, subheader and user data, since the codes are computed from what the
    // frame holds.
    SealSector(frame.data(), layout);
    // Dropping sync and header moves the user data from 24 to 8, the place that dataAt names for
    // this format.
    if (bytesPerSector == 2336) return Bytes(frame.begin() + 16, frame.end());
    // The 96 bytes behind a 2352-byte frame depend on sector and position, so that bytes moved or
    // swapped between neighbouring sectors show up.
    for (std::uint32_t i = RawSectorBytes; i < bytesPerSector; ++i) {
        frame.push_back(static_cast<std::uint8_t>(0x40 + n + i));
    }
    return frame;
}

}  // namespace

Bytes TestImage::FileBytes() const {
    const auto sectors = Sectors();
    std::uint32_t end = static_cast<std::uint32_t>(sectors.size());
    if (truncateAfter_) end = std::min(end, *truncateAfter_);
    Bytes file(header_, 0x5A);
    // n stays the logical sector number even when the file begins at 16, so the raw headers carry
    // the true addresses.
    for (std::uint32_t n = noSystemArea_ ? 16 : 0; n < end; ++n) {
        if (bytesPerSector_ == 2048 && dataAt_ == 0) {
            file.insert(file.end(), sectors[n].begin(), sectors[n].end());
            continue;
        }
        if (sealed_) {
            const Bytes raw = SealedSector(sectors[n], n, bytesPerSector_, dataAt_);
            file.insert(file.end(), raw.begin(), raw.end());
            continue;
        }
        // A raw sector: sync, header (minute, second, frame in BCD, mode), for data at
        // 24 the Mode 2 Form 1 subheader, then the user data; the rest stands for EDC/ECC.
        Bytes raw(bytesPerSector_, 0xEC);
        // Data at 8 means a sector that has no sync or header; the eight bytes before its data
        // keep the filler.
        if (dataAt_ >= 16) {
            raw[0] = 0;
            std::fill_n(raw.begin() + 1, 10, 0xFF);
            raw[11] = 0;
            const std::uint32_t lba = n + 150;
            const auto bcd = [](std::uint32_t v) {
                return static_cast<std::uint8_t>((v / 10) << 4 | v % 10);
            };
            raw[12] = bcd(lba / 4500);
            raw[13] = bcd(lba / 75 % 60);
            raw[14] = bcd(lba % 75);
            raw[15] = dataAt_ == 24 ? 2 : 1;
            if (dataAt_ == 24) {
                const std::uint8_t sub[8] = {0, 0, 8, 0, 0, 0, 8, 0};
                std::copy(std::begin(sub), std::end(sub), raw.begin() + 16);
            }
        }
        std::copy(sectors[n].begin(), sectors[n].end(), raw.begin() + dataAt_);
        file.insert(file.end(), raw.begin(), raw.end());
    }
    return file;
}

std::uint32_t TestImage::ExtentOf(const std::string& path) const {
    const auto layout = Build();
    // With create false NodeFor adds nothing, so this const object stays as it is; an unknown path
    // throws.
    const std::size_t node = const_cast<TestImage*>(this)->NodeFor(path, false);
    // A directory has an extent in each tree, and the ISO one is given.
    if (nodes_[node].IsDir) return layout.Extent[0].at(node);
    return layout.DataExtent.at(node);
}

RecordPlace TestImage::RecordOf(Tree tree, const std::string& path) const {
    const auto layout = Build();
    const std::size_t node = const_cast<TestImage*>(this)->NodeFor(path, false);
    // at throws for a node without a record in that tree: the root, an entry limited to the other
    // tree, or any Joliet query without a Joliet descriptor.
    return layout.Record[tree == Tree::Iso ? 0 : 1].at(node);
}

// For 2352-byte sectors with data at 16 and no header, byte 0 of sector 16 is at 16 + 16 * 2352 =
// 37648.
std::int64_t TestImage::PositionOf(std::uint32_t sector, std::uint32_t index) const {
    return Offset() + static_cast<std::int64_t>(sector) * bytesPerSector_ + index;
}

std::int64_t TestImage::RecordPosition(Tree tree, const std::string& path) const {
    const RecordPlace place = RecordOf(tree, path);
    return PositionOf(place.Sector, place.Index);
}

// Takes an offset as Offset gives it, negative ones included. Positions outside the file read as
// zero, so a cut image yields a zero-filled rest and no error.
SectorBuffer TestImage::SectorIn(const Bytes& file, std::int64_t offset,
                                 std::uint32_t bytesPerSector, std::uint32_t n) {
    SectorBuffer s{};
    const std::int64_t at = offset + static_cast<std::int64_t>(n) * bytesPerSector;
    for (std::size_t i = 0; i < SectorSize; ++i) {
        const std::int64_t p = at + static_cast<std::int64_t>(i);
        if (p >= 0 && p < static_cast<std::int64_t>(file.size()))
            s[i] = file[static_cast<std::size_t>(p)];
    }
    return s;
}

void TestImage::WriteTo(const std::string& path) const {
    WriteFileBytes(path, FileBytes());
}

}  // namespace varnokt::test
