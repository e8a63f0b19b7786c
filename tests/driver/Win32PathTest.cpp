// The Windows build with paths in any language, under wine in a Western (code page 1252)
// and a Russian (1251) setting: the files open under the paths as typed, whatever the
// ANSI code page, and the messages quote a path as the console shows it.

#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/CompareRuns.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "support/Tools.h"

namespace varnokt::test {
namespace {

struct CodePages {
    const char* Name;
    const char* Locale;   // wine takes its code pages from the locale
    const char* Console;  // the OEM code page, the console's, for iconv
};
const CodePages Settings[] = {
    {"cp1252", "en_US", "CP437"},
    {"cp1251", "ru_RU", "CP866"},
};

std::string Recode(const std::string& text, const char* from, const char* to) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv " << from << " to " << to;
        return text;
    }
    std::string in = text;
    std::string out(4 * text.size() + 4, '\0');
    char* inAt = in.data();
    char* outAt = out.data();
    std::size_t inLeft = in.size();
    std::size_t outLeft = out.size();
    if (iconv(cd, &inAt, &inLeft, &outAt, &outLeft) == static_cast<std::size_t>(-1)) {
        ADD_FAILURE() << "iconv cannot recode '" << text << "' to " << to;
    }
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// The runs of one test see wine's locale; the locale is compiled into a directory of its
// own (LOCPATH), as a fresh machine has none but C.UTF-8.
class ScopedWineLocale {
public:
    ScopedWineLocale(const TempDir& dir, const CodePages& pages) {
        const std::string name = std::string(pages.Locale) + ".UTF-8";
        const CommandRun made = RunCommand("localedef -i " + std::string(pages.Locale) +
                                           " -f UTF-8 " + Quote(dir.File(name)));
        EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << made.Output;
        Set("LOCPATH", dir.Path());
        Set("LC_ALL", name);
    }
    ~ScopedWineLocale() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    ScopedWineLocale(const ScopedWineLocale&) = delete;
    ScopedWineLocale& operator=(const ScopedWineLocale&) = delete;

private:
    void Set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Win32PathTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Win32Program() == nullptr) GTEST_SKIP() << "the Windows build's paths (label wine)";
        VARNOKT_REQUIRE_WIN32_TOOLS();
        if (!std::filesystem::exists("/usr/share/i18n/locales/ru_RU")) {
            if (ToolsRequired()) FAIL() << "the locale sources are missing";
            GTEST_SKIP() << "the locale sources are missing: apt-get install locales";
        }
    }
    // The console text after the banner and its empty line.
    static std::string Closing(const ProgramRun& run) {
        const std::string console = WithoutAuthorship(run.Console);
        const auto at = console.find("\n\n");
        return at == std::string::npos ? console : console.substr(at + 2);
    }
};

TEST_F(Win32PathTest, FilesOpenUnderTheirTypedNames) {
    for (const CodePages& pages : Settings) {
        SCOPED_TRACE(pages.Name);
        TempDir dir;
        ScopedWineLocale locale(dir, pages);
        std::filesystem::create_directory(dir.File("new dir"));
        const std::string image = dir.File("new dir/\u0414\u0438\u0441\u043a 1.iso");  // Диск
        const std::string def = dir.File("\u043f\u0440\u0430\u0432\u043a\u0430.def");  // правка
        const std::string log = dir.File("\u0436\u0443\u0440\u043d\u0430\u043b 1.log");  // журнал
        WriteFileBytes(image,
                       ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
        WriteFileText(def, "[Identification]\nVolumeLabel = TYPED\n");

        // Blanks around the log's path are trimmed; its name keeps its letters' case.
        const ProgramRun run = RunProgram({image, def, "  " + log + " "});
        EXPECT_EQ(run.Status, 0) << run.Console;
        EXPECT_EQ(Closing(run), "All OK.\n");
        EXPECT_NE(ReadProgramText(log).find("*** Writing Volume Descriptors:"), std::string::npos);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"\u0436\u0443\u0440\u043d\u0430\u043b 1.log",
                                                   "\u043f\u0440\u0430\u0432\u043a\u0430.def"}));
        const Bytes edited = ReadFileBytes(image);
        EXPECT_EQ(std::string(edited.begin() + 16 * 2048 + 40, edited.begin() + 16 * 2048 + 46),
                  "TYPED ");
    }
}

// Redirected, the messages are in the console's code page (the OEM one under wine): the
// letters it has are shown upper-cased, the ones it lacks as their nearest or '?'.
TEST_F(Win32PathTest, MessagesQuoteThePathInTheConsolesCodePage) {
    struct Case {
        const char* Name;
        const char* Pages;
        std::string File;      // as typed, UTF-8
        std::string Expected;  // as quoted, UTF-8 before recoding to the console's code page
    };
    const Case cases[] = {
        {"Cyrillic on a Russian console", "cp1251",
         "\u043d\u0435\u0442 \u0444\u0430\u0439\u043b\u0430.def",   // нет файла.def
         "\u041d\u0415\u0422 \u0424\u0410\u0419\u041b\u0410.DEF"},  // НЕТ ФАЙЛА.DEF
        {"Latin letters of a Western console", "cp1252", "caf\u00e9 \u00fc.def",
         "CAF\u00c9 \u00dc.DEF"},
        {"Cyrillic on a Western console", "cp1252", "\u043d\u0435\u0442.def", "???.DEF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const CodePages& pages = std::string(c.Pages) == "cp1251" ? Settings[1] : Settings[0];
        TempDir dir;
        ScopedWineLocale locale(dir, pages);
        const std::string image = dir.File("image.iso");
        WriteFileBytes(image,
                       ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
        const ProgramRun run = RunProgram({image, dir.File(c.File)});
        EXPECT_EQ(run.Status, 3);
        EXPECT_EQ(Closing(run),
                  "Error: Can't open DEF file " +
                      Recode(UpperCased(dir.Path()) + "/" + c.Expected, "UTF-8", pages.Console) +
                      "\n");
    }
}

// A [Replace] host path with letters beyond ASCII opens from a DEF file in every
// encoding the manual names, whatever the ANSI code page: the edits hand the platform
// the DEF text's characters as UTF-8, which it opens as wide characters.
TEST_F(Win32PathTest, HostPathsKeepEveryCharacterOfTheDefText) {
    const std::string folder = "\u0434\u0430\u043d\u043d\u044b\u0435";            // данные
    const std::string cyrillic = folder + "/\u043d\u043e\u0432\u044b\u0439.txt";  // новый
    const std::string latin = "caf\u00e9 \u20ac.txt";  // two characters that 866 lacks
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* Name;
        std::string Def;
    };
    const Case cases[] = {
        {"UTF-8 with the mark", bom + "[Replace]\r\nREADME.TXT = " + cyrillic + "\r\n"},
        {"code page 866",
         "[Replace]\r\nREADME.TXT = " + Recode(cyrillic, "UTF-8", "CP866") + "\r\n"},
        {"UTF-8 without the mark", "[Replace]\r\nREADME.TXT = " + cyrillic + "\r\n"},
        {"characters that code page 866 lacks",
         bom + "[Replace]\r\nREADME.TXT = " + latin + "\r\n"},
    };
    const TestImage layout = TestImage().Primary().Joliet().Terminator().File("README.TXT", "old");
    const std::size_t at = std::size_t{layout.ExtentOf("README.TXT")} * 2048;
    for (const CodePages& pages : Settings) {
        TempDir dir;
        ScopedWineLocale locale(dir, pages);
        std::filesystem::create_directory(dir.File(folder));
        WriteFileText(dir.File(cyrillic), "new content");
        WriteFileText(dir.File(latin), "new content");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(pages.Name) + ", " + c.Name);
            layout.WriteTo(dir.File("image.iso"));
            WriteFileText(dir.File("edit.def"), c.Def);
            const ProgramRun run = RunProgram({dir.File("image.iso"), dir.File("edit.def")});
            EXPECT_EQ(run.Status, 0) << run.Console;
            const Bytes after = ReadFileBytes(dir.File("image.iso"));
            EXPECT_EQ(std::string(after.begin() + at, after.begin() + at + 12),
                      std::string("new content") + '\0');
        }
    }
}

// Wine hands the arguments on in one command line, quoted and escaped as Windows does;
// split again, each must arrive as the native build gets it in its argv.
TEST_F(Win32PathTest, ArgumentsArriveAsTheNativeBuildGetsThem) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {dir.File("a \"quoted\" name.iso"), "x.def"},
        {dir.File("trailing backslash\\"), "x.def"},
        {dir.File("two\\\\\"three\\\\\\"), "x.def"},
        {dir.File("tab\tinside"), "x.def", dir.File("log")},
        {"", "x.def"},
        {dir.File("a"), "", ""},
        {dir.File("a"), "x.def", dir.File("log"), "extra", "more \"words\""},
    };
    for (const auto& args : cases) {
        std::string native = Quote(VARNOKT_BINARY);
        for (const std::string& arg : args) native += " " + Quote(arg);
        SCOPED_TRACE(native);
        const CommandRun expected = RunCommand(native + " </dev/null");
        const ProgramRun run = RunProgram(args);
        EXPECT_EQ(run.Status, expected.Status);
        EXPECT_EQ(WithoutAuthorship(run.Console), WithoutAuthorship(expected.Output));
        EXPECT_FALSE(FileExists(dir.File("log")));
    }
}

// On a console the path is written as wide characters: the Cyrillic letters show on the
// terminal (UTF-8 under wine) also where the code pages are Western.
TEST_F(Win32PathTest, OnAConsoleEveryLetterShows) {
    TempDir dir;
    ScopedWineLocale locale(dir, Settings[0]);
    const std::string image = dir.File("image.iso");
    WriteFileBytes(image, ReadFileBytes(std::string(VARNOKT_SOURCE_DIR) + "/examples/sample.iso"));
    const std::string def = dir.File("\u043d\u0435\u0442 \u0444\u0430\u0439\u043b\u0430.def");
    const ProgramRun run = RunProgramOnTerminal({image, def}, {});
    EXPECT_EQ(run.Status, 3) << run.Console;
    // Wine's console moves the cursor over blanks instead of writing them.
    std::string shown = run.Console;
    std::erase(shown, ' ');
    EXPECT_NE(shown.find("Error:Can'topenDEFfile" + UpperCased(dir.Path()) +
                         "/\u041d\u0415\u0422\u0424\u0410\u0419\u041b\u0410.DEF\n"),
              std::string::npos)
        << run.Console;
}

}  // namespace
}  // namespace varnokt::test
