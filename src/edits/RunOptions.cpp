#include "Edits.h"
#include "SectionKeys.h"
#include "text/Text.h"

namespace varnokt {

namespace {
const char* const KeyNames[] = {
    "Journal",
    "Checksums",
};
}  // namespace

const std::span<const char* const> OptionsKeys{KeyNames};

ResultCode ReadRunOptions(File& def, Flag& journaled) {
    DefLine line{};
    const char* text = GetDefValue(def, Section::Options, "Journal", line);
    journaled = Flag::Yes;
    if (text == nullptr || CompareNoCase(text, "Yes") == 0) return ResultCode::Ok;
    if (CompareNoCase(text, "No") == 0) {
        journaled = Flag::No;
        return ResultCode::Ok;
    }
    Print("Error: Keyword 'Journal' must be Yes or No, not '%s'\n", text);
    return ResultCode::BrokenDef;
}

ResultCode ReadChecksumOption(File& def, Flag& update) {
    DefLine line{};
    const char* text = GetDefValue(def, Section::Options, "Checksums", line);
    update = Flag::Yes;
    if (text == nullptr || CompareNoCase(text, "Yes") == 0) return ResultCode::Ok;
    if (CompareNoCase(text, "No") == 0) {
        update = Flag::No;
        return ResultCode::Ok;
    }
    Print("Error: Keyword 'Checksums' must be Yes or No, not '%s'\n", text);
    return ResultCode::BrokenDef;
}

}  // namespace varnokt
