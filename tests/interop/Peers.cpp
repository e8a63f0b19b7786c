#include "interop/Peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>

namespace varnokt::test {
namespace {

namespace fs = std::filesystem;

// Distinct bytes for each file, so that a record pointing at the wrong data shows.
std::string Pattern(const std::string& seed, std::size_t size) {
    std::string bytes(size, '\0');
    // The seed is hashed in the FNV-1a manner to give the generator its start, so the same seed
    // and size give the same bytes in each run.
    std::uint32_t state = 2166136261u;
    for (char c : seed) state = (state ^ static_cast<std::uint8_t>(c)) * 16777619u;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a linear congruential generator repeat
        // after short periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

void Put(const std::string& dir, const std::string& path, const std::string& bytes) {
    // The parent of a top-level path is `dir` itself, so the first Put also creates the root; a
    // directory that exists already is no error.
    fs::create_directories(fs::path(dir + "/" + path).parent_path());
    WriteFileText(dir + "/" + path, bytes);
}

// Builds the common key from whole path parts, so leading "./", leading slashes and doubled
// slashes vanish. "./docs/readme.;1" becomes "DOCS/README". Names that differ only in case or
// version share one key.
std::string Normalise(std::string path) {
    while (path.rfind("./", 0) == 0) path.erase(0, 2);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    std::string key;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        // The version goes before the dot: in "README.;1" the dot is last only once ";1" is cut
        // off.
        if (const auto version = part.find(';'); version != std::string::npos) part.resize(version);
        if (!part.empty() && part.back() == '.') part.pop_back();
        // The cast keeps bytes above 0x7F from reaching toupper as negative values. In the C
        // locale only a to z change, so the UTF-8 bytes of a Cyrillic name stay as they are.
        for (auto& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        key += (key.empty() ? "" : "/") + part;
    }
    return key;
}

// The result holds this one entry and nothing read so far. Its lower-case key cannot clash with a
// path from Normalise, which upper-cases Latin letters.
TreeView Failed(const std::string& what, const CommandRun& run) {
    return {{"!failed", what + " (status " + std::to_string(run.Status) + "): " + run.Output}};
}

TreeView Walk(const std::string& dir, bool skipBootEntries = false) {
    TreeView view;
    // Extraction can restore the image's own modes, such as directories without write permission;
    // the owner needs access to walk the files, and write permission to delete them later.
    RunCommand("chmod -R u+rwx " + Quote(dir));
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string relative = fs::relative(entry.path(), dir).string();
        // 7-Zip shows El Torito boot images under a made-up "[BOOT]" folder, which is no part of
        // the directory tree.
        if (skipBootEntries && relative.rfind("[BOOT]", 0) == 0) continue;
        if (entry.is_regular_file()) view[Normalise(relative)] = ReadFileText(entry.path());
    }
    return view;
}

// The `fs` parameter is xorriso's -read_fs mode and hides the namespace alias of that name inside
// this function.
TreeView ReadWithXorriso(const std::string& image, const std::string& work, const char* fs) {
    const std::string out = work + "/xorriso";
    // -read_fs and -ecma119_map stand before -indev because they govern how the image is loaded;
    // "stripped" drops the ";1" of plain ISO 9660 names. -osirrox on permits copying out of the
    // image to disk.
    const CommandRun run =
        RunCommand(std::string("xorriso -osirrox on -read_fs ") + fs +
                   " -ecma119_map stripped -indev " + Quote(image) + " -extract / " + Quote(out));
    if (run.Status != 0) return Failed("xorriso -extract", run);
    return Walk(out);
}

// "ecma119" ignores both Rock Ridge and Joliet, which leaves the plain names.
TreeView XorrisoIso(const std::string& image, const std::string& work) {
    return ReadWithXorriso(image, work, "ecma119");
}

// "norock" falls back to the ISO 9660 tree when there is no Joliet tree, so this reader is
// meaningful only for Joliet images, as its JolietOnly flag says.
TreeView XorrisoJoliet(const std::string& image, const std::string& work) {
    return ReadWithXorriso(image, work, "norock");
}

// "nojoliet" uses Rock Ridge names where present and plain ISO 9660 names otherwise, so it can
// read an image with neither extension.
TreeView XorrisoRockRidge(const std::string& image, const std::string& work) {
    return ReadWithXorriso(image, work, "nojoliet");
}

// Every file that a listing names must have been extracted as well.
void CheckListed(TreeView& view, const std::vector<std::string>& listed, const char* lister) {
    for (const auto& path : listed) {
        // A gap becomes an entry of its own, such as "!unlisted C.TXT" with the lister as its
        // value, so comparing views reports it like an extra file.
        if (view.count(Normalise(path)) == 0) view["!unlisted " + path] = lister;
    }
}

// Reads the image twice, by extraction and by listing, so that a record which 7z lists but does
// not extract shows up in the view.
TreeView SevenZip(const std::string& image, const std::string& work) {
    const std::string out = work + "/7z";
    const CommandRun extract =
        RunCommand("7z x -tiso -y -o" + Quote(out) + " " + Quote(image) + " >/dev/null");
    if (extract.Status != 0) return Failed("7z x", extract);
    TreeView view = Walk(out, true);
    const CommandRun list = RunCommand("7z l -slt -tiso " + Quote(image));
    if (list.Status != 0) return Failed("7z l", list);
    // A listed entry: "Path = DOCS/GUIDE.TXT", then its "Folder = -" line for a file.
    std::vector<std::string> files;
    std::stringstream lines(list.Output);
    std::string line;
    std::string path;
    while (std::getline(lines, line)) {
        // A Path line is remembered until its Folder line arrives. The image's own Path line at
        // the head of the listing is replaced by the first entry's before that can happen.
        if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
        if (line == "Folder = -" && path.rfind("[BOOT]", 0) != 0) files.push_back(path);
    }
    CheckListed(view, files, "7z l");
    return view;
}

TreeView Bsdtar(const std::string& image, const std::string& work) {
    const std::string out = work + "/bsdtar";
    // bsdtar changes into the -C directory and does not create it.
    fs::create_directories(out);
    const CommandRun extract = RunCommand("bsdtar xf " + Quote(image) + " -C " + Quote(out));
    if (extract.Status != 0) return Failed("bsdtar xf", extract);
    TreeView view = Walk(out);
    const CommandRun list = RunCommand("bsdtar tf " + Quote(image));
    if (list.Status != 0) return Failed("bsdtar tf", list);
    std::vector<std::string> files;
    std::stringstream lines(list.Output);
    std::string line;
    while (std::getline(lines, line)) {
        // The listing does not mark types reliably enough to parse, so the extracted object
        // decides: a regular file is checked against the view, a directory is passed over, and a
        // name with neither on disk gets an entry of its own.
        if (!line.empty() && line != "." && fs::is_regular_file(out + "/" + line)) {
            files.push_back(line);
        } else if (!line.empty() && line != "." && !fs::is_directory(out + "/" + line)) {
            view["!listed but not extracted " + line] = "bsdtar tf";
        }
    }
    CheckListed(view, files, "bsdtar tf");
    return view;
}

// Decodes two digits at a time, so "4142" gives "AB" and an empty string gives no bytes. A last
// unpaired digit is ignored; a pair that does not start with a hex digit makes stoi throw.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Parses the "F path hex" lines that PycdlibScript prints in its two file modes; other lines are
// skipped.
TreeView PycdlibTree(const std::string& mode, const std::string& image, const std::string& work) {
    const CommandRun run = Pycdlib(mode, image, work);
    if (run.Status != 0) return Failed("pycdlib", run);
    TreeView view;
    std::stringstream lines(run.Output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("F ", 0) != 0) continue;
        // The last space is the separator, since a name may hold spaces and hex cannot. "F
        // /A.TXT;1 4142" has it at 10, giving "/A.TXT;1" and "AB"; an empty file's line ends in
        // the space and gives no bytes.
        const auto space = line.rfind(' ');
        view[Normalise(line.substr(2, space - 2))] = Unhex(line.substr(space + 1));
    }
    return view;
}

TreeView PycdlibIso(const std::string& image, const std::string& work) {
    return PycdlibTree("iso", image, work);
}

// The mode is "jolietfiles" because "joliet" prints the descriptor's fields instead of files.
TreeView PycdlibJoliet(const std::string& image, const std::string& work) {
    return PycdlibTree("jolietfiles", image, work);
}

// isoinfo -l lists each directory under "Directory listing of /DIR/"; a file's line
// begins with '-' and ends with its name behind the "[ sector flags]" column.
TreeView Isoinfo(const std::string& options, const std::string& image, const std::string& work) {
    const CommandRun list = RunCommand("isoinfo " + options + " -l -i " + Quote(image));
    if (list.Status != 0) return Failed("isoinfo -l", list);
    TreeView view;
    std::stringstream lines(list.Output);
    std::string line;
    std::string dir;
    const std::string out = work + "/isoinfo.out";
    while (std::getline(lines, line)) {
        // The heading's fixed text is 21 characters long; what remains, such as "/DOCS/", keeps
        // its closing slash, so a name can be appended directly.
        if (line.rfind("Directory listing of ", 0) == 0) dir = line.substr(21);
        if (line.empty() || line[0] != '-') continue;
        std::string name = line.substr(line.find("]  ") + 3);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        // -x gets the name just as the listing gave it, version included; only the view's key is
        // normalised. The redirection truncates the shared output file, so one file's bytes cannot
        // run into the next.
        const CommandRun extract = RunCommand("isoinfo " + options + " -i " + Quote(image) +
                                              " -x " + Quote(dir + name) + " > " + Quote(out));
        if (extract.Status != 0) return Failed("isoinfo -x " + dir + name, extract);
        view[Normalise(dir + name)] = ReadFileText(out);
    }
    return view;
}

TreeView IsoinfoIso(const std::string& image, const std::string& work) {
    return Isoinfo("", image, work);
}

TreeView IsoinfoJoliet(const std::string& image, const std::string& work) {
    return Isoinfo("-J", image, work);
}

TreeView IsoinfoRockRidge(const std::string& image, const std::string& work) {
    return Isoinfo("-R", image, work);
}

// iso-info -l lists each directory under "/dir/:", with Rock Ridge names where the image
// has them; iso-read extracts by that path.
TreeView IsoInfoLibcdio(const std::string& image, const std::string& work) {
    const CommandRun list = RunCommand("iso-info --no-header --no-joliet -l -i " + Quote(image));
    if (list.Status != 0) return Failed("iso-info -l", list);
    // Two blanks and '-' select regular files; then come the LSN, size, month, day, year and time.
    // The group takes the rest of the line, so names with spaces stay whole.
    static const std::regex File(R"(^  -\S* .*\[LSN +\d+\] +\d+ \S+ +\d+ \d+ \S+  (.*)$)");
    TreeView view;
    std::stringstream lines(list.Output);
    std::string line;
    std::string dir;
    const std::string out = work + "/iso-read.out";
    std::smatch match;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '/' && line.back() == ':')
            dir = line.substr(0, line.size() - 1);
        if (!std::regex_match(line, match, File)) continue;
        const std::string path = dir + match[1].str();
        const CommandRun extract = RunCommand("iso-read --no-header -i " + Quote(image) + " -e " +
                                              Quote(path) + " -o " + Quote(out));
        if (extract.Status != 0) return Failed("iso-read -e " + path, extract);
        view[Normalise(path)] = ReadFileText(out);
    }
    return view;
}

// Prints one tagged line per fact: F for files, V and D for descriptor texts and dates, B for boot
// entries. An image that cannot be opened gives status 2, and a later Python exception also gives
// a nonzero status, so callers can rely on Status. Joliet texts are cut to an even length before
// decoding, because a 37-byte field holds 18 two-byte letters and one spare byte.
constexpr const char* PycdlibScript = R"(import io, sys
import pycdlib

mode, path = sys.argv[1], sys.argv[2]
iso = pycdlib.PyCdlib()
try:
    iso.open(path)
except Exception as error:
    print('open failed: %s: %s' % (type(error).__name__, error))
    sys.exit(2)

def files(kind):
    for top, dirs, names in iso.walk(**{kind: '/'}):
        for name in names:
            full = top.rstrip('/') + '/' + name
            data = io.BytesIO()
            iso.get_file_from_iso_fp(data, **{kind: full})
            print('F %s %s' % (full, data.getvalue().hex()))

def text(field):
    return field.text if hasattr(field, 'text') else field

def descriptor(vd, joliet):
    for key, raw in (('system', vd.system_identifier), ('volume', vd.volume_identifier),
                     ('volumeset', vd.volume_set_identifier),
                     ('publisher', text(vd.publisher_identifier)),
                     ('preparer', text(vd.preparer_identifier)),
                     ('application', text(vd.application_identifier)),
                     ('copyright', vd.copyright_file_identifier),
                     ('abstract', vd.abstract_file_identifier),
                     ('biblio', vd.bibliographic_file_identifier)):
        if joliet:
            print('V %s=%s' % (key, raw[:len(raw) // 2 * 2].decode('utf-16-be').rstrip(' ')))
        else:
            print('V %s=%s' % (key, raw.hex()))
    for key, d in (('creation', vd.volume_creation_date),
                   ('modification', vd.volume_modification_date),
                   ('expiration', vd.volume_expiration_date),
                   ('effective', vd.volume_effective_date)):
        print('D %s=%04d%02d%02d%02d%02d%02d%02d %d' % (key, d.year, d.month, d.dayofmonth,
              d.hour, d.minute, d.second, d.hundredthsofsecond, d.gmtoffset))

if mode == 'iso':
    files('iso_path')
elif mode == 'jolietfiles':
    files('joliet_path')
elif mode == 'pvd':
    descriptor(iso.pvd, False)
elif mode == 'joliet':
    descriptor(iso.joliet_vd, True)
elif mode == 'boot':
    catalog = iso.eltorito_boot_catalog
    v = catalog.validation_entry
    print('B validation platform=%d id=%s' % (v.platform_id, v.id_string.rstrip(b'\0').decode('latin-1')))
    e = catalog.initial_entry
    print('B default indicator=%02x media=%d segment=%x system=%d count=%d sector=%d' % (
        e.boot_indicator, e.boot_media_type, e.load_segment, e.system_type, e.sector_count,
        e.load_rba))
    print('B sections=%d' % len(catalog.sections))
)";

}  // namespace

// Sizes matter as well as names: 5000 bytes need three 2048-byte sectors, and FLOPPY.IMG has the
// exact 1474560 bytes of a 1.44 MB diskette, which floppy emulation expects.
void MakeTree(const std::string& dir) {
    Put(dir, "A.TXT", "first file\n");
    Put(dir, "B.TXT", "second file, a little longer\n");
    Put(dir, "DOCS/GUIDE.TXT", Pattern("guide", 5000));
    Put(dir, "DOCS/NOTES.TXT", "notes\n");
    Put(dir, "BOOT/PLACE.IMG", Pattern("place", 2048));
    Put(dir, "BOOT/NOEMUL.IMG", Pattern("noemul", 6144));
    Put(dir, "BOOT/FLOPPY.IMG", Pattern("floppy", 1474560));
    // 60 records do not fit one 2048-byte directory sector in either tree.
    for (int i = 0; i < 60; ++i) {
        // The zero keeps the names equally long, "FILE07.TXT" like "FILE42.TXT". With ";1" an ISO
        // 9660 record takes 33 + 12 bytes, padded to 46, so 60 of them need 2760 bytes.
        const std::string name =
            "FILE" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT";
        Put(dir, "MANY/" + name, "many " + name + "\n");
    }
    Put(dir, "ЗАГРУЗКА.TXT", "Cyrillic name\n");
}

// Keys keep the case and spelling found on disk, unlike a TreeView's; pass them through ViewKey
// before comparing with one.
std::map<std::string, std::string> TreeFiles(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), dir).string()] = ReadFileText(entry.path());
        }
    }
    return files;
}

// xorriso's mkisofs emulation accepts the same style of options, so one command line serves both
// tools. The zone is an environment assignment for this command alone. Failure is left to the
// caller, who must look at Status.
CommandRun Master(const Mastering& mastering, const std::string& tree, const std::string& image) {
    const std::string tool =
        std::string(mastering.Tool) == "xorriso" ? "xorriso -as mkisofs" : "genisoimage";
    return RunCommand(std::string(MasteringZone) + " " + tool + " -quiet -input-charset utf-8 " +
                      mastering.Options + " -o " + Quote(image) + " " + Quote(tree));
}

std::string TextPattern(const std::string& word, std::size_t size) {
    std::string text;
    while (text.size() < size) text += word + " " + std::to_string(text.size()) + "\n";
    text.resize(size);
    return text;
}

std::vector<TreeReader> ReadersFor(const Mastering& mastering) {
    std::vector<TreeReader> readers;
    for (const TreeReader& reader : TreeReaders()) {
        if (!reader.JolietOnly || mastering.Joliet) readers.push_back(reader);
    }
    if (std::string(mastering.Options).find("-R") != std::string::npos) {
        for (const TreeReader& reader : RockRidgeReaders()) readers.push_back(reader);
    }
    return readers;
}

// The order is fixed and the list is built once, so a caller may store views by index and match
// them with a later pass over the same readers.
const std::vector<TreeReader>& TreeReaders() {
    static const std::vector<TreeReader> readers = {
        {"xorriso -extract (ISO 9660 tree)", "xorriso", "xorriso", false, XorrisoIso},
        {"xorriso -extract (Joliet tree)", "xorriso", "xorriso", true, XorrisoJoliet},
        {"7z l / 7z x -tiso", "7z", "p7zip-full", false, SevenZip},
        {"bsdtar tf / bsdtar xf", "bsdtar", "libarchive-tools", false, Bsdtar},
        {"pycdlib (ISO 9660 tree)", "/usr/bin/python3", "python3-pycdlib", false, PycdlibIso},
        {"pycdlib (Joliet tree)", "/usr/bin/python3", "python3-pycdlib", true, PycdlibJoliet},
        {"isoinfo -l / -x", "isoinfo", "genisoimage", false, IsoinfoIso},
        {"isoinfo -J -l / -x", "isoinfo", "genisoimage", true, IsoinfoJoliet},
        {"iso-info -l / iso-read", "iso-info", "libcdio-utils", false, IsoInfoLibcdio},
    };
    return readers;
}

const std::vector<TreeReader>& RockRidgeReaders() {
    static const std::vector<TreeReader> readers = {
        {"xorriso -extract (Rock Ridge names)", "xorriso", "xorriso", false, XorrisoRockRidge},
        {"isoinfo -R -l / -x", "isoinfo", "genisoimage", false, IsoinfoRockRidge},
    };
    return readers;
}

CommandRun Pycdlib(const std::string& mode, const std::string& image, const std::string& work) {
    const std::string script = work + "/read.py";
    // The script is written once per work directory and reused by later calls with the same one.
    if (!FileExists(script)) WriteFileText(script, PycdlibScript);
    // Debian's python3 has the module; another python3 may come first on PATH.
    return RunCommand("PYTHONIOENCODING=utf-8 /usr/bin/python3 " + Quote(script) + " " + mode +
                      " " + Quote(image));
}

// Backslashes are turned first, because Normalise splits on '/' alone: "docs\guide.txt" becomes
// "DOCS/GUIDE.TXT".
std::string ViewKey(const std::string& definitionPath) {
    std::string path = definitionPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    return Normalise(path);
}

// Two passes are needed: the first finds paths that are missing or hold other bytes, the second
// those that only `actual` has.
std::string ViewDifference(const TreeView& actual, const TreeView& expected) {
    std::string difference;
    for (const auto& [path, bytes] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            difference += "missing " + path + "; ";
        } else if (found->second != bytes) {
            difference += "other bytes in " + path + " (" + std::to_string(found->second.size()) +
                          " instead of " + std::to_string(bytes.size()) + "); ";
        }
    }
    for (const auto& [path, bytes] : actual) {
        if (expected.count(path) == 0)
            difference += "extra " + path + ": " + bytes.substr(0, 300) + "; ";
    }
    return difference;
}

// Handles ASCII and two-byte UTF-8 sequences. A letter outside А to я, such as Ё, fails the
// running test and is left out of the result.
std::string Cp866(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        if (lead < 0x80 || i + 1 >= utf8.size()) {
            out += static_cast<char>(lead);
            continue;
        }
        // Joins five bits of the lead byte and six of the next: "П" is D0 9F, which gives 0x41F
        // and then code page byte 0x8F.
        const unsigned code =
            ((lead & 0x1Fu) << 6) | (static_cast<std::uint8_t>(utf8[++i]) & 0x3Fu);
        if (code >= 0x410 && code <= 0x42F) {
            out += static_cast<char>(0x80 + (code - 0x410));  // А to Я
        } else if (code >= 0x430 && code <= 0x43F) {
            out += static_cast<char>(0xA0 + (code - 0x430));  // а to п
        } else if (code >= 0x440 && code <= 0x44F) {
            out += static_cast<char>(0xE0 + (code - 0x440));  // р to я
        } else {
            ADD_FAILURE() << "no code page 866 letter for U+" << std::hex << code;
        }
    }
    return out;
}

Bytes BootCatalogSector(const Bytes& image) {
    // Volume descriptors start at sector 16, after the system area. The scan ends at the
    // terminator (type 255), at a sector without "CD001" or at the end of the image, and passes
    // over types other than the boot record (0).
    for (std::size_t sector = 16; (sector + 1) * 2048 <= image.size(); ++sector) {
        const std::uint8_t* descriptor = image.data() + sector * 2048;
        if (std::string(reinterpret_cast<const char*>(descriptor) + 1, 5) != "CD001") break;
        if (descriptor[0] == 255) break;
        if (descriptor[0] != 0) continue;
        // The catalog's sector is a little-endian number at byte 71. The top byte is widened to
        // unsigned before the shift, so that a value of 0x80 or more does not overflow an int.
        const std::uint32_t catalog = descriptor[71] | (descriptor[72] << 8) |
                                      (descriptor[73] << 16) |
                                      (static_cast<std::uint32_t>(descriptor[74]) << 24);
        // A catalog that would end beyond the image counts as none: sector 37 needs at least 38 *
        // 2048 = 77824 bytes.
        if ((static_cast<std::size_t>(catalog) + 1) * 2048 > image.size()) return {};
        return Bytes(image.begin() + catalog * 2048, image.begin() + (catalog + 1) * 2048);
    }
    return {};
}

namespace {

// A line of xorriso's report with its blanks folded: "1 BIOS y none 0x0000 0x00 12 37".
std::string Folded(const std::string& line) {
    std::stringstream words(line);
    std::string word;
    std::string folded;
    while (words >> word) folded += (folded.empty() ? "" : " ") + word;
    return folded;
}

}  // namespace

// The label must start the line; the matches keep the report's order, and no match gives an empty
// list.
std::vector<std::string> XorrisoLines(const std::string& report, const std::string& label) {
    std::vector<std::string> lines;
    std::stringstream all(report);
    std::string line;
    while (std::getline(all, line)) {
        if (line.rfind(label, 0) == 0) lines.push_back(Folded(line.substr(label.size())));
    }
    return lines;
}

// `path` must start with '/', as isoinfo's headings do, and carry no version, for example
// "/BOOT/BOOT.CAT". A file that is not listed fails the running test and returns 0.
std::uint32_t FileSector(const std::string& image, const std::string& path) {
    // isoinfo -l: "----------   0    0    0            2048 Dec 22 2026 [     35 00]  BOOT.CAT;1 "
    // under "Directory listing of /BOOT/". xorriso hides the boot catalog from -find.
    const CommandRun run = RunCommand("isoinfo -l -i " + Quote(image));
    const auto slash = path.rfind('/');
    const std::string dir = "Directory listing of " + path.substr(0, slash + 1) + "\n";
    const auto listing = run.Output.find(dir);
    // The "]  " in front and ";1 " behind match the whole name, so a search for "B.TXT" does not
    // stop at "AB.TXT".
    const auto name = run.Output.find("]  " + path.substr(slash + 1) + ";1 ", listing);
    const auto next = run.Output.find("Directory listing of ", listing + dir.size());
    // A name found past the next heading belongs to another directory. For the last directory
    // `next` is npos, which no position exceeds.
    if (listing == std::string::npos || name == std::string::npos || name > next) {
        ADD_FAILURE() << "isoinfo does not list " << path << "\n" << run.Output;
        return 0;
    }
    const auto open = run.Output.rfind('[', name);
    // The nearest '[' before the name opens its sector column; stoul skips the blanks and stops
    // after the first number, so "[     35 00]" gives 35.
    return static_cast<std::uint32_t>(std::stoul(run.Output.substr(open + 1)));
}

std::string LineAfter(const std::string& report, const std::string& label) {
    // Searching backwards finds the last line with the label. The newline in front ties it to a
    // line's start, so a label on the very first line needs the separate test below.
    std::size_t at = report.rfind("\n" + label);
    if (at == std::string::npos) {
        if (report.rfind(label, 0) != 0) return "<no " + label + ">";
        at = 0;
    } else {
        ++at;
    }
    const std::size_t value = at + label.size();
    // Without a closing newline the count becomes huge and substr stops at the end of the report:
    // "A=1\nB=2" with label "B=" gives "2".
    return report.substr(value, report.find('\n', value) - value);
}

// Asks the same interpreter that Pycdlib runs, so the answer holds for that one and not for
// another python3 on PATH.
bool HavePycdlib() {
    return RunCommand("/usr/bin/python3 -c 'import pycdlib'").Status == 0;
}

}  // namespace varnokt::test
