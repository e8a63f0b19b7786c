#pragma once

#include "core/ResultCode.h"
#include "image/Image.h"
#include "platform/Platform.h"

namespace varnokt {

// Reads the set from sector 16 on into Descriptors, reporting each one to the log. The
// set ends at the first sector that is no descriptor, or that follows a terminator and is
// none itself.
[[nodiscard]] ResultCode ReadDescriptorSet(File& image, File* log);

// A UDF "BEA01" descriptor in the first sector behind the set.
[[nodiscard]] Flag DetectUdf(File& image, File* log);

// How the set would go back into its own sectors. Changes nothing.
enum class DescriptorFit : std::uint8_t {
    Fits,                          // every descriptor (kept ones too) and the terminator
    FitsWithoutJoliet,             // a UDF bridge keeps a sector for the terminator: Joliet goes
    FitsWithoutCreatedTerminator,  // only the terminator made up for a set without one is left out
    TooBig,                        // more descriptors than sectors
    NoRoomForTerminator,           // the terminator read from the image would be lost
};
[[nodiscard]] DescriptorFit FitDescriptorSet(Flag hasBootRecord);
[[nodiscard]] constexpr bool FitSucceeds(DescriptorFit fit) noexcept {
    return fit != DescriptorFit::TooBig && fit != DescriptorFit::NoRoomForTerminator;
}
// The console line of a set that does not fit, when it has one.
void PrintFitError(DescriptorFit fit);

// Writes the set back into sectors 16 to 16 + DescriptorCount - 1, and nowhere else.
[[nodiscard]] ResultCode WriteDescriptorSet(File& image, File* log);

}  // namespace varnokt
