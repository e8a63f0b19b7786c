// A whole edit run of any image with any definition file. The input is split: byte 0
// chooses the keys typed at the Mode 1 question and whether a log is written, bytes 1
// and 2 give the length of the definition file text that follows, the rest is the image.
// Beside the definition file lie host files for [Replace] and [Add]: "a" empty, "b" of 100 bytes
// and "c" of 3000 bytes. Every run is judged by CheckEditRun (EditInvariant.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/EditInvariant.h"
#include "fuzz/Harness.h"

using namespace varnokt;
using namespace varnokt::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpProcess();
    if (size < 3) return 0;
    const std::uint8_t options = data[0];
    const std::size_t defSize = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    const std::uint8_t* imageData = data + 3 + defSize;
    const std::size_t imageSize = size - 3 - defSize;

    const std::string image = WorkFile("image.iso");
    const std::string def = WorkFile("edit.def");
    WriteWholeFile(image, imageData, imageSize);
    WriteWholeFile(def, data + 3, defSize);
    // Once: no run writes them.
    static const bool hosts = [] {
        const Bytes b(100, 0xB0);
        const Bytes c(3000, 0xC0);
        WriteWholeFile(WorkFile("a"), nullptr, 0);
        WriteWholeFile(WorkFile("b"), b.data(), b.size());
        WriteWholeFile(WorkFile("c"), c.data(), c.size());
        return true;
    }();
    (void)hosts;
    static const char* const Answers[] = {"y", "n", "", "x\x1bY"};
    std::vector<std::string> args = {image, def};
    if ((options & 4) != 0) args.emplace_back("/dev/null");
    const ResultCode code = RunProgram(args, Answers[options & 3]);

    CheckEditRun(Bytes(imageData, imageData + imageSize), ReadWholeFile(image), def, code);
    return 0;
}
