#pragma once

// In-process tests of the image layers: a test image written to a temporary file and
// opened through the program's own file layer, with the run's records reset.

#include <gtest/gtest.h>

#include <string>

#include "driver/Driver.h"
#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/SectorFixture.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "text/Text.h"

namespace varnokt::test {

class ImageFixture : public SectorFixture {
protected:
    void SetUp() override { ResetRunState(); }
    void TearDown() override {
        CloseFile(def_);
        SectorFixture::TearDown();
    }

    // Writes the image, takes the geometry of its layout and reads its volumes (the
    // descriptor set, a UDF bridge's volume), as an edit does before the sections.
    File& Load(const TestImage& image) {
        File& file = SectorFixture::Load(image);
        EXPECT_EQ(ReadVolumes(file, nullptr, RunMode::Edit), ResultCode::Ok);
        return file;
    }
    // Writes a definition file and opens it positioned just after the header, as the
    // driver hands a section to its handler.
    File& OpenDef(const std::string& text, const char* header) {
        CloseFile(def_);
        WriteFileText(dir_.File("edit.def"), text);
        def_ = OpenOrFail(dir_.File("edit.def"), OpenMode::ReadText);
        EXPECT_TRUE(IsSet(FindDefSection(def_, header)));
        return def_;
    }

    File def_;
};

}  // namespace varnokt::test
