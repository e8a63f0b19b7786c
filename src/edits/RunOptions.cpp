#include "Edits.h"
#include "SectionKeys.h"
#include "text/Text.h"

namespace varnokt {

namespace {
const char* const KeyNames[] = {
    "Journal",
    "Checksums",
    "ClearRemoved",
};

// Yes or No, in any letter case, into `value` (`absent` when the key is not there); any
// other value refused with its message.
ResultCode ReadYesNo(File& def, const char* key, Flag absent, Flag& value) {
    DefLine line{};
    const char* text = GetDefValue(def, Section::Options, key, line);
    value = absent;
    if (text == nullptr) return ResultCode::Ok;
    if (CompareNoCase(text, "Yes") == 0) {
        value = Flag::Yes;
        return ResultCode::Ok;
    }
    if (CompareNoCase(text, "No") == 0) {
        value = Flag::No;
        return ResultCode::Ok;
    }
    Print("Error: Keyword '%s' must be Yes or No, not '%s'\n", key, text);
    return ResultCode::BrokenDef;
}
}  // namespace

const std::span<const char* const> OptionsKeys{KeyNames};

ResultCode ReadRunOptions(File& def, Flag& journaled) {
    if (const ResultCode code = ReadYesNo(def, "Journal", Flag::Yes, journaled);
        code != ResultCode::Ok)
        return code;
    // Refused with the others, before anything is written.
    Flag clear = Flag::No;
    return ReadClearRemovedOption(def, clear);
}

ResultCode ReadChecksumOption(File& def, Flag& update) {
    return ReadYesNo(def, "Checksums", Flag::Yes, update);
}

ResultCode ReadClearRemovedOption(File& def, Flag& clear) {
    return ReadYesNo(def, "ClearRemoved", Flag::No, clear);
}

}  // namespace varnokt
