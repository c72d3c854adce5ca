#pragma once
// A big but plausible project for measuring the editor as a user with a large track feels
// it: about 26 km of road on a 7.2 km square of rolling land.
// - A closed, dressed lap of about 14 km (a lobed loop, a control point every 2.5 degrees,
//   a change of dressing every 6 points through every verge, barrier, kerb style and shape,
//   run-off on its corners), with a pit road on its first kilometre.
// - An open hill climb of about 9 km across the land, crossing the lap twice; a bridge at
//   one crossing.
// - Four shortcuts across the lap's lobes and seven layouts taking them and starting at
//   different places, each with its pit lane.
// - Sculpt, paint and tree-density layers over the whole 1025 x 1025 terrain, trees at 250
//   per hectare (as many as the scatter places), automatic billboards on.
// - 5,000 props of six models along both roads, a tenth of them showing one of four user
//   images.
// The terrain comes as an area load delivers it (dem_heights_at_nodes over a height
// function), installed with install_height_grid.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "bridge.hpp"
#include "doc.hpp"
#include "grid.hpp"
#include "image_codec.hpp"
#include "images.hpp"
#include "jobs.hpp"
#include "road.hpp"
#include "road_mesh_fixtures.hpp"
#include "terrain.hpp"

namespace korvath::bench {

// The process's resident memory now, in MiB.
inline double resident_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0.0;
    unsigned long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0 : 0.0;
}

inline constexpr std::uint64_t kBigSide = 1025;
inline constexpr float kBigSpacing = 7.0f;
inline constexpr Vec2 kBigOrigin{-3584.0f, -3584.0f};

inline float big_height_at(float x, float z) {
    return 40.0f * std::sin(x / 900.0f) * std::cos(z / 700.0f) + 12.0f * std::sin(x / 230.0f + z / 310.0f) + 60.0f;
}

inline HeightGrid big_terrain() {
    return dem_heights_at_nodes(GridShape{kBigOrigin, kBigSpacing, kBigSide, kBigSide},
                                [](float x, float z) { return big_height_at(x, z); });
}

template <class T, class Node>
Layer<T> big_layer(Node&& node) {
    Grid<T> g{kBigOrigin, kBigSpacing, kBigSide, kBigSide, {}};
    g.data.reserve(kBigSide * kBigSide);
    for (std::uint64_t z = 0; z < kBigSide; ++z) {
        for (std::uint64_t x = 0; x < kBigSide; ++x) g.data.push_back(node(x, z));
    }
    return make_layer(std::move(g));
}

inline CtrlPt big_point(float x, float z, float width) {
    return CtrlPt{Vec3{x, big_height_at(x, z), z}, width, 0.0f, std::nullopt};
}

inline std::vector<Style> big_styles() {
    const Side grass_armco{Verge::Grass, 8.0f, Barrier::Armco, 3.0f};
    const Side grass_concrete{Verge::Grass, 8.0f, Barrier::Concrete, 3.0f};
    using test::style_of;
    return {
        style_of({Verge::Grass, 8.0f, Barrier::WallAndFence, 3.0f}, grass_armco),
        style_of({Verge::Gravel, 6.0f, Barrier::Armco, 3.0f}, grass_concrete, KerbStyle::RedWhite, KerbShape::Sausage),
        style_of({Verge::Grass, 8.0f, Barrier::Tyres, 3.0f}, {Verge::Sand, 5.0f, Barrier::Fence, 3.0f},
                 KerbStyle::RedWhite, KerbShape::Sausage),
        style_of({Verge::Dirt, 3.0f, Barrier::Concrete, 3.0f}, {Verge::AsphaltGravel, 10.0f, Barrier::Armco, 3.0f},
                 KerbStyle::BlueWhite, KerbShape::Raised),
        style_of({Verge::PaintedRed, 5.0f, Barrier::Armco, 3.0f}, {Verge::PaintedGreen, 5.0f, Barrier::Concrete, 3.0f},
                 KerbStyle::YellowBlack, KerbShape::Baguette),
        style_of({Verge::Astroturf, 4.0f, Barrier::Fence, 3.0f}, {Verge::Runoff, 6.0f, Barrier::Tyres, 3.0f},
                 KerbStyle::YellowBlack, KerbShape::Baguette),
        style_of(grass_armco, grass_armco, KerbStyle::GreenWhite),
        style_of(grass_concrete, grass_concrete, KerbStyle::RedWhite, KerbShape::Sausage),
    };
}

inline PackedImage big_user_image(int k) {
    Rgba8Image image = filled_image(512, 256, static_cast<std::uint8_t>(40 * k), 90, static_cast<std::uint8_t>(200 - 30 * k), 255);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            if (((x / 32) + (y / 32) + static_cast<std::uint32_t>(k)) % 3 == 0) {
                image.pixels[4 * (y * image.width + x)] = static_cast<std::uint8_t>(x ^ y);
            }
        }
    }
    const Result<std::vector<std::uint8_t>> png = encode_png(image);
    Result<PackedImage> packed = import_user_image(fmt::format("sponsor_{}.png", k), *png);
    return std::move(packed).value();
}

// The project's document (see the top of the file).
inline Doc big_project_doc() {
    Doc doc = default_doc();
    doc.meta.name = "Big Bench Ring";
    doc.meta.author = "bench";
    const std::vector<Style> styles = big_styles();

    Road lap;
    lap.closed = true;
    lap.profile = default_profile();
    lap.profile.runoff = Runoff{Verge::Gravel, 1.0f, 3.0f};
    constexpr int kLapPoints = 144;
    for (int k = 0; k < kLapPoints; ++k) {
        const float a = static_cast<float>(k) * 2.0f * std::numbers::pi_v<float> / kLapPoints;
        const float r = 2000.0f + 350.0f * std::sin(5.0f * a);
        lap.points.push_back(big_point(r * std::cos(a), r * std::sin(a), 12.0f));
        if (k % 6 == 0) lap.points.back().style = styles[static_cast<std::size_t>(k / 6) % styles.size()];
    }
    doc.roads.push_back(lap);
    const std::vector<RoadSample> along = sample_road_by_arc_length(doc.roads[0], 1.0f);

    Road pit;
    pit.kind = RoadKind::Pit;
    pit.profile = default_profile();
    for (std::size_t i = 200; i <= 1000; i += 50) {
        const Vec3 p = along[i].pos - along[i].left * 25.0f;
        pit.points.push_back(big_point(p.x, p.z, 8.0f));
    }
    doc.roads.push_back(pit);

    // The hill climb: an open road from the south-west corner to the north-east one.
    Road climb;
    climb.profile = default_profile();
    climb.profile.style = styles[6];
    for (int k = 0; k <= 60; ++k) {
        const float t = static_cast<float>(k) / 60.0f;
        const float d = -3200.0f + 6400.0f * t;
        const float wiggle = 260.0f * std::sin(t * 19.0f);
        climb.points.push_back(big_point(d + wiggle * 0.7071f, d - wiggle * 0.7071f, 9.0f));
    }
    doc.roads.push_back(climb);

    // Shortcuts across four of the five lobes' necks.
    const std::size_t n = along.size();
    for (int lobe = 0; lobe < 4; ++lobe) {
        Road shortcut;
        shortcut.kind = RoadKind::Shortcut;
        shortcut.profile = default_profile();
        const std::size_t first = (n * (5 + 20 * static_cast<std::size_t>(lobe))) / 100 + n / 40;
        const std::size_t last = first + n / 10;
        const Vec3 a = along[first].pos, b = along[last].pos;
        for (const Vec3 p : {a, (a * 2.0f + b) / 3.0f * 0.92f, (a + b * 2.0f) / 3.0f * 0.92f, b}) {
            shortcut.points.push_back(big_point(p.x, p.z, 10.0f));
        }
        shortcut.points.front().pos = a;
        shortcut.points.back().pos = b;
        doc.roads.push_back(shortcut);
    }
    doc.layouts = {
        Layout{"Grand Prix", {}, 0.0f, 24, true},   Layout{"National", {3}, 0.0f, 16, true},
        Layout{"Club", {3, 5}, 0.0f, 12, true},     Layout{"Short", {3, 4, 5, 6}, 0.0f, 8, true},
        Layout{"East", {4}, 1800.0f, 10, true},     Layout{"West", {5, 6}, 5200.0f, 10, true},
        Layout{"Endurance", {}, 700.0f, 32, true},
    };

    const std::vector<RoadCrossing> crossings = find_road_crossings(doc.roads);
    for (const RoadCrossing& c : crossings) {
        if (c.a.road == 0 && c.b.road == 2) {
            doc.bridges.push_back(Bridge{c.point, Vec2{0.7071f, 0.7071f}, 5.5f});
            break;
        }
    }

    for (int k = 0; k < 4; ++k) doc.images.push_back(big_user_image(k));
    const char* models[] = {"gen/lamp",      "gen/tyre_stack", "gen/grandstand_small",
                            "gen/billboard", "gen/floodlight", "gen/banner_fence"};
    const std::vector<RoadSample> climb_along = sample_road_by_arc_length(doc.roads[2], 1.0f);
    for (int i = 0; i < 5000; ++i) {
        const std::vector<RoadSample>& road = i % 3 == 2 ? climb_along : along;
        const RoadSample& s = road[(static_cast<std::size_t>(i) * 7919) % road.size()];
        Prop p;
        p.model = models[i % 6];
        p.pos = s.pos + s.left * (i % 2 == 0 ? 16.0f + static_cast<float>(i % 5) : -16.0f - static_cast<float>(i % 7));
        p.solid = i % 3 == 0;
        if (i % 10 == 3) {
            p.model = "gen/billboard";
            p.image = doc.images[static_cast<std::size_t>(i / 10) % doc.images.size()].id;
        }
        doc.props.push_back(p);
    }

    doc.trees.per_ha = 250.0f;
    doc.auto_billboards = true;
    doc.sculpt = big_layer<float>([](std::uint64_t x, std::uint64_t z) {
        return 3.0f * std::sin(static_cast<float>(x) * 0.031f) * std::cos(static_cast<float>(z) * 0.017f);
    });
    doc.paint = big_layer<std::array<std::uint8_t, 4>>([](std::uint64_t x, std::uint64_t z) {
        const auto a = static_cast<std::uint8_t>((x + 3 * z) % 256);
        return std::array<std::uint8_t, 4>{a, static_cast<std::uint8_t>(255 - a), static_cast<std::uint8_t>(z % 64), 0};
    });
    doc.tree_density = big_layer<std::uint8_t>([](std::uint64_t x, std::uint64_t z) {
        return static_cast<std::uint8_t>((x / 40 + z / 40) % 3 == 0 ? 255 : 0);
    });
    return doc;
}

// The App with the project open on its loaded terrain, the preview rebuilt.
inline void open_big_project(App& app) {
    install_height_grid(app, big_terrain());
    app.loaded_terrain = TerrainReal{LatLon{47.2, 11.3}, 7168.0f};
    app.doc = big_project_doc();
    app.doc.terrain = app.loaded_terrain;
    app.name_edit = app.doc.meta.name;
    install_height_grid(app, big_terrain());  // now with the sculpt layer
}

}  // namespace korvath::bench
