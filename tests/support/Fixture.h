#pragma once

// In-process tests of the image layer: a test image written to a temporary file and
// opened through the program's own file layer, with the run's records reset.

#include <gtest/gtest.h>

#include <string>

#include "driver/Driver.h"
#include "iso9660/Iso9660.h"
#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"
#include "text/Text.h"

namespace varnokt::test {

class ImageFixture : public ::testing::Test {
protected:
    void SetUp() override { ResetRunState(); }
    void TearDown() override {
        CloseFile(image_);
        CloseFile(log_);
        CloseFile(def_);
    }

    // Writes the image and opens it for reading and writing.
    File& Open(const TestImage& image) {
        CloseFile(image_);
        ForgetCachedSectors();  // the sectors of the image this one replaces
        image.WriteTo(ImagePath());
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        return image_;
    }
    // Writes the image, takes the geometry of its layout and reads its volumes (the
    // descriptor set, a UDF bridge's volume), as an edit does before the sections.
    File& Load(const TestImage& image) {
        File& file = Open(image);
        Geometry = {image.Offset(), image.BytesPerSector()};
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
    File& OpenLog() {
        CloseFile(log_);
        log_ = OpenOrFail(LogPath(), OpenMode::WriteText);
        return log_;
    }
    // The log as written so far (the stream is flushed first).
    std::string LogText() {
        if (IsOpen(log_)) std::fflush(log_.Stream);
        return ReadFileText(LogPath());
    }
    Bytes ImageBytes() {
        if (IsOpen(image_)) std::fflush(image_.Stream);
        return ReadFileBytes(ImagePath());
    }
    std::string ImagePath() const { return dir_.File("image.iso"); }
    std::string LogPath() const { return dir_.File("run.log"); }

    TempDir dir_;
    File image_;
    File log_;
    File def_;
};

}  // namespace varnokt::test
