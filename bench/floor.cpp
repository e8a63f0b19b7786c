// The I/O floor of an in-place edit: the least that any program making the same change
// must do. It knows only plain 2048-byte images with ASCII names and does no checking
// beyond what the benchmark's images need; it is a yardstick, not an editor.
//
//   floor remove IMAGE DEF   the [Remove] entries of DEF: every directory that a path
//                            passes is read once, whole, in one call; the records are
//                            deleted in memory (in both trees); each changed sector is
//                            written once; the image is synced. A file whose name in
//                            the primary tree is not the path's (a long Joliet name) is
//                            the record there with the Joliet record's extent and length,
//                            in the directory of the same path
//   floor link IMAGE DEF     the [Links] entries, the same way
//
// On a UDF bridge (an anchor at sector 256) both do the same in the UDF tree as well:
// every UDF directory that a path passes is read once, whole, one call per extent; its
// file identifiers are found by their names (upper-cased, as the other trees' are), get
// the deleted bit or the target's ICB, and their tags' CRC and checksum are made again;
// each changed sector is written once.
//   floor label IMAGE        reads sectors 16 to 19, writes them back, syncs
//   floor replace IMAGE DEF  the [Replace] entries of DEF ("path = host file", the host
//                            file beside DEF when relative): the file is found in both
//                            trees; its new bytes and the zeros behind them up to the end
//                            of its old last sector are written with pwrite in pieces of
//                            1 MiB at their place; its records take the new length, each
//                            changed directory sector written once; the image is synced
//
//   floor replace-move IMAGE DEF  replace, but a file whose new content needs more sectors
//                            than it has moves: the new bytes go to free sectors (below), its
//                            old sectors are written with zeros, its records (both trees)
//                            take the new extent and length
//   floor add IMAGE DEF      the [Add] entries ("\dir\name = host file"): the file's bytes go
//                            to free sectors; its directory in each tree is read once, whole,
//                            one record made (the run's time, UTC) and put in sorted place,
//                            the records behind it moved on within the directory's sectors;
//                            each changed sector written once; the image is synced
//
//   floor rename-add IMAGE DEF  the [Rename] entries ("path = new name"), then the [Add]
//                            entries, where a file's directory may be a new one in the root:
//                            every directory a path passes is read once, whole, in one call;
//                            a renamed record takes the new name (the version it had) and
//                            goes to its sorted place, the records laid out again from the
//                            directory's first sector; the files' data go to one free run; a
//                            new directory gets free sectors for all its records at once,
//                            written once, and its record in the root; the type L path table
//                            is read, each new directory's entry put where the tables sort it
//                            (later parent numbers renumbered), the four tables written whole
//                            and the descriptors with their new size; each changed directory
//                            sector written once; the image is synced. It does not derive
//                            ISO 9660 names (the names given must be valid), moves no
//                            directory and no path table (no room is an error), makes
//                            directories only in the root and knows neither Rock Ridge nor UDF
//
// Free sectors: genisoimage's padding, the last 150 sectors of the volume, which nothing
// names. With "+map" (replace-move+map, add+map, either with +journal too) the floor finds
// them as an editor that knows nothing of the mastering tool must: every directory of both
// trees is read once, whole, in one call, and what lies behind the end of the last extent
// any record names, up to the volume's end, is free. Either way each sector taken is read
// first and must hold only zeros.
//
// A mode with "+journal" (label+journal, remove+journal, link+journal, replace+journal, and
// the others above) is
// the floor of the journaled protocol: a first block of 4096 bytes opens a journal beside
// the image; the changed sectors (for replace, the new content too) go to it (each piece
// with its position), in writes of up to 1 MiB, and it is synced; then a seal of two
// blocks is written and the journal synced again with its folder; then the pieces are
// read back from it a megabyte at a time and go to the image, which is synced, and the
// journal is deleted.
//
// Exit status 0, or 1 with a message.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t Sector = 2048;
int image = -1;

[[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "floor: %s\n", why.c_str());
    std::exit(1);
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void ReadAt(std::uint8_t* into, std::size_t count, std::uint64_t at) {
    if (pread(image, into, count, static_cast<off_t>(at)) != static_cast<ssize_t>(count))
        Fail("short read");
}

void WriteAt(const std::uint8_t* from, std::size_t count, std::uint64_t at) {
    if (pwrite(image, from, count, static_cast<off_t>(at)) != static_cast<ssize_t>(count))
        Fail("short write");
}

// The journaled protocol: writes are planned, then committed. The planned bytes go to the
// journal as they come, each piece behind its position and length, through a buffer of
// 1 MiB (a piece that does not fit goes in a write of its own); only the pieces' places
// stay in memory, and the commit reads the journal back a megabyte at a time.
bool journaled = false;
std::string journalPath;
int journal = -1;
struct Planned {
    std::uint64_t At;  // in the image
    std::uint64_t Length;
    std::uint64_t InJournal;  // where its bytes are
};
std::vector<Planned> planned;
std::uint64_t journalSize = 0;
constexpr std::size_t Buffer = 1 << 20;
constexpr std::size_t BlockSize = 4096;
std::vector<std::uint8_t> buffer;

void Send(const std::uint8_t* from, std::size_t count) {
    if (write(journal, from, count) != static_cast<ssize_t>(count))
        Fail("cannot write the journal");
}

void SendBuffer() {
    if (!buffer.empty()) Send(buffer.data(), buffer.size());
    buffer.clear();
}

void Write(const std::uint8_t* from, std::size_t count, std::uint64_t at) {
    if (!journaled) return WriteAt(from, count, at);
    if (journal < 0) {
        journal = open(journalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (journal < 0) Fail("cannot create the journal");
        buffer.reserve(Buffer);
        const std::vector<std::uint8_t> first(BlockSize, 1);
        Send(first.data(), first.size());
        journalSize = BlockSize;
    }
    std::uint8_t head[16];
    for (int k = 0; k < 8; ++k) {
        head[k] = static_cast<std::uint8_t>(at >> (8 * k));
        head[8 + k] = static_cast<std::uint8_t>(std::uint64_t{count} >> (8 * k));
    }
    if (buffer.size() + sizeof head + count > Buffer) SendBuffer();
    buffer.insert(buffer.end(), head, head + sizeof head);
    planned.push_back({at, count, journalSize + sizeof head});
    journalSize += sizeof head + count;
    if (sizeof head + count > Buffer) {
        SendBuffer();
        Send(from, count);
    } else {
        buffer.insert(buffer.end(), from, from + count);
    }
}

// The journal sealed in two barriers, then with its folder; the image, synced; the
// journal deleted.
bool Commit() {
    if (!journaled) return fdatasync(image) == 0;
    if (journal < 0) return true;
    SendBuffer();
    if (fdatasync(journal) != 0) Fail("cannot write the journal");
    const std::vector<std::uint8_t> seal(2 * BlockSize, 2);
    const std::uint64_t sealAt = (journalSize + BlockSize - 1) / BlockSize * BlockSize;
    if (pwrite(journal, seal.data(), seal.size(), static_cast<off_t>(sealAt)) !=
            static_cast<ssize_t>(seal.size()) ||
        fdatasync(journal) != 0 || close(journal) != 0)
        Fail("cannot write the journal");
    const auto slash = journalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : journalPath.substr(0, slash + 1);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) Fail("cannot sync the folder");
    journal = open(journalPath.c_str(), O_RDONLY);
    if (journal < 0) Fail("cannot read the journal");
    std::vector<std::uint8_t> back(Buffer);
    for (std::size_t k = 0; k < planned.size();) {
        // The pieces that fit into one read of the journal, or one alone.
        std::size_t last = k + 1;
        while (last < planned.size() &&
               planned[last].InJournal + planned[last].Length - planned[k].InJournal <= Buffer)
            ++last;
        const std::uint64_t from = planned[k].InJournal;
        const std::uint64_t count = planned[last - 1].InJournal + planned[last - 1].Length - from;
        if (back.size() < count) back.resize(count);
        if (pread(journal, back.data(), count, static_cast<off_t>(from)) !=
            static_cast<ssize_t>(count))
            Fail("short read of the journal");
        for (; k < last; ++k)
            WriteAt(back.data() + (planned[k].InJournal - from), planned[k].Length, planned[k].At);
    }
    close(journal);
    return fdatasync(image) == 0 && unlink(journalPath.c_str()) == 0;
}

// A directory read whole: its bytes, its records by upper-cased name (up to the ';',
// without a trailing '.'), what was deleted and which sectors changed.
// Names to record offsets, open addressing over one flat array: no allocation per name.
struct NameTable {
    struct Slot {
        std::uint32_t Hash = 0;
        std::uint32_t At = 0;    // record offset + 1; 0 free, ~0 deleted
        std::uint32_t Name = 0;  // in the arena
        std::uint32_t Length = 0;
    };
    std::vector<Slot> Slots;
    const char* Arena = nullptr;

    static std::uint32_t HashOf(std::string_view name) {
        std::uint32_t h = 2166136261U;
        for (const char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 16777619U;
        return h ^ (h >> 15);
    }
    void Reserve(std::size_t n, const char* arena) {
        std::size_t size = 16;
        while (size < 2 * n) size <<= 1;
        Slots.assign(size, Slot{});
        Arena = arena;
    }
    bool Same(const Slot& s, std::uint32_t h, std::string_view name) const {
        return s.Hash == h && std::string_view(Arena + s.Name, s.Length) == name;
    }
    // The first record of the name wins.
    void Add(std::uint32_t nameAt, std::uint32_t length, std::uint32_t at) {
        const std::string_view name(Arena + nameAt, length);
        const std::uint32_t h = HashOf(name);
        for (std::size_t i = h & (Slots.size() - 1);; i = (i + 1) & (Slots.size() - 1)) {
            Slot& s = Slots[i];
            if (s.At == 0) {
                s = Slot{h, at + 1, nameAt, length};
                return;
            }
            if (Same(s, h, name)) return;
        }
    }
    Slot* Find(std::string_view name) {
        const std::uint32_t h = HashOf(name);
        for (std::size_t i = h & (Slots.size() - 1);; i = (i + 1) & (Slots.size() - 1)) {
            Slot& s = Slots[i];
            if (s.At == 0) return nullptr;
            if (s.At != ~0U && Same(s, h, name)) return &s;
        }
    }
};

struct Directory {
    std::uint32_t Extent = 0;
    std::vector<std::uint8_t> Data;
    std::vector<char> Arena;  // the names, sized once: the views stay valid
    NameTable Names;
    std::vector<bool> Deleted;  // by record offset
    std::set<std::uint32_t> Changed;
    // Record offsets by extent and length, made when a lookup first needs them.
    std::unordered_map<std::uint64_t, std::uint32_t> ByExtent;
    bool Extents = false;
    std::vector<std::vector<std::uint8_t>> Added;  // new records, put in place at the end
};

std::uint64_t ExtentKey(const std::uint8_t* record) {
    return std::uint64_t{Le32(record + 2)} << 32 | Le32(record + 10);
}

std::map<std::pair<std::uint32_t, bool>, Directory> directories;

// The canonical name into out (at least 255 bytes); its length.
std::size_t NameOf(const std::uint8_t* record, bool joliet, char* out) {
    const std::uint8_t* n = record + 33;
    const std::size_t length = record[32];
    std::size_t k = 0;
    if (joliet) {
        for (std::size_t i = 0; i + 1 < length; i += 2)
            out[k++] = static_cast<char>(n[i] == 0 ? n[i + 1] : '?');
    } else {
        std::memcpy(out, n, length);
        k = length;
    }
    const void* semicolon = std::memchr(out, ';', k);
    if (semicolon != nullptr)
        k = static_cast<std::size_t>(static_cast<const char*>(semicolon) - out);
    if (k > 0 && out[k - 1] == '.') --k;
    for (std::size_t i = 0; i < k; ++i) {
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
    }
    return k;
}

Directory& Load(const std::uint8_t* record, bool joliet) {
    const std::uint32_t extent = Le32(record + 2);
    auto [it, fresh] = directories.try_emplace({extent, joliet});
    Directory& d = it->second;
    if (!fresh) return d;
    d.Extent = extent;
    d.Data.resize((Le32(record + 10) + Sector - 1) / Sector * Sector);
    ReadAt(d.Data.data(), d.Data.size(), std::uint64_t{extent} * Sector);
    d.Arena.resize(d.Data.size());  // a name is shorter than its record
    d.Names.Reserve(d.Data.size() / 48, d.Arena.data());
    d.Deleted.assign(d.Data.size(), false);
    std::size_t used = 0;
    for (std::size_t s = 0; s < d.Data.size(); s += Sector) {
        for (std::size_t i = 0; i < Sector && d.Data[s + i] != 0; i += d.Data[s + i]) {
            const std::size_t k = NameOf(&d.Data[s + i], joliet, &d.Arena[used]);
            d.Names.Add(static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(k),
                        static_cast<std::uint32_t>(s + i));
            used += k;
        }
    }
    return d;
}

struct Found {
    Directory* In;
    std::uint32_t At;
};

// The components of a path (`\` between them, one in front or not), upper-cased.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t from = path[0] == '\\' ? 1 : 0; from < path.size();) {
        std::size_t to = path.find('\\', from);
        if (to == std::string::npos) to = path.size();
        std::string part = path.substr(from, to - from);
        for (char& c : part) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        parts.push_back(part);
        from = to + 1;
    }
    return parts;
}

// With `key`, a last component that no name matches is the record of that extent and
// length.
Found Find(const std::uint8_t* root, bool joliet, const std::string& path,
           const std::uint64_t* key = nullptr) {
    const std::uint8_t* record = root;
    Directory* d = nullptr;
    std::uint32_t at = 0;
    const std::vector<std::string> parts = Components(path);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        d = &Load(record, joliet);
        NameTable::Slot* slot = d->Names.Find(parts[k]);
        if (slot == nullptr && key != nullptr && k + 1 == parts.size()) {
            if (!d->Extents) {
                for (std::size_t s = 0; s < d->Data.size(); s += Sector) {
                    for (std::size_t i = 0; i < Sector && d->Data[s + i] != 0; i += d->Data[s + i])
                        d->ByExtent.try_emplace(ExtentKey(&d->Data[s + i]),
                                                static_cast<std::uint32_t>(s + i));
                }
                d->Extents = true;
            }
            const auto it = d->ByExtent.find(*key);
            if (it == d->ByExtent.end()) Fail("not found: " + path);
            at = it->second;
            d->ByExtent.erase(it);  // the same file again is not found
            return {d, at};
        }
        if (slot == nullptr) Fail("not found: " + path);
        at = slot->At - 1;
        record = &d->Data[at];
    }
    return {d, at};
}

std::vector<std::string> Entries(const std::string& def, const std::string& header) {
    std::ifstream in(def);
    std::vector<std::string> out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(';'));
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line[0] == '[') {
            inside = line == header;
            continue;
        }
        if (inside) out.push_back(line);
    }
    return out;
}

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// ---------------------------------------------------------------------------------
// Free sectors and new records.

std::uint64_t volumeSize = 0;  // sectors, from the primary descriptor
std::uint64_t freeNext = 0, freeEnd = 0;
constexpr std::uint64_t Padding = 150;  // genisoimage's zeros at the volume's end

// Every directory of both trees read once, whole, in one call: the end of the last extent
// that a record names.
std::uint64_t UsedEnd(const std::vector<std::pair<std::vector<std::uint8_t>, bool>>& roots) {
    std::uint64_t end = 0;
    std::vector<std::uint8_t> data;
    for (const auto& [root, joliet] : roots) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{
            {Le32(root.data() + 2), Le32(root.data() + 10)}};
        while (!stack.empty()) {
            const auto [extent, length] = stack.back();
            stack.pop_back();
            const std::size_t sectors = (length + Sector - 1) / Sector;
            end = std::max<std::uint64_t>(end, extent + sectors);
            data.resize(sectors * Sector);
            ReadAt(data.data(), data.size(), std::uint64_t{extent} * Sector);
            for (std::size_t s = 0; s < data.size(); s += Sector) {
                for (std::size_t i = 0; i < Sector && data[s + i] != 0; i += data[s + i]) {
                    const std::uint8_t* r = &data[s + i];
                    if (r[32] == 1 && r[33] <= 1) continue;  // itself, its parent
                    const std::uint32_t at = Le32(r + 2), size = Le32(r + 10);
                    end = std::max<std::uint64_t>(end, at + (size + Sector - 1) / Sector);
                    if (r[25] & 2) stack.push_back({at, size});
                }
            }
        }
    }
    return end;
}

// count sectors of the free run, checked to hold only zeros; their first.
std::uint64_t TakeFree(std::uint64_t count) {
    if (freeNext + count > freeEnd) Fail("no free run holds the data");
    std::vector<std::uint8_t> old(count * Sector);
    ReadAt(old.data(), old.size(), freeNext * Sector);
    if (std::any_of(old.begin(), old.end(), [](std::uint8_t b) { return b != 0; }))
        Fail("the free sectors do not hold zeros");
    freeNext += count;
    return freeNext - count;
}

void Both32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(v >> (8 * i));
        at[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// A record of the identifier given (its bytes as they go into the record), the run's time
// in UTC.
std::vector<std::uint8_t> MakeRecordOf(std::uint32_t extent, std::uint32_t size,
                                       const std::vector<std::uint8_t>& id,
                                       std::uint8_t flags = 0) {
    std::vector<std::uint8_t> r((33 + id.size() + 1) & ~std::size_t{1});
    r[0] = static_cast<std::uint8_t>(r.size());
    Both32(&r[2], extent);
    Both32(&r[10], size);
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    const int date[] = {utc.tm_year, utc.tm_mon + 1, utc.tm_mday,
                        utc.tm_hour, utc.tm_min,     utc.tm_sec};
    for (int i = 0; i < 6; ++i) r[18 + i] = static_cast<std::uint8_t>(date[i]);
    r[25] = flags;
    r[28] = r[31] = 1;  // volume sequence number, both-endian
    r[32] = static_cast<std::uint8_t>(id.size());
    std::memcpy(&r[33], id.data(), id.size());
    return r;
}

// A name as a tree writes it: ISO 9660 upper-cased, Joliet UCS-2.
std::vector<std::uint8_t> IdOf(const std::string& name, bool joliet) {
    std::vector<std::uint8_t> id;
    for (const char c : name) {
        if (joliet) {
            id.push_back(0);
            id.push_back(static_cast<std::uint8_t>(c));
        } else {
            id.push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
        }
    }
    return id;
}

// A file's record: the name as given (ISO 9660: upper-cased, ";1"; Joliet: UCS-2), the
// run's time in UTC.
std::vector<std::uint8_t> MakeRecord(std::uint32_t extent, std::uint32_t size,
                                     const std::string& name, bool joliet) {
    std::vector<std::uint8_t> id = IdOf(name, joliet);
    if (!joliet) id.insert(id.end(), {';', '1'});
    return MakeRecordOf(extent, size, id);
}

bool NameBefore(const std::uint8_t* a, const std::uint8_t* b) {
    return std::lexicographical_compare(a + 33, a + 33 + a[32], b + 33, b + 33 + b[32]);
}

// The new records put in sorted place: the directory's records laid out again from its
// first sector (none across a sector's end), each sector that differs marked changed.
void PlaceAdded(Directory& d) {
    std::vector<const std::uint8_t*> records;
    for (std::size_t s = 0; s < d.Data.size(); s += Sector) {
        for (std::size_t i = 0; i < Sector && d.Data[s + i] != 0; i += d.Data[s + i])
            if (!d.Deleted[s + i]) records.push_back(&d.Data[s + i]);
    }
    // The new ones sorted, then merged in behind "." and ".." whatever their names (on equal
    // names the old record first, as an insertion behind it would).
    std::vector<const std::uint8_t*> added;
    for (const auto& r : d.Added) added.push_back(r.data());
    std::stable_sort(added.begin(), added.end(), NameBefore);
    std::vector<const std::uint8_t*> merged(records.begin(), records.begin() + 2);
    merged.reserve(records.size() + added.size());
    std::merge(records.begin() + 2, records.end(), added.begin(), added.end(),
               std::back_inserter(merged), NameBefore);
    records = std::move(merged);
    std::vector<std::uint8_t> out(d.Data.size());
    std::size_t used = 0;
    for (const std::uint8_t* r : records) {
        if (used % Sector + r[0] > Sector) used = (used / Sector + 1) * Sector;
        if (used + r[0] > out.size()) Fail("the directory has no room");
        std::memcpy(&out[used], r, r[0]);
        used += r[0];
    }
    for (std::size_t s = 0; s < out.size(); s += Sector) {
        if (std::memcmp(&out[s], &d.Data[s], Sector) != 0)
            d.Changed.insert(static_cast<std::uint32_t>(s / Sector));
    }
    d.Data = std::move(out);
    d.Deleted.assign(d.Data.size(), false);
    d.Added.clear();
}

// The host file's bytes to the image from sector `extent` on, in pieces of 1 MiB, the last
// sector filled with zeros; its size.
std::uint64_t CopyIn(int in, std::uint64_t extent, std::vector<std::uint8_t>& piece) {
    std::uint64_t done = 0;
    for (;;) {
        const ssize_t got = read(in, piece.data(), piece.size());
        if (got < 0) Fail("cannot read the host file");
        if (got == 0) return done;
        const std::size_t count = static_cast<std::size_t>(got);
        const std::size_t padded = (count + Sector - 1) / Sector * Sector;
        std::memset(piece.data() + count, 0, padded - count);
        Write(piece.data(), padded, extent * Sector + done);
        done += count;
        if (count < piece.size()) return done;
    }
}

// ---------------------------------------------------------------------------------
// [Rename], and [Add] with new directories (rename-add).

std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return s;
}

// The record r under a new name: its fixed part and System Use kept, the identifier the name
// as the tree writes it, with the version the old identifier had.
std::vector<std::uint8_t> Renamed(const std::uint8_t* r, const std::string& name, bool joliet) {
    const std::size_t oldId = r[32];
    const std::size_t suAt = 33 + oldId + (oldId % 2 == 0 ? 1 : 0);
    std::vector<std::uint8_t> id = IdOf(name, joliet);
    const std::uint8_t* n = r + 33;
    for (std::size_t i = 0; i < oldId; i += joliet ? 2 : 1) {
        if (joliet ? i + 1 < oldId && n[i] == 0 && n[i + 1] == ';' : n[i] == ';') {
            id.insert(id.end(), n + i, n + oldId);
            break;
        }
    }
    std::vector<std::uint8_t> out(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0));
    std::memcpy(out.data(), r, 33);
    std::memcpy(&out[33], id.data(), id.size());
    out.insert(out.end(), r + suAt, r + r[0]);
    if (out.size() > 255) Fail("the new name is too long for its record: " + name);
    out[0] = static_cast<std::uint8_t>(out.size());
    out[32] = static_cast<std::uint8_t>(id.size());
    return out;
}

// Path table names compare as if padded with blanks.
int ComparePadded(const std::uint8_t* a, std::size_t la, const std::uint8_t* b, std::size_t lb,
                  bool joliet) {
    for (std::size_t i = 0; i < std::max(la, lb); ++i) {
        const std::uint8_t pad = joliet && i % 2 == 0 ? 0 : ' ';
        const std::uint8_t x = i < la ? a[i] : pad, y = i < lb ? b[i] : pad;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

struct Descriptor {
    std::uint32_t At;  // its sector
    bool Joliet;
    std::vector<std::uint8_t> Data;
};

struct NewDirectory {
    std::vector<std::uint8_t> Id;
    std::uint32_t Extent;
};

// The new directories (children of the root) into the descriptor's path tables: the type L
// table read whole, each entry put where the tables sort it (level, parent, name), the later
// entries' parent numbers renumbered, every table (L, M and their optional copies) written
// whole, and the descriptor with the new size. The tables must keep to their sectors.
void AddToPathTables(Descriptor& vd, const std::vector<NewDirectory>& added) {
    std::uint8_t* v = vd.Data.data();
    const std::uint32_t size = Le32(v + 132);
    const std::size_t sectors = (size + Sector - 1) / Sector;
    std::vector<std::uint8_t> table(sectors * Sector);
    ReadAt(table.data(), table.size(), std::uint64_t{Le32(v + 140)} * Sector);
    table.resize(size);
    for (const NewDirectory& n : added) {
        // Its number: behind the root and the root's children whose names sort before it.
        std::size_t at = 0, number = 1;
        for (std::size_t p = 0; p < table.size(); ++number) {
            const std::size_t len = table[p];
            const std::uint16_t parent = Le16(&table[p + 6]);
            if (number > 1 && (parent != 1 || ComparePadded(&table[p + 8], len, n.Id.data(),
                                                            n.Id.size(), vd.Joliet) > 0))
                break;
            p += 8 + len + (len & 1);
            at = p;
        }
        for (std::size_t p = at; p < table.size(); p += 8 + table[p] + (table[p] & 1)) {
            const std::uint16_t parent = Le16(&table[p + 6]);
            if (parent >= number) {
                table[p + 6] = static_cast<std::uint8_t>(parent + 1);
                table[p + 7] = static_cast<std::uint8_t>((parent + 1) >> 8);
            }
        }
        std::vector<std::uint8_t> entry(8 + n.Id.size() + (n.Id.size() & 1));
        entry[0] = static_cast<std::uint8_t>(n.Id.size());
        for (int i = 0; i < 4; ++i) entry[2 + i] = static_cast<std::uint8_t>(n.Extent >> (8 * i));
        entry[6] = 1;
        std::memcpy(&entry[8], n.Id.data(), n.Id.size());
        table.insert(table.begin() + static_cast<std::ptrdiff_t>(at), entry.begin(), entry.end());
    }
    if (table.size() > sectors * Sector) Fail("the path tables outgrow their sectors");
    const std::uint32_t grown = static_cast<std::uint32_t>(table.size());
    std::vector<std::uint8_t> m(table);
    for (std::size_t p = 0; p < m.size(); p += 8 + m[p] + (m[p] & 1)) {
        std::reverse(&m[p + 2], &m[p + 6]);
        std::swap(m[p + 6], m[p + 7]);
    }
    table.resize(sectors * Sector);
    m.resize(sectors * Sector);
    for (const std::uint32_t l : {Le32(v + 140), Le32(v + 144)})
        if (l != 0) Write(table.data(), table.size(), std::uint64_t{l} * Sector);
    for (const std::uint32_t b : {Be32(v + 148), Be32(v + 152)})
        if (b != 0) Write(m.data(), m.size(), std::uint64_t{b} * Sector);
    Both32(v + 132, grown);
    Write(v, Sector, std::uint64_t{vd.At} * Sector);
}

void RenameAdd(const std::vector<std::pair<std::vector<std::uint8_t>, bool>>& roots,
               std::vector<Descriptor>& descriptors, const std::string& def) {
    for (const std::string& entry : Entries(def, "[Rename]")) {
        const auto eq = entry.find('=');
        const std::string path = Trim(entry.substr(0, eq));
        const std::string name = Trim(entry.substr(eq + 1));
        for (const auto& [root, joliet] : roots) {
            const Found f = Find(root.data(), joliet, path);
            Directory& d = *f.In;
            if (d.Names.Find(Upper(name)) != nullptr) Fail("already there: " + name);
            char old[256];
            if (NameTable::Slot* slot =
                    d.Names.Find(std::string_view(old, NameOf(&d.Data[f.At], joliet, old))))
                slot->At = ~0U;  // the same path again is not found
            d.Deleted[f.At] = true;
            d.Added.push_back(Renamed(&d.Data[f.At], name, joliet));
        }
    }

    // [Add]: a file into a directory of the root that exists, or into a new one made there.
    struct NewFile {
        std::string Name, Host;
        std::uint64_t Size, Extent;
    };
    std::map<std::string, std::vector<NewFile>> made;   // by the new directory's name
    std::vector<std::pair<std::string, NewFile>> into;  // parent path, file
    const std::string folder =
        def.find('/') == std::string::npos ? "" : def.substr(0, def.rfind('/') + 1);
    std::uint64_t sectors = 0;
    for (const std::string& entry : Entries(def, "[Add]")) {
        const auto eq = entry.find('=');
        const std::string path = Trim(entry.substr(0, eq));
        std::string host = Trim(entry.substr(eq + 1));
        if (host[0] != '/') host = folder + host;
        const std::vector<std::string> parts = Components(path);
        struct stat st {};
        if (stat(host.c_str(), &st) != 0) Fail("cannot open " + host);
        const NewFile file{path.substr(path.rfind('\\') + 1), host,
                           static_cast<std::uint64_t>(st.st_size), 0};
        sectors += (file.Size + Sector - 1) / Sector;
        std::string parent;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) parent += "\\" + parts[k];
        Directory& root = Load(roots.back().first.data(), roots.back().second);
        if (parts.size() == 2 && root.Names.Find(parts[0]) == nullptr)
            made[parts[0]].push_back(file);
        else if (parts.size() <= 2)
            into.push_back({parent, file});
        else
            Fail("the floor makes new directories in the root only: " + path);
    }
    // The files' data in one free run, read once to check it holds zeros.
    std::uint64_t next = sectors == 0 ? 0 : TakeFree(sectors);
    std::vector<std::uint8_t> piece(1 << 20);
    auto copy = [&](NewFile& f) {
        const int in = open(f.Host.c_str(), O_RDONLY);
        if (in < 0) Fail("cannot open " + f.Host);
        f.Extent = f.Size == 0 ? 0 : next;
        if (CopyIn(in, next, piece) != f.Size) Fail("the size changed: " + f.Host);
        close(in);
        next += (f.Size + Sector - 1) / Sector;
    };
    for (auto& [parent, f] : into) {
        copy(f);
        for (const auto& [root, joliet] : roots) {
            const std::uint8_t* record = root.data();
            if (!parent.empty()) {
                const Found p = Find(root.data(), joliet, parent);
                record = &p.In->Data[p.At];
            }
            Directory& d = Load(record, joliet);
            if (d.Names.Find(Upper(f.Name)) != nullptr) Fail("already there: " + f.Name);
            d.Added.push_back(MakeRecord(static_cast<std::uint32_t>(f.Extent),
                                         static_cast<std::uint32_t>(f.Size), f.Name, joliet));
        }
    }
    for (auto& [name, files] : made)
        for (NewFile& f : files) copy(f);

    // Each new directory in each tree: its records laid out, its sectors taken and written
    // once, its record into the root.
    std::vector<NewDirectory> iso, jol;
    for (const auto& [name, files] : made) {
        for (const auto& [rootRecord, joliet] : roots) {
            std::vector<std::vector<std::uint8_t>> records;
            for (const NewFile& f : files)
                records.push_back(MakeRecord(static_cast<std::uint32_t>(f.Extent),
                                             static_cast<std::uint32_t>(f.Size), f.Name, joliet));
            std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
                return NameBefore(a.data(), b.data());
            });
            const std::vector<std::uint8_t> dot = MakeRecordOf(0, 0, {0}, 2);
            records.insert(records.begin(), {dot, dot});
            std::size_t used = 0;
            for (const auto& r : records) {
                if (used % Sector + r.size() > Sector) used = (used / Sector + 1) * Sector;
                used += r.size();
            }
            const std::uint64_t count = (used + Sector - 1) / Sector;
            const std::uint32_t extent = static_cast<std::uint32_t>(TakeFree(count));
            const std::uint32_t length = static_cast<std::uint32_t>(count * Sector);
            records[0] = MakeRecordOf(extent, length, {0}, 2);
            records[1] =
                MakeRecordOf(Le32(rootRecord.data() + 2), Le32(rootRecord.data() + 10), {1}, 2);
            std::vector<std::uint8_t> out(length);
            used = 0;
            for (const auto& r : records) {
                if (used % Sector + r.size() > Sector) used = (used / Sector + 1) * Sector;
                std::memcpy(&out[used], r.data(), r.size());
                used += r.size();
            }
            Write(out.data(), out.size(), std::uint64_t{extent} * Sector);
            Load(rootRecord.data(), joliet)
                .Added.push_back(MakeRecordOf(extent, length, IdOf(name, joliet), 2));
            (joliet ? jol : iso).push_back({IdOf(name, joliet), extent});
        }
    }
    for (auto& [key, d] : directories)
        if (!d.Added.empty()) PlaceAdded(d);
    for (Descriptor& vd : descriptors)
        if (!(vd.Joliet ? jol : iso).empty()) AddToPathTables(vd, vd.Joliet ? jol : iso);
}

// ---------------------------------------------------------------------------------
// The UDF tree of a bridge: short_ad or embedded directories in one type 1 partition.

std::uint16_t Crc(const std::uint8_t* bytes, std::size_t count) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ bytes[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

void RefreshTag(std::uint8_t* d) {
    const std::uint16_t crc = Crc(d + 16, Le16(d + 10));
    d[8] = static_cast<std::uint8_t>(crc);
    d[9] = static_cast<std::uint8_t>(crc >> 8);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += i == 4 ? 0 : d[i];
    d[4] = static_cast<std::uint8_t>(sum);
}

struct UdfExtent {
    std::uint64_t Sector, Start, Length;
};

struct UdfDirectory {
    std::vector<std::uint8_t> Data;
    std::vector<UdfExtent> Extents;  // the stream's bytes, in order
    std::vector<char> Arena;
    NameTable Names;
    std::set<std::uint64_t> Changed;  // stream offsets of changed sectors' first bytes
    std::uint64_t EmbeddedIn = 0;     // the File Entry's sector when it holds the FIDs
    std::vector<std::uint8_t> Entry;  // that File Entry
};

std::uint64_t partitionStart = 0;
std::uint32_t udfRoot = 0;  // the root directory's File Entry block
std::map<std::uint32_t, UdfDirectory> udfDirectories;
bool udf = false;

void FindUdf() {
    std::uint8_t s[Sector];
    if (pread(image, s, Sector, 256 * Sector) != static_cast<ssize_t>(Sector) || Le16(s) != 2)
        return;
    const std::uint32_t at = Le32(s + 20), length = Le32(s + 16);
    std::uint32_t fsd = 0;
    for (std::uint32_t n = 0; n < length / Sector; ++n) {
        ReadAt(s, Sector, std::uint64_t{at + n} * Sector);
        if (Le16(s) == 5) partitionStart = Le32(s + 188);
        if (Le16(s) == 6) fsd = Le32(s + 252);
        if (Le16(s) == 8) break;
    }
    ReadAt(s, Sector, (partitionStart + fsd) * Sector);
    if (Le16(s) != 256) Fail("no file set descriptor");
    udfRoot = Le32(s + 404);
    udf = true;
}

// The FID name upper-cased into out; its length.
std::size_t FidName(const std::uint8_t* fid, char* out) {
    const std::uint8_t* n = fid + 38 + Le16(fid + 36);
    const std::size_t length = fid[19];
    std::size_t k = 0;
    if (length > 0 && n[0] == 8) {
        for (std::size_t i = 1; i < length; ++i) out[k++] = static_cast<char>(n[i]);
    } else if (length > 0 && n[0] == 16) {
        for (std::size_t i = 1; i + 1 < length; i += 2)
            out[k++] = static_cast<char>(n[i] == 0 ? n[i + 1] : '?');
    }
    for (std::size_t i = 0; i < k; ++i)
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 32);
    return k;
}

std::size_t FidLength(const std::uint8_t* fid) {
    return (38 + Le16(fid + 36) + fid[19] + 3) & ~std::size_t{3};
}

UdfDirectory& LoadUdf(std::uint32_t block) {
    auto [it, fresh] = udfDirectories.try_emplace(block);
    UdfDirectory& d = it->second;
    if (!fresh) return d;
    d.Entry.resize(Sector);
    ReadAt(d.Entry.data(), Sector, (partitionStart + block) * Sector);
    const bool extended = Le16(d.Entry.data()) == 266;
    const std::size_t fixed = extended ? 216 : 176;
    const std::uint32_t ea = Le32(&d.Entry[extended ? 208 : 168]);
    const std::uint32_t ads = Le32(&d.Entry[extended ? 212 : 172]);
    const std::uint64_t size = Le32(&d.Entry[56]);
    if ((d.Entry[34] & 7) == 3) {
        d.EmbeddedIn = partitionStart + block;
        d.Data.assign(&d.Entry[fixed + ea], &d.Entry[fixed + ea] + size);
    } else {
        for (std::size_t at = fixed + ea; at + 8 <= fixed + ea + ads; at += 8) {
            const std::uint32_t length = Le32(&d.Entry[at]) & 0x3FFFFFFF;
            if (length == 0) break;
            d.Extents.push_back({partitionStart + Le32(&d.Entry[at + 4]), d.Data.size(), length});
            d.Data.resize(d.Data.size() + (length + Sector - 1) / Sector * Sector);
            ReadAt(&d.Data[d.Extents.back().Start], (length + Sector - 1) / Sector * Sector,
                   d.Extents.back().Sector * Sector);
        }
        d.Data.resize(size);
    }
    d.Arena.resize(d.Data.size());
    d.Names.Reserve(d.Data.size() / 40, d.Arena.data());
    std::size_t used = 0;
    for (std::size_t at = 0; at + 38 <= d.Data.size(); at += FidLength(&d.Data[at])) {
        if ((d.Data[at + 18] & 0x0C) != 0) continue;  // deleted, parent
        const std::size_t k = FidName(&d.Data[at], &d.Arena[used]);
        d.Names.Add(static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(k),
                    static_cast<std::uint32_t>(at));
        used += k;
    }
    return d;
}

struct UdfFound {
    UdfDirectory* In;
    std::uint32_t At;
};

UdfFound FindUdf(const std::string& path) {
    std::uint32_t block = udfRoot;
    UdfDirectory* d = nullptr;
    std::uint32_t at = 0;
    for (const std::string& part : Components(path)) {
        d = &LoadUdf(block);
        NameTable::Slot* slot = d->Names.Find(part);
        if (slot == nullptr) Fail("not in the UDF tree: " + path);
        at = slot->At - 1;
        block = Le32(&d->Data[at + 24]);
    }
    return {d, at};
}

// The FID at `at` changed: its tag made again, its sectors to be written.
void ChangedFid(UdfDirectory& d, std::uint32_t at) {
    RefreshTag(&d.Data[at]);
    const std::size_t length = FidLength(&d.Data[at]);
    d.Changed.insert(at / Sector * Sector);
    d.Changed.insert((at + length - 1) / Sector * Sector);
}

void WriteUdf() {
    for (auto& [block, d] : udfDirectories) {
        if (d.Changed.empty()) continue;
        if (d.EmbeddedIn != 0) {
            const bool extended = Le16(d.Entry.data()) == 266;
            const std::size_t at = (extended ? 216 : 176) + Le32(&d.Entry[extended ? 208 : 168]);
            std::memcpy(&d.Entry[at], d.Data.data(), d.Data.size());
            RefreshTag(d.Entry.data());
            Write(d.Entry.data(), Sector, d.EmbeddedIn * Sector);
            continue;
        }
        for (const std::uint64_t offset : d.Changed) {
            for (const UdfExtent& x : d.Extents) {
                if (offset < x.Start || offset >= x.Start + x.Length) continue;
                std::uint8_t out[Sector] = {};
                const std::size_t count = std::min<std::size_t>(Sector, d.Data.size() - offset);
                std::memcpy(out, &d.Data[offset], count);
                std::uint8_t old[Sector];
                const std::uint64_t sector = x.Sector + (offset - x.Start) / Sector;
                if (count < Sector) {  // the bytes behind the directory's end stay
                    ReadAt(old, Sector, sector * Sector);
                    std::memcpy(out + count, old + count, Sector - count);
                }
                Write(out, Sector, sector * Sector);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        Fail(
            "usage: floor remove|link|replace[+journal] IMAGE DEF, "
            "floor replace-move|add|rename-add[+map][+journal] IMAGE DEF, or floor label[+journal] "
            "IMAGE");
    std::string mode = argv[1];
    bool map = false;
    if (mode.ends_with("+journal")) {
        journaled = true;
        mode.resize(mode.size() - 8);
        journalPath = std::string(argv[2]) + ".floor-journal";
    }
    if (mode.ends_with("+map")) {
        map = true;
        mode.resize(mode.size() - 4);
    }
    image = open(argv[2], O_RDWR);
    if (image < 0) Fail("cannot open the image");
    if (mode == "label") {
        std::uint8_t set[4 * Sector];
        ReadAt(set, sizeof set, 16 * Sector);
        for (std::uint64_t k = 0; k < 4; ++k) Write(set + k * Sector, Sector, (16 + k) * Sector);
        return Commit() ? 0 : 1;
    }
    if (argc != 4 ||
        (mode != "remove" && mode != "link" && mode != "replace" && mode != "replace-move" &&
         mode != "add" && mode != "rename-add") ||
        (map && mode != "replace-move" && mode != "add" && mode != "rename-add"))
        Fail("unknown mode");

    // The primary descriptor, and the Joliet one when there is one.
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> roots;
    std::vector<Descriptor> descriptors;
    for (std::uint32_t n = 16;; ++n) {
        std::uint8_t vd[Sector];
        ReadAt(vd, Sector, std::uint64_t{n} * Sector);
        if (std::memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) break;
        if (vd[0] == 1) volumeSize = Le32(vd + 80);
        if (vd[0] == 1 || vd[0] == 2)
            descriptors.push_back({n, vd[0] == 2, std::vector<std::uint8_t>(vd, vd + Sector)});
        if (vd[0] == 1)
            roots.insert(roots.end(), {std::vector<std::uint8_t>(vd + 156, vd + 190), false});
        if (vd[0] == 2)
            roots.insert(roots.begin(), {std::vector<std::uint8_t>(vd + 156, vd + 190), true});
    }
    FindUdf();
    freeEnd = volumeSize;
    freeNext = map ? UsedEnd(roots) : volumeSize - std::min(volumeSize, Padding);
    if (mode == "remove") {
        for (const std::string& path : Entries(argv[3], "[Remove]")) {
            if (udf) {
                const UdfFound u = FindUdf(path);
                u.In->Data[u.At + 18] |= 4;
                ChangedFid(*u.In, u.At);
                char name[256];
                if (NameTable::Slot* slot =
                        u.In->Names.Find(std::string_view(name, FidName(&u.In->Data[u.At], name))))
                    slot->At = ~0U;
            }
            std::uint64_t key = 0;
            for (const auto& [root, joliet] : roots) {
                // The Joliet tree comes first: its record gives the file's extent.
                const Found f = Find(root.data(), joliet, path, joliet ? nullptr : &key);
                if (joliet) key = ExtentKey(&f.In->Data[f.At]);
                // The same path again is not found.
                char name[256];
                if (NameTable::Slot* slot = f.In->Names.Find(
                        std::string_view(name, NameOf(&f.In->Data[f.At], joliet, name))))
                    slot->At = ~0U;
                f.In->Deleted[f.At] = true;
                f.In->Changed.insert(f.At / Sector);
            }
        }
    } else if (mode == "replace" || mode == "replace-move") {
        const std::string def = argv[3];
        const std::string folder =
            def.find('/') == std::string::npos ? "" : def.substr(0, def.rfind('/') + 1);
        for (const std::string& entry : Entries(def, "[Replace]")) {
            const auto eq = entry.find('=');
            const std::string path = Trim(entry.substr(0, eq));
            std::string host = Trim(entry.substr(eq + 1));
            if (host[0] != '/') host = folder + host;
            std::vector<Found> records;
            for (const auto& [root, joliet] : roots)
                records.push_back(Find(root.data(), joliet, path));
            const std::uint8_t* record = &records[0].In->Data[records[0].At];
            const std::uint64_t oldExtent = Le32(record + 2);
            const std::uint64_t oldRoom = (Le32(record + 10) + Sector - 1) / Sector * Sector;
            std::uint64_t extent = oldExtent, room = oldRoom;
            const int in = open(host.c_str(), O_RDONLY);
            struct stat st {};
            if (in < 0 || fstat(in, &st) != 0) Fail("cannot open " + host);
            const std::uint64_t need =
                (static_cast<std::uint64_t>(st.st_size) + Sector - 1) / Sector;
            const bool moves = need * Sector > oldRoom && mode == "replace-move";
            if (moves) {
                extent = TakeFree(need);
                room = need * Sector;
            }
            std::vector<std::uint8_t> piece(1 << 20);
            std::uint64_t done = 0;
            for (;;) {
                const ssize_t got = read(in, piece.data(), piece.size());
                if (got < 0) Fail("cannot read " + host);
                if (got == 0) break;
                std::size_t count = static_cast<std::size_t>(got);
                // The last piece with its zeros to the end of its sector.
                const std::size_t padded = (count + Sector - 1) / Sector * Sector;
                std::memset(piece.data() + count, 0, padded - count);
                if (done + padded > room) Fail("does not fit: " + host);
                Write(piece.data(), padded, extent * Sector + done);
                done += padded;
                if (count < piece.size()) {
                    done -= padded - count;
                    break;
                }
            }
            close(in);
            const std::uint64_t size = done;
            done = (done + Sector - 1) / Sector * Sector;
            std::memset(piece.data(), 0, piece.size());
            while (done < room) {
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(room - done, piece.size()));
                Write(piece.data(), count, extent * Sector + done);
                done += count;
            }
            // The old sectors of a moved file are free again, as zeros.
            std::memset(piece.data(), 0, piece.size());
            for (done = 0; moves && done < oldRoom;) {
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(oldRoom - done, piece.size()));
                Write(piece.data(), count, oldExtent * Sector + done);
                done += count;
            }
            for (const Found& f : records) {
                std::uint8_t* r = &f.In->Data[f.At];
                Both32(r + 10, static_cast<std::uint32_t>(size));
                if (moves) Both32(r + 2, static_cast<std::uint32_t>(extent));
                f.In->Changed.insert(f.At / Sector);
            }
        }
    } else if (mode == "rename-add") {
        RenameAdd(roots, descriptors, argv[3]);
    } else if (mode == "add") {
        const std::string def = argv[3];
        const std::string folder =
            def.find('/') == std::string::npos ? "" : def.substr(0, def.rfind('/') + 1);
        std::vector<std::uint8_t> piece(1 << 20);
        for (const std::string& entry : Entries(def, "[Add]")) {
            const auto eq = entry.find('=');
            const std::string path = Trim(entry.substr(0, eq));
            std::string host = Trim(entry.substr(eq + 1));
            if (host[0] != '/') host = folder + host;
            const auto slash = path.rfind('\\');
            const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
            const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            const int in = open(host.c_str(), O_RDONLY);
            struct stat st {};
            if (in < 0 || fstat(in, &st) != 0) Fail("cannot open " + host);
            const std::uint64_t need =
                (static_cast<std::uint64_t>(st.st_size) + Sector - 1) / Sector;
            const std::uint64_t extent = need == 0 ? 0 : TakeFree(need);
            const std::uint64_t size = CopyIn(in, extent, piece);
            close(in);
            for (const auto& [root, joliet] : roots) {
                const std::uint8_t* record = root.data();
                if (!parent.empty() && parent != "\\") {
                    const Found f = Find(root.data(), joliet, parent);
                    record = &f.In->Data[f.At];
                }
                Directory& d = Load(record, joliet);
                if (d.Names.Find(upper) != nullptr) Fail("already there: " + path);
                d.Added.push_back(MakeRecord(static_cast<std::uint32_t>(extent),
                                             static_cast<std::uint32_t>(size), name, joliet));
            }
        }
        for (auto& [key, d] : directories)
            if (!d.Added.empty()) PlaceAdded(d);
    } else {
        for (const std::string& entry : Entries(argv[3], "[Links]")) {
            const auto eq = entry.find('=');
            const std::string name = Trim(entry.substr(0, eq));
            const std::string target = Trim(entry.substr(eq + 1));
            if (udf) {
                const UdfFound n = FindUdf(name);
                const UdfFound t = FindUdf(target);
                std::memcpy(&n.In->Data[n.At + 20], &t.In->Data[t.At + 20], 16);
                ChangedFid(*n.In, n.At);
            }
            for (const auto& [root, joliet] : roots) {
                const Found n = Find(root.data(), joliet, name);
                const Found t = Find(root.data(), joliet, target);
                std::memcpy(&n.In->Data[n.At + 2], &t.In->Data[t.At + 2], 16);
                n.In->Changed.insert(n.At / Sector);
            }
        }
    }
    // Each changed sector once: its records but the deleted ones, moved up, then zeros.
    for (auto& [key, d] : directories) {
        for (const std::uint32_t s : d.Changed) {
            std::uint8_t out[Sector] = {};
            std::size_t used = 0;
            const std::uint8_t* in = &d.Data[std::size_t{s} * Sector];
            for (std::size_t i = 0; i < Sector && in[i] != 0; i += in[i]) {
                if (d.Deleted[s * Sector + i]) continue;
                std::memcpy(out + used, in + i, in[i]);
                used += in[i];
            }
            Write(out, Sector, (std::uint64_t{d.Extent} + s) * Sector);
        }
    }
    WriteUdf();
    return Commit() && close(image) == 0 ? 0 : 1;
}
