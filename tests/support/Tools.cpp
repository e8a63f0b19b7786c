#include "support/Tools.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace varnokt::test {

CommandRun RunCommand(const std::string& command) {
    CommandRun run;
    // The peers get a locale and a time zone of their own, whatever the caller's
    // environment holds or lacks: readers convert Joliet and Rock Ridge names to the
    // locale's character set (bsdtar refuses to in the C locale), and list dates in local
    // time. A command that names its own TZ still sets it for its tool.
    const std::string line =
        "{ export LC_ALL=C.UTF-8 TZ=UTC; unset LANGUAGE; " + command + " ; } 2>&1";
    std::FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.Output.append(buffer, got);
    const int status = pclose(pipe);
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool HaveTool(const std::string& name) {
    return RunCommand("command -v " + name + " >/dev/null").Status == 0;
}

bool ToolsRequired() {
    const char* value = std::getenv("VARNOKT_REQUIRE_TOOLS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace varnokt::test
