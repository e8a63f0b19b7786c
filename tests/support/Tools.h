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
// Runs a shell command line.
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
