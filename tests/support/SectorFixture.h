#pragma once

// In-process tests of the sector layer: a test image written to a temporary file and
// opened through the program's own file layer, with the sector layer's state reset. It
// needs nothing above the sector layer; ImageFixture (Fixture.h) builds on it for the
// layers above.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/Platform.h"
#include "sectors/Sectors.h"
#include "support/TempFiles.h"
#include "support/TestImage.h"

namespace varnokt::test {

class SectorFixture : public ::testing::Test {
protected:
    void SetUp() override { ResetSectors(); }
    void TearDown() override {
        CloseFile(image_);
        CloseFile(log_);
    }

    // Writes the image and opens it for reading and writing.
    File& Open(const TestImage& image) {
        CloseFile(image_);
        ForgetImage();  // the sectors of the image this one replaces
        image.WriteTo(ImagePath());
        image_ = OpenOrFail(ImagePath(), OpenMode::UpdateBinary);
        return image_;
    }
    // Writes the image and takes the geometry of its layout, as a run's geometry scan
    // finds it (without the scan, so that nothing is protected yet).
    File& Load(const TestImage& image) {
        File& file = Open(image);
        Geometry = {image.Offset(), image.BytesPerSector()};
        return file;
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
};

}  // namespace varnokt::test
