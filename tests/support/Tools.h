#pragma once

// Real programs as test peers: mastering tools that make input images and readers that
// must open what the program wrote.

#include <gtest/gtest.h>

#include <string>

namespace varnokt::test {

struct CommandRun {
    int Status = -1;
    std::string Output;  // standard output and standard error
};
// Runs a shell command line, with LC_ALL=C.UTF-8 and TZ=UTC for its programs.
CommandRun RunCommand(const std::string& command);

bool HaveTool(const std::string& name);
// Tests skip when a peer is missing on a developer's machine, but fail where
// VARNOKT_REQUIRE_TOOLS=1 is set, as in CI, so that nothing passes by skipping.
bool ToolsRequired();
std::string Quote(const std::string& text);

}  // namespace varnokt::test

#define VARNOKT_REQUIRE_TOOL(tool, package)                                          \
    do {                                                                             \
        if (!::varnokt::test::HaveTool(tool)) {                                      \
            if (::varnokt::test::ToolsRequired()) FAIL() << (tool) << " is missing"; \
            GTEST_SKIP() << (tool) << " is missing: apt-get install " << (package);  \
        }                                                                            \
    } while (false)

// The tests of the label wine run the Windows build: they need its cross compiler and a
// wine that runs 32-bit programs.
#define VARNOKT_REQUIRE_WIN32_TOOLS()                                                              \
    do {                                                                                           \
        VARNOKT_REQUIRE_TOOL("i686-w64-mingw32-g++", "g++-mingw-w64-i686");                        \
        VARNOKT_REQUIRE_TOOL("wine", "wine");                                                      \
        VARNOKT_REQUIRE_TOOL("/usr/lib/wine/wine", "wine32 (after dpkg --add-architecture i386)"); \
    } while (false)
