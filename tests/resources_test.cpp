#include "resources.hpp"

#include <gtest/gtest.h>

namespace korvath {
namespace {

TEST(Resources, EmbeddedFileHasItsBytes) {
    auto font = resource_bytes("fonts/DejaVuSans.ttf");
    ASSERT_GT(font.size(), 100000u);
    // TrueType files begin with the version 0x00010000.
    EXPECT_EQ(font[0], 0x00);
    EXPECT_EQ(font[1], 0x01);
    EXPECT_TRUE(resource_bytes("no/such/file").empty());
}

}  // namespace
}  // namespace korvath
