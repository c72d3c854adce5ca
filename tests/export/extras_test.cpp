/*
 * Pins the text files that go with an exported track: map.ini, cameras.ini and the extension
 * configuration. Golden texts fix the exact bytes, CR LF line ends included, while smaller tests
 * look up single keys with value_of. The inputs are a straight eastward lap, a flat height grid
 * and a few props, so that camera and light positions can be worked out by hand. Other cases feed
 * in damaged numbers, which must not reach the output as nan.
 */
#include "export/extras.hpp"

#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// A straight lap eastwards along x from 0 to `length` m, 1 m apart, 10 m wide; its left
// points north (-z).
std::vector<RoadSample> straight_lap(int length) {
    // Gives `length` + 1 samples; a length of 0 gives a lap of one sample.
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
    // Four equal heights 4000 m apart cover -2000 to 2000 on both axes.
    g.origin = {-2000.0f, -2000.0f};
    g.spacing = 4000.0f;
    g.nx = g.nz = 2;
    g.data.assign(4, height);
    return g;
}

// The value of `key` in the text, up to its line end.
std::string value_of(const std::string& text, const std::string& key, std::size_t from = 0) {
    // The line end in front makes the key match at the start of a line, so a key on the text's
    // very first line is not found. "(none)" tells an absent key from an empty value such as
    // SPLINE=.
    const std::size_t at = text.find("\r\n" + key + "=", from);
    if (at == std::string::npos) return "(none)";
    // The 3 skips CR, LF and the equals sign.
    const std::size_t begin = at + 3 + key.size();
    return text.substr(begin, text.find("\r\n", begin) - begin);
}

TEST(IniNumber, ShortestDigitsWithoutExponentOrPointOnWholeValues) {
    // The digits are the fewest that read back as the same float, and even 1e20 is written out in
    // full.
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
    // The fields are scale, x offset, z offset, width and height, unlike the order of the keys in
    // the text.
    const MapParams params{2.0f, 20.5f, -30.0f, 1040.25f, 340.0f};
    EXPECT_EQ(write_map_ini(params),
              "[PARAMETERS]\r\nWIDTH=1040.25\r\nHEIGHT=340\r\nMARGIN=20\r\nSCALE_FACTOR=2\r\nMAX_SIZE=1600\r\n"
              "X_OFFSET=20.5\r\nZ_OFFSET=-30\r\nDRAWING_SIZE=10\r\n");
}

TEST(CamerasIni, CountFollowsTheLapLength) {
    // The rows fit one camera per 250 m, rounded and held within 3 to 20: 875 / 250 = 3.5 gives 4,
    // 624 / 250 rounds to 2 but gives 3, and 10000 / 250 = 40 is cut to 20.
    const struct {
        int length;
        const char* count;
    } rows[] = {{600, "3"}, {624, "3"}, {625, "3"}, {875, "4"}, {1000, "4"}, {10000, "20"}, {0, "3"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        const std::string text = write_cameras_ini(straight_lap(row.length), flat_terrain(0.0f));
        EXPECT_EQ(value_of("\r\n" + text, "CAMERA_COUNT"), row.count);
        // Blocks count from 0, so the one numbered like the count must not exist.
        EXPECT_EQ(text.find("[CAMERA_" + std::string(row.count) + "]"), std::string::npos);
    }
}

TEST(CamerasIni, InAndOutPointsSplitTheLapEvenly) {
    const std::string text = write_cameras_ini(straight_lap(700), flat_terrain(0.0f));
    // A camera ends at the same number where the next begins, which leaves no gap in the lap.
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
    // The camera at (125, 10, -25) looks at (125, 0, 0): (0, -10, 25) has length 26.926, which
    // gives -0.3713907 and 0.9284767.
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
    // A NaN position leaves no view direction to compute, so UP has to fall back to the vertical.
    EXPECT_EQ(value_of(text, "UP"), "0 ,1 ,0");
    EXPECT_EQ(value_of(text, "CAMERA_COUNT"), "3");

    lap = straight_lap(0);
    lap[0].width = std::nanf("");
    // The NaN width counts as 0, leaving the 20 m beyond the edge; the height is -6 + 6 = 0.
    EXPECT_EQ(value_of(write_cameras_ini(lap, flat_terrain(-6.0f)), "POSITION"), "0 ,0 ,-20");
}

// The part that is written even without materials and lights.
constexpr const char* kHead =
    "; Written by korvath. Material names match the track's kn5 files.\r\n\r\n[INCLUDE]\r\n"
    "INCLUDE = common/conditions.ini\r\n";

// Quat takes w first, so the default rotation is the identity.
Prop prop_at(const char* model, Vec3 pos, Quat rot = Quat(1.0f, 0.0f, 0.0f, 0.0f), Vec3 scale = Vec3(1.0f)) {
    Prop p;
    p.model = model;
    p.pos = pos;
    p.rot = rot;
    p.scale = scale;
    return p;
}

TEST(ExtConfig, GoldenTextWithOneLamp) {
    ExtConfigMaterialSets sets;
    sets.road_materials = {"asphalt_dark_nm"};
    sets.kerb_materials = {"kerb_rw"};
    sets.grass_materials = {"grass_nm"};
    sets.line_materials = {"paint_white"};
    sets.emissive_materials = {"lamp_glass"};
    const Prop lamp = prop_at("gen/lamp", {10.0f, 0.0f, 5.0f});
    const std::vector<LightSpot> lights = light_spots_of_props(std::span(&lamp, 1));
    // Appended to a named string: GCC 12 takes a temporary's + of this long literal for an
    // out-of-bounds copy (-Warray-bounds).
    std::string expected = kHead;
    // The light hangs at the prop's position plus (0, 8.7, 2.2), and the soaking materials are the
    // road and kerb sets together.
    expected += "\r\n[GRASS_FX]\r\nGRASS_MATERIALS = grass_nm\r\nOCCLUDING_MATERIALS = asphalt_dark_nm\r\n"
                "\r\n[RAIN_FX]\r\nPUDDLES_MATERIALS = asphalt_dark_nm\r\nSOAKING_MATERIALS = asphalt_dark_nm, kerb_rw\r\n"
                "SMOOTH_MATERIALS = kerb_rw\r\nROUGH_MATERIALS = grass_nm\r\nLINES_MATERIALS = paint_white\r\n"
                "\r\n[LIGHT_0]\r\nPOSITION = 10.000, 8.700, 7.200\r\nDIRECTION = 0.000, -1.000, 0.000\r\n"
                "COLOR = 1, 0.82, 0.6, 20\r\nRANGE = 45\r\nRANGE_GRADIENT_OFFSET = 0.2\r\nSPOT = 140\r\n"
                "SPOT_SHARPNESS = 0.3\r\nFADE_AT = 600\r\nFADE_SMOOTH = 100\r\nCONDITION = NIGHT_SMOOTH\r\n"
                "\r\n[MATERIAL_ADJUSTMENT_0]\r\nMATERIALS = lamp_glass\r\nCONDITION = NIGHT_SMOOTH\r\n"
                "KEY_0 = ksEmissive\r\nVALUE_0 = 255, 236, 200, 0.6\r\n";
    EXPECT_EQ(write_ext_config(sets, lights), expected);
}

TEST(ExtConfig, SectionsWithoutMaterialsAreLeftOut) {
    // A key whose set is empty is dropped, and a section left without keys goes with it; GRASS_FX
    // in addition depends on grass, whatever the roads.
    const struct {
        const char* name;
        std::set<std::string> road, kerb, grass;
        const char* after_head;
    } rows[] = {
        {"nothing: the head alone", {}, {}, {}, ""},
        {"no grass: no GRASS_FX, however many roads", {"road"}, {}, {},
         "\r\n[RAIN_FX]\r\nPUDDLES_MATERIALS = road\r\nSOAKING_MATERIALS = road\r\n"},
        {"grass without roads: GRASS_MATERIALS alone", {}, {}, {"grass"},
         "\r\n[GRASS_FX]\r\nGRASS_MATERIALS = grass\r\n\r\n[RAIN_FX]\r\nROUGH_MATERIALS = grass\r\n"},
        {"a road and kerb material soaks once", {"a", "both"}, {"both", "c"}, {},
         "\r\n[RAIN_FX]\r\nPUDDLES_MATERIALS = a, both\r\nSOAKING_MATERIALS = a, both, c\r\n"
         "SMOOTH_MATERIALS = both, c\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ExtConfigMaterialSets sets;
        sets.road_materials = row.road;
        sets.kerb_materials = row.kerb;
        sets.grass_materials = row.grass;
        EXPECT_EQ(write_ext_config(sets, {}), std::string(kHead) + row.after_head);
    }
}

TEST(ExtConfig, LightsFollowTheirPropsRotationAndScale) {
    // Half of 90 degrees is 45, whose cosine and sine are both sqrt(0.5).
    const Quat quarter_turn(std::sqrt(0.5f), 0.0f, std::sqrt(0.5f), 0.0f);  // 90 degrees about +y
    const Prop props[] = {
        prop_at("gen/lamp", {0.0f, 0.0f, 0.0f}),
        prop_at("gen/lamp2", {0.0f, 0.0f, 0.0f}),  // only begins like a lamp: no light
        prop_at("gen/lamp", {100.0f, 1.0f, 0.0f}, quarter_turn),
        prop_at("gen/floodlight", {0.0f, 0.0f, 50.0f}, Quat(1.0f, 0.0f, 0.0f, 0.0f), Vec3(2.0f)),
        prop_at("gen/lamp", {std::nanf(""), 0.0f, 0.0f}),  // damaged: left out
    };
    // One light for each of the two sound lamps and two for the floodlight make four.
    const std::vector<LightSpot> lights = light_spots_of_props(props);
    ASSERT_EQ(lights.size(), 4u);
    EXPECT_EQ(lights[0].lamp, &lamp_defs()[0]);
    // Turned a quarter about y: the lamp's +z offset now points along +x.
    EXPECT_NEAR(glm::distance(lights[1].position, Vec3(102.2f, 9.7f, 0.0f)), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(lights[1].direction, Vec3(0.0f, -1.0f, 0.0f)), 0.0f, 1e-6f);
    // Scaled twice: twice the offsets, the same (unit) directions.
    EXPECT_EQ(lights[2].lamp, &lamp_defs()[1]);
    EXPECT_EQ(lights[3].lamp, &lamp_defs()[2]);
    // The floodlight's two heads sit at x = -1.2 and 1.2, 22.1 up and 0.4 along z; doubled and
    // added to (0, 0, 50) that gives these points.
    EXPECT_NEAR(glm::distance(lights[2].position, Vec3(-2.4f, 44.2f, 50.8f)), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(lights[3].position, Vec3(2.4f, 44.2f, 50.8f)), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::length(lights[2].direction), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(lights[2].direction, glm::normalize(Vec3(0.0f, -0.55f, 0.835f))), 0.0f, 1e-6f);

    // Section numbers run on without a gap past the props that gave no light.
    const std::string text = write_ext_config({}, lights);
    for (const char* section : {"[LIGHT_0]", "[LIGHT_1]", "[LIGHT_2]", "[LIGHT_3]"}) {
        EXPECT_NE(text.find(section), std::string::npos) << section;
    }
    EXPECT_EQ(text.find("[LIGHT_4]"), std::string::npos);
    EXPECT_EQ(text.find("nan"), std::string::npos);
}

}  // namespace
}  // namespace korvath
