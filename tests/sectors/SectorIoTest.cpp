// The sector layer's listeners: each one is told once of every forgotten image (and of
// every change), however often it registered. The program has one, the ISO 9660 layer's,
// and registers it at every reset; this test adds two of the four places.

#include <gtest/gtest.h>

#include <cstdint>

#include "sectors/Sectors.h"

namespace varnokt::test {
namespace {

int forgotten = 0;
int otherForgotten = 0;

void IgnoreChange(std::int64_t) {}
void CountForgotten() {
    ++forgotten;
}
void CountOtherForgotten() {
    ++otherForgotten;
}

TEST(ListenToSectors, TellsEachListenerOnceHoweverOftenItRegistered) {
    ListenToSectors(SectorListener{IgnoreChange, CountForgotten});
    ListenToSectors(SectorListener{IgnoreChange, CountForgotten});
    // A listener that shares one of the two calls with another is one of its own.
    ListenToSectors(SectorListener{IgnoreChange, CountOtherForgotten});
    forgotten = 0;
    otherForgotten = 0;
    ResetSectors();
    EXPECT_EQ(forgotten, 1);
    EXPECT_EQ(otherForgotten, 1);
}

}  // namespace
}  // namespace varnokt::test
