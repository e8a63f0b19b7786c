// The reading side on any byte string taken as the image file: geometry, descriptor set,
// UDF detection and the whole header dump report, through one header dump run.

#include <cstddef>
#include <cstdint>

#include "fuzz/Harness.h"

using namespace varnokt;
using namespace varnokt::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SetUpProcess();
    const std::string image = WorkFile("image.iso");
    WriteWholeFile(image, data, size);
    // 'y' lets raw-sector layouts through to the descriptor reports.
    const ResultCode code = RunProgram({image, "HdrDump", "/dev/null"}, "y");
    if (code != ResultCode::HeaderDumped && code != ResultCode::UnsupportedImage) {
        Broken("a header dump ended with another code", static_cast<int>(code));
    }
    const Bytes after = ReadWholeFile(image);
    if (after.size() != size || (size != 0 && !std::equal(after.begin(), after.end(), data))) {
        Broken("a header dump changed the image");
    }
    return 0;
}
