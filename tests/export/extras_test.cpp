#include "export/extras.hpp"

#include <string>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// A straight lap eastwards along x from 0 to `length` m, 1 m apart, 10 m wide; its left
// points north (-z).
std::vector<RoadSample> straight_lap(int length) {
    std::vector<RoadSample> lap;
    for (int i = 0; i <= length; ++i) {
        RoadSample s;
        s.pos = {float(i), 0.0f, 0.0f};
        s.tangent = {1.0f, 0.0f, 0.0f};
        s.left = {0.0f, 0.0f, -1.0f};
        s.width = 10.0f;
        s.s = float(i);
        lap.push_back(s);
    }
    return lap;
}

HeightGrid flat_terrain(float height) {
    HeightGrid g;
    g.origin = {-2000.0f, -2000.0f};
    g.spacing = 4000.0f;
    g.nx = g.nz = 2;
    g.data.assign(4, height);
    return g;
}

// The value of `key` in the text, up to its line end.
std::string value_of(const std::string& text, const std::string& key, std::size_t from = 0) {
    const std::size_t at = text.find("\r\n" + key + "=", from);
    if (at == std::string::npos) return "(none)";
    const std::size_t begin = at + 3 + key.size();
    return text.substr(begin, text.find("\r\n", begin) - begin);
}

TEST(IniNumber, ShortestDigitsWithoutExponentOrPointOnWholeValues) {
    const struct {
        float value;
        const char* text;
    } rows[] = {{20.0f, "20"},          {1600.0f, "1600"}, {0.82f, "0.82"}, {0.25f, "0.25"},
                {1.0f / 3.0f, "0.33333334"}, {-2.5f, "-2.5"}, {0.0f, "0"},   {1e-7f, "0.0000001"},
                {1e20f, "100000000000000000000"}, {16.666668f, "16.666668"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ini_number(row.value), row.text);
    }
}

TEST(MapIni, GoldenText) {
    const MapParams params{2.0f, 20.5f, -30.0f, 1040.25f, 340.0f};
    EXPECT_EQ(write_map_ini(params),
              "[PARAMETERS]\r\nWIDTH=1040.25\r\nHEIGHT=340\r\nMARGIN=20\r\nSCALE_FACTOR=2\r\nMAX_SIZE=1600\r\n"
              "X_OFFSET=20.5\r\nZ_OFFSET=-30\r\nDRAWING_SIZE=10\r\n");
}

TEST(CamerasIni, CountFollowsTheLapLength) {
    const struct {
        int length;
        const char* count;
    } rows[] = {{600, "3"}, {624, "3"}, {625, "3"}, {875, "4"}, {1000, "4"}, {10000, "20"}, {0, "3"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const std::string text = write_cameras_ini(straight_lap(row.length), flat_terrain(0.0f));
        EXPECT_EQ(value_of("\r\n" + text, "CAMERA_COUNT"), row.count);
        EXPECT_EQ(text.find("[CAMERA_" + std::string(row.count) + "]"), std::string::npos);
    }
}

TEST(CamerasIni, InAndOutPointsSplitTheLapEvenly) {
    const std::string text = write_cameras_ini(straight_lap(700), flat_terrain(0.0f));
    const char* in[] = {"0", "0.33333334", "0.6666667"};
    const char* out[] = {"0.33333334", "0.6666667", "1"};
    for (int i = 0; i < 3; ++i) {
        const std::size_t block = text.find("[CAMERA_" + std::to_string(i) + "]");
        ASSERT_NE(block, std::string::npos);
        EXPECT_EQ(value_of(text, "IN_POINT", block), in[i]);
        EXPECT_EQ(value_of(text, "OUT_POINT", block), out[i]);
    }
}

TEST(CamerasIni, GoldenHeaderAndFirstBlock) {
    // 1000 m: four cameras at 125, 375, 625 and 875 m. Camera 0 stands on the left (north),
    // 5 + 20 m out, on terrain 4 m high plus 6, looking down at the sample.
    const std::string text = write_cameras_ini(straight_lap(1000), flat_terrain(4.0f));
    const std::string expected =
        "[HEADER]\r\nVERSION=3\r\nCAMERA_COUNT=4\r\nSET_NAME=TV 1\r\n"
        "\r\n[CAMERA_0]\r\nNAME=cam0\r\nPOSITION=125 ,10 ,-25\r\nFORWARD=0 ,-0.3713907 ,0.9284767\r\n"
        "UP=0 ,0.9284767 ,0.3713907\r\nMIN_FOV=1\r\nMAX_FOV=6\r\nIN_POINT=0\r\nOUT_POINT=0.25\r\n"
        "SHADOW_SPLIT0=50\r\nSHADOW_SPLIT1=100\r\nSHADOW_SPLIT2=350\r\nNEAR_PLANE=1\r\nFAR_PLANE=35000\r\n"
        "MIN_EXPOSURE=0.2\r\nMAX_EXPOSURE=0.45\r\nDOF_FACTOR=1\r\nDOF_RANGE=250\r\nDOF_FOCUS=20\r\n"
        "DOF_MANUAL=0\r\nSPLINE=\r\nSPLINE_ROTATION=0\r\nFOV_GAMMA=0.5\r\nSPLINE_ANIMATION_LENGTH=10\r\n"
        "IS_FIXED=0\r\n\r\n[CAMERA_1]\r\n";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    // Camera 1 on the right (south) of the sample at 375 m; the text ends with a line end.
    EXPECT_EQ(value_of(text, "POSITION", text.find("[CAMERA_1]")), "375 ,10 ,25");
    EXPECT_EQ(text.substr(text.size() - 12), "IS_FIXED=0\r\n");
}

TEST(CamerasIni, DamagedSamplesGiveFiniteUpAndSides) {
    // One sample, NaN width and a NaN position: every camera at it, UP straight up.
    std::vector<RoadSample> lap = straight_lap(0);
    lap[0].width = std::nanf("");
    lap[0].pos.x = std::nanf("");
    const std::string text = write_cameras_ini(lap, flat_terrain(0.0f));
    EXPECT_EQ(value_of(text, "UP"), "0 ,1 ,0");
    EXPECT_EQ(value_of(text, "CAMERA_COUNT"), "3");

    lap = straight_lap(0);
    lap[0].width = std::nanf("");
    EXPECT_EQ(value_of(write_cameras_ini(lap, flat_terrain(-6.0f)), "POSITION"), "0 ,0 ,-20");
}

}  // namespace
}  // namespace korvath
