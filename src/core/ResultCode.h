#pragma once

#include <cstdint>

namespace varnokt {

// The result of every step of a run; the driver turns it into the closing message and
// the exit status.
enum class ResultCode : std::uint8_t {
    Ok = 0,
    Usage = 1,
    CantOpenImage = 2,
    CantOpenDef = 3,
    UnsupportedImage = 4,
    UpdateFailed = 5,
    BootableSection = 6,
    LinksSection = 7,
    RemoveSection = 8,
    CantOpenLog = 9,
    HeaderDumped = 10,
    BrokenDef = 11,
    // The log could not be written whole: a header dump is lost, an edit's image
    // changes stand without their record.
    CantWriteLog = 12,
    EditLogFailed = 13,
};

// A yes/no answer of the lower levels, one byte as the records hold it.
enum class Flag : std::uint8_t { No = 0x00, Yes = 0xFF };

[[nodiscard]] constexpr Flag ToFlag(bool value) noexcept {
    return value ? Flag::Yes : Flag::No;
}
[[nodiscard]] constexpr bool IsSet(Flag flag) noexcept {
    return flag == Flag::Yes;
}

}  // namespace varnokt
