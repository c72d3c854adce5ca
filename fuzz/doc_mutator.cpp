/*
 * Turns one fuzzer input into another by editing the project it describes, so that most mutated
 * inputs still parse and reach the code behind the loader. The byte-level entry point loads a
 * document, hands it to the document-level one for a few random edits, and writes the text back
 * into the same buffer. When loading or writing fails, or the text does not fit, the untouched
 * input goes to libFuzzer's own byte mutation instead. Edits pile up on one document, so a later
 * one may meet roads without points or layers of odd shape left by an earlier one. One generator,
 * seeded by the caller, is passed by reference through every helper, so adding or removing a draw
 * changes all that follow it.
 */
#include "doc_mutator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_entry_points.hpp"
#include "image_codec.hpp"
#include "images.hpp"
#include "project_file.hpp"

namespace korvath {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// What files carry when they are damaged or made to hurt: not numbers, infinities, the
// float extremes, signed zeros, tiny and huge magnitudes, and values just past the sizes
// the editor itself offers.
constexpr float kHostileFloats[] = {
    kNaN,   -kNaN,  kInf,  -kInf,   0.0f,   -0.0f,   -1.0f,      1e-30f,   1.4e-45f, 1e-7f, 0.001f,
    0.5f,   -0.5f,  250.0f, -250.0f, 1e4f,  -1e4f,   1e5f,       1e7f,     -1e7f,    1e12f, 1e20f,
    3.4e38f, -3.4e38f, 16777217.0f, 4294967296.0f, 2e9f, -2e9f, 1e38f,
};

// Past the longest file name most file systems take.
const char* const kLongName =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";

// Values at and just past the 8, 16, 32 and 64-bit limits. Some callers cast them to 32 bits,
// where 2^32 and 2^63 both become 0 and the 64-bit maximum becomes 4294967295.
constexpr std::uint64_t kHostileCounts[] = {
    0, 1, 2, 3, 255, 256, 1000, 65535, 65536, 1000000, 2147483647, 2147483648u, 4294967295u,
    std::uint64_t{1} << 32, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(),
};

// The distribution includes both ends, hence N - 1. The result refers into the table itself, which
// suits the constant tables above.
template <class T, std::size_t N>
const T& pick(const T (&items)[N], std::mt19937& rng) {
    return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// A number from 0 to n - 1. The zero case is needed because n - 1 would wrap round to the largest
// size; it gives 0 without a draw, which is no valid index, so callers that index must check for
// an empty container first.
std::size_t below(std::size_t n, std::mt19937& rng) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Returns a copy, since the list's items are gone once the calling statement ends. The list must
// not be empty. Its items must share one type, which is why callers that want sizes from plain
// integers name the type.
template <class T>
T pick(std::initializer_list<T> items, std::mt19937& rng) {
    return *(items.begin() + below(items.size(), rng));
}

bool coin(std::mt19937& rng) { return (rng() & 1u) != 0; }

// One time in four the old value is scaled, one in four it is shifted, and otherwise it is
// replaced. Scaling can stay plausible: 10 times 0.5 is 5. A value that is already NaN leaves that
// state through replacement alone.
float hostile_float(float old, std::mt19937& rng) {
    switch (rng() % 4) {
        case 0:
            return old * pick(kHostileFloats, rng);
        case 1:
            return old + pick(kHostileFloats, rng);
        default:
            return pick(kHostileFloats, rng);
    }
}

void side_floats(Side& side, std::vector<float*>& out) {
    out.push_back(&side.verge_m);
    out.push_back(&side.asphalt_m);
}

// The pointers lead into the optional's own storage, so they die when the style is replaced or
// reset. A style that is not set adds nothing and is not created here.
void style_floats(std::optional<Style>& style, std::vector<float*>& out) {
    if (!style) return;
    side_floats(style->left, out);
    side_floats(style->right, out);
}

// Every float of the document a mutation may set, layers' shapes and a few of their values
// included (a layer is copied first: handles are shared).
std::vector<float*> document_floats(Doc& doc) {
    // These point straight into the document's vectors and optionals. They hold until something is
    // added, removed or reset there, so the list has to be gathered anew for each edit.
    std::vector<float*> out;
    for (Road& road : doc.roads) {
        for (CtrlPt& p : road.points) {
            out.insert(out.end(), {&p.pos.x, &p.pos.y, &p.pos.z, &p.width, &p.bank_deg});
            style_floats(p.style, out);
        }
        out.push_back(&road.profile.verge_m);
        style_floats(road.profile.style, out);
        if (road.profile.runoff) {
            out.push_back(&road.profile.runoff->scale);
            out.push_back(&road.profile.runoff->asphalt_m);
        }
    }
    for (Prop& p : doc.props) {
        // The four rotation parts are offered one by one, so a mutated rotation need not have unit
        // length.
        out.insert(out.end(), {&p.pos.x, &p.pos.y, &p.pos.z, &p.rot.w, &p.rot.x, &p.rot.y, &p.rot.z, &p.scale.x,
                               &p.scale.y, &p.scale.z});
    }
    out.insert(out.end(), {&doc.trees.per_ha, &doc.trees.mix[0], &doc.trees.mix[1], &doc.trees.mix[2]});
    for (Bridge& b : doc.bridges) out.insert(out.end(), {&b.at.x, &b.at.y, &b.over.x, &b.over.y, &b.clearance_m});
    for (Layout& l : doc.layouts) out.push_back(&l.start_m);
    if (doc.night) out.push_back(&doc.night->every_m);
    // Other kinds of terrain give a null pointer here and add nothing.
    if (auto* real = std::get_if<TerrainReal>(&doc.terrain)) out.push_back(&real->size_m);
    return out;
}

// A copy of `layer` made editable, or a fresh small grid of `fill` when there is none.
template <class T>
Grid<T> editable_layer(const Layer<T>& layer, T fill, std::mt19937& rng) {
    // Working on a copy keeps the edit away from any other document that holds the same layer.
    if (layer) return *layer;
    Grid<T> g;
    // Sides run from 2 to 41 nodes and the spacing from 1 to 50. The origin is set back by half
    // the extent to put the grid about the world's centre: 10 nodes at spacing 4 start at -20.
    g.nx = 2 + below(40, rng);
    g.nz = 2 + below(40, rng);
    g.spacing = 1.0f + static_cast<float>(below(50, rng));
    g.origin = Vec2{-0.5f * g.spacing * static_cast<float>(g.nx), -0.5f * g.spacing * static_cast<float>(g.nz)};
    g.data.assign(g.nx * g.nz, fill);
    return g;
}

// A layer's shape made odd while it stays one the file check lets through (counts match).
template <class T>
void odd_layer_shape(Grid<T>& g, std::mt19937& rng) {
    switch (rng() % 5) {
        case 0:
            g.spacing = pick(kHostileFloats, rng);
            // Zero, negative and non-finite draws become a tiny positive spacing. The test is
            // written as a negated "is good" so that NaN, which fails every comparison, is caught
            // too.
            if (!(std::isfinite(g.spacing) && g.spacing > 0.0f)) g.spacing = 1e-30f;
            break;
        case 1:
            g.spacing = pick({1e-30f, 1e-7f, 1e-3f, 1e5f, 1e12f, 3.4e38f}, rng);
            break;
        case 2: {
            const float o = pick({1e7f, -1e7f, 1e20f, -1e20f, 3.4e38f, -3.4e38f}, rng);
            // The second axis takes the same distance with either sign, so the grid lies far out
            // on both axes.
            g.origin = Vec2{o, coin(rng) ? o : -o};
            break;
        }
        case 3: {
            // Long and thin: many nodes on one axis.
            const std::uint64_t n = pick({2, 3, 1025, 1026, 4000, 20000}, rng);
            // The coin chooses which axis is long and the other gets 2 nodes: 20000 gives 20000 x
            // 2 or 2 x 20000. If 2 itself was drawn, both branches end at 2 x 2.
            g.nx = coin(rng) ? n : 2;
            g.nz = g.nx == 2 ? n : 2;
            // The data must hold nx * nz values after each change of shape. All nodes take the old
            // first value, or a default one if there was none, so the former contents are lost.
            g.data.assign(g.nx * g.nz, g.data.empty() ? T{} : g.data.front());
            break;
        }
        default:
            g.nx = 2 + below(64, rng);
            g.nz = 2 + below(64, rng);
            g.data.assign(g.nx * g.nz, g.data.empty() ? T{} : g.data.front());
            break;
    }
}

// Each branch edits either the shape or the values, not both, and then stores the result under a
// new handle instead of writing through the old one.
void mutate_layers(Doc& doc, std::mt19937& rng) {
    switch (rng() % 3) {
        case 0: {
            SculptGrid g = editable_layer(doc.sculpt, 0.0f, rng);
            if (coin(rng)) {
                odd_layer_shape(g, rng);
            } else {
                // About half the nodes keep their value, so hostile heights sit right beside
                // ordinary ones.
                for (float& v : g.data) v = coin(rng) ? v : hostile_float(v, rng);
            }
            doc.sculpt = make_layer(std::move(g));
            break;
        }
        case 1: {
            PaintGrid g = editable_layer(doc.paint, std::array<std::uint8_t, 4>{255, 0, 0, 0}, rng);
            if (coin(rng)) {
                odd_layer_shape(g, rng);
            } else {
                // The four bytes are drawn independently, so their sum can be anything from 0 to
                // 1020.
                for (auto& v : g.data) v = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
            }
            doc.paint = make_layer(std::move(g));
            break;
        }
        default: {
            DensityGrid g = editable_layer(doc.tree_density, std::uint8_t{255}, rng);
            if (coin(rng)) {
                odd_layer_shape(g, rng);
            } else {
                for (auto& v : g.data) v = std::uint8_t(rng());
            }
            doc.tree_density = make_layer(std::move(g));
            // Replaces zero of either sign; NaN, negative and huge figures from earlier edits stay
            // as they are.
            if (doc.trees.per_ha == 0.0f) doc.trees.per_ha = 80.0f;
            break;
        }
    }
}

// A closed main road round a circle of `radius` m with `n` points: what most edits start
// from when the document has no road.
Road circle_road(float radius, std::size_t n, float width) {
    Road road;
    road.kind = RoadKind::Main;
    road.closed = true;
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n, not n - 1, keeps the last point off the first: 8 points stand at 0, 45
        // and so on to 315 degrees, and the closed flag joins the ends.
        const float a = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
        road.points.push_back(CtrlPt{Vec3{radius * std::cos(a), 0.0f, radius * std::sin(a)}, width, 0.0f, {}});
    }
    return road;
}

// Adds a road when there is none, so even a scenery edit can give the document its first one. The
// reference is good until the road list next grows. The road it returns may still have no points,
// which callers must check.
Road& some_road(Doc& doc, std::mt19937& rng) {
    if (doc.roads.empty()) doc.roads.push_back(circle_road(100.0f, 8, 10.0f));
    return doc.roads[below(doc.roads.size(), rng)];
}

// The enum values come from plain numbers with bounds written by hand, such as 0 to 8 for verges
// and 0 to 5 for barriers. They do not follow a change to those enums.
Style some_style(std::mt19937& rng) {
    Style s;
    s.left.verge = static_cast<Verge>(below(9, rng));
    s.right.verge = static_cast<Verge>(below(9, rng));
    s.left.barrier = static_cast<Barrier>(below(6, rng));
    s.right.barrier = static_cast<Barrier>(below(6, rng));
    // Half the sides keep an ordinary 8, so the odd choices of verge and barrier are also tried
    // with sound widths.
    s.left.verge_m = coin(rng) ? 8.0f : pick(kHostileFloats, rng);
    s.right.verge_m = coin(rng) ? 8.0f : pick(kHostileFloats, rng);
    s.kerb = static_cast<KerbStyle>(below(4, rng));
    s.kerb_shape = static_cast<KerbShape>(below(4, rng));
    s.kerb_raised = coin(rng);
    return s;
}

// The edits change points in place through an alias of the chosen road's list. Several cases must
// cope with a list that an earlier edit emptied.
void mutate_road_shape(Doc& doc, std::mt19937& rng) {
    Road& road = some_road(doc, rng);
    std::vector<CtrlPt>& pts = road.points;
    switch (rng() % 12) {
        case 0:  // a zero-length segment
            if (!pts.empty()) {
                const std::size_t i = below(pts.size(), rng);
                // The copy goes in front of its original, so b of a, b, c gives a, b, b, c.
                pts.insert(pts.begin() + static_cast<std::ptrdiff_t>(i), pts[i]);
            }
            break;
        case 1: {  // every point twice
            // Built aside because inserting into the list while walking it would invalidate the
            // loop. Points a, b become a, a, b, b, and repeated draws double the count again.
            std::vector<CtrlPt> twice;
            for (const CtrlPt& p : pts) twice.insert(twice.end(), {p, p});
            pts = std::move(twice);
            break;
        }
        case 2:  // down to a handful
            // Keeps 0 to 3 points and never lengthens the road; 0 leaves a road with no points at
            // all.
            pts.resize(std::min(pts.size(), below(4, rng)));
            break;
        case 3:  // two points swapped: the road crosses itself
            // Both draws may hit the same point, and then nothing changes.
            if (pts.size() >= 2) std::swap(pts[below(pts.size(), rng)], pts[below(pts.size(), rng)]);
            break;
        case 4: {  // scaled about the origin
            // Widths are not scaled along: a circle of radius 100 shrunk by 1e-6 has radius 0.0001
            // but is still 10 wide. The factor -1 mirrors the road through the origin, heights
            // included.
            const float f = pick({1e-6f, 1e-3f, 0.01f, 10.0f, 1e3f, 1e6f, -1.0f}, rng);
            for (CtrlPt& p : pts) p.pos *= f;
            break;
        }
        case 5: {  // moved far away
            // Far out, floats are too coarse to hold the shape. Near 1e9 neighbouring values are
            // 64 apart, so x positions snap to multiples of 64, and at 1e30 they all become equal.
            const float d = pick({1e4f, 1e6f, 1e9f, 1e30f, -1e7f}, rng);
            for (CtrlPt& p : pts) p.pos.x += d;
            break;
        }
        case 6: {  // a tiny or dense loop
            const std::size_t n = pick<std::size_t>({3, 4, 50, 500, 3000}, rng);
            const float r = pick({0.001f, 0.1f, 1.0f, 5.0f, 30.0f, 3000.0f}, rng);
            const float w = coin(rng) ? 10.0f : pick(kHostileFloats, rng);
            // Takes just the points of the new circle. The road keeps its kind, its profile and
            // its closed flag, so an open road becomes an open ring.
            road.points = circle_road(r, n, w).points;
            break;
        }
        case 7:  // all points on one spot
            // An empty list is fine here, since the first point is read inside the loop alone.
            for (CtrlPt& p : pts) p.pos = pts.front().pos;
            break;
        case 8:
            road.closed = !road.closed;
            break;
        case 9:
            road.kind = static_cast<RoadKind>(below(3, rng));
            break;
        case 10:  // the same road again, or crossing it
            if (doc.roads.size() < 64) {
                // A separate copy is needed because adding to the road list may move its contents
                // and leave the reference dangling; the original is not touched after that.
                Road copy = road;
                if (coin(rng)) {
                    // Swapping x and z mirrors the copy across the diagonal and lifts it by 8:
                    // (100, 0, 0) becomes (0, 8, 100). Without the coin, the copy lies exactly on
                    // the original.
                    for (CtrlPt& p : copy.points) p.pos = Vec3{p.pos.z, p.pos.y + 8.0f, p.pos.x};
                }
                copy.kind = static_cast<RoadKind>(below(3, rng));
                doc.roads.push_back(std::move(copy));
            }
            break;
        default:  // a zig-zag with steep heights and banking
            for (std::size_t i = 0; i < pts.size(); ++i) {
                // Even points drop to 0 and odd ones draw a height each, so every segment between
                // neighbours is a steep climb or fall. Banking at or near 90 degrees brings its
                // cosine to about zero.
                pts[i].pos.y = (i % 2) ? pick({50.0f, 500.0f, 1e6f}, rng) : 0.0f;
                pts[i].bank_deg = pick({-90.0f, 45.0f, 89.9f, 90.0f, 180.0f, 1e6f}, rng);
            }
            break;
    }
}

void mutate_dressing(Doc& doc, std::mt19937& rng) {
    Road& road = some_road(doc, rng);
    switch (rng() % 5) {
        case 0:
            road.profile.style = some_style(rng);
            break;
        case 1:
            // The style lands on a single point, so it can differ from both the road's own style
            // and its neighbours'.
            if (!road.points.empty()) road.points[below(road.points.size(), rng)].style = some_style(rng);
            break;
        case 2:
            road.profile.runoff = Runoff{static_cast<Verge>(below(9, rng)), pick(kHostileFloats, rng), pick(kHostileFloats, rng)};
            break;
        case 3:
            // Mixes plausible names with an empty one, an unknown one and one that climbs out of
            // its folder.
            road.profile.asphalt = pick({"asphalt_dark", "", "no_such_material", "paint_white", "../../x"}, rng);
            break;
        default:
            road.profile.kerbs = coin(rng);
            road.profile.wall = coin(rng);
            road.profile.join_track = coin(rng);
            road.profile.paint = Paint{coin(rng), coin(rng), coin(rng)};
            break;
    }
}

void mutate_layouts(Doc& doc, std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: {  // many layouts, names that clash with each other and with the folder's own
            const std::size_t n = pick<std::size_t>({2, 3, 8, 40, 200}, rng);
            // The cap holds across edits: two rounds of 200 stop at 256.
            for (std::size_t i = 0; i < n && doc.layouts.size() < 256; ++i) {
                Layout l;
                // "GP" and "gp" are one folder on file systems that ignore case, and ".." names
                // the parent folder.
                l.name = pick({"", " ", "ai", "ui", "data", "GP", "gp", "Layout", "..", "é"}, rng);
                l.start_m = coin(rng) ? 0.0f : pick(kHostileFloats, rng);
                l.pits = static_cast<std::uint32_t>(coin(rng) ? 8 : pick(kHostileCounts, rng));
                l.pit_lane = coin(rng);
                doc.layouts.push_back(std::move(l));
            }
            break;
        }
        case 1: {  // shortcuts naming roads that are there, twice, or not at all
            if (doc.layouts.empty()) doc.layouts.push_back(Layout{});
            Layout& l = doc.layouts[below(doc.layouts.size(), rng)];
            // The bound reaches two past the last road: with 3 roads the index runs from 0 to 4,
            // and 3 and 4 name none.
            const std::uint64_t index = coin(rng) ? below(doc.roads.size() + 2, rng) : pick(kHostileCounts, rng);
            l.shortcuts.push_back(index);
            if (coin(rng)) l.shortcuts.push_back(index);
            break;
        }
        case 2:
            if (!doc.layouts.empty()) {
                Layout& l = doc.layouts[below(doc.layouts.size(), rng)];
                l.pits = static_cast<std::uint32_t>(pick(kHostileCounts, rng));
            }
            // The document's own count is set even when there is no layout to change.
            doc.pits = static_cast<std::uint32_t>(pick(kHostileCounts, rng));
            break;
        default:
            if (!doc.layouts.empty()) doc.layouts.erase(doc.layouts.begin() + static_cast<std::ptrdiff_t>(below(doc.layouts.size(), rng)));
            break;
    }
}

void mutate_scenery(Doc& doc, std::mt19937& rng) {
    switch (rng() % 6) {
        case 0: {  // a prop, maybe huge, maybe solid, maybe of no model at all
            // The cap is tested once, before up to 100 copies are added, so the list can reach
            // 2099 props.
            if (doc.props.size() >= 2000) break;
            Prop p;
            p.model = pick({"gen/grandstand", "gen/tyre_stack", "gen/billboard", "gen/lamp", "gen/pit_building", "tovrin/treeLarge", "", "gen/none",
                            "user/missing.glb", "/etc/passwd", "/dev/zero"},
                           rng);
            const Road& road = some_road(doc, rng);
            if (!road.points.empty()) p.pos = road.points[below(road.points.size(), rng)].pos;
            if (coin(rng)) p.scale = Vec3{pick(kHostileFloats, rng)};
            // Not brought to unit length, and its first part may be NaN or infinite.
            if (coin(rng)) p.rot = Quat{pick(kHostileFloats, rng), 0.0f, 1.0f, 0.0f};
            p.solid = coin(rng);
            // The empty test comes first, so the first picture's id is read only if there is one.
            // Any model can get an image, not just a billboard.
            if (coin(rng)) p.image = doc.images.empty() || coin(rng) ? std::string("img_missing") : doc.images.front().id;
            // The 1 is listed twice so that half the draws add a single prop. More copies lie
            // exactly on top of each other.
            const std::size_t copies = pick<std::size_t>({1, 1, 2, 100}, rng);
            for (std::size_t i = 0; i < copies; ++i) doc.props.push_back(p);
            break;
        }
        case 1:  // a bridge where a road runs, pointing anywhere
        {
            const Road& road = some_road(doc, rng);
            Bridge b;
            if (!road.points.empty()) {
                const Vec3 at = road.points[below(road.points.size(), rng)].pos;
                // The bridge lives on the ground plane, so its second coordinate is the point's z:
                // (30, 2, 40) gives (30, 40).
                b.at = Vec2{at.x, at.z};
            }
            // The second part can be 0 while the first is also 0, which leaves a direction of no
            // length.
            b.over = Vec2{pick(kHostileFloats, rng), coin(rng) ? 1.0f : 0.0f};
            b.clearance_m = coin(rng) ? 5.0f : pick(kHostileFloats, rng);
            const std::size_t copies = pick<std::size_t>({1, 1, 2, 50}, rng);
            for (std::size_t i = 0; i < copies; ++i) doc.bridges.push_back(b);
            break;
        }
        case 2:
            doc.trees.per_ha = pick({80.0f, 1000.0f, 1e5f, 1e9f, kInf, kNaN, -5.0f}, rng);
            doc.trees.seed = pick(kHostileCounts, rng);
            break;
        case 3:
            doc.night = Night{pick({60.0f, 1.0f, 0.01f, 1e-30f, 0.0f, -5.0f, kNaN, kInf, 1e9f}, rng)};
            break;
        case 4:
            doc.auto_billboards = !doc.auto_billboards;
            doc.furniture = Furniture{coin(rng), coin(rng), coin(rng), coin(rng), coin(rng), coin(rng)};
            break;
        default:
            if (coin(rng)) {
                doc.terrain = TerrainFlat{};
            } else {
                TerrainReal real;
                // Covers ordinary places, spots just short of the poles and the date line, and
                // values no globe has, such as 1e300 or a latitude that is NaN.
                real.center = LatLon{pick({45.6156, 0.0, 85.05, 89.9999, -89.9999, 1e300, -0.0,
                                           std::numeric_limits<double>::quiet_NaN()},
                                          rng),
                                     pick({9.2811, 180.0, -180.0, 179.9999, 1e300, 0.0}, rng)};
                real.size_m = pick({1500.0f, 0.001f, 2.0f, 10.0f, 3000.0f, 5000.0f, 1e9f, kNaN, -1.0f}, rng);
                doc.terrain = real;
            }
            break;
    }
}

// Base64 text of a stored picture: a small real PNG, a PNG header that claims a huge
// picture, bytes that are no picture, or text that is no Base64.
std::string picture_text(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: {
            Rgba8Image image;
            image.width = 1 + static_cast<std::uint32_t>(below(64, rng));
            image.height = 1 + static_cast<std::uint32_t>(below(64, rng));
            // One random byte fills all four channels of every pixel. The width is widened to a
            // size first so that the product is not worked out in 32 bits.
            image.pixels.assign(std::size_t{image.width} * image.height * 4, static_cast<std::uint8_t>(rng()));
            const Result<std::vector<std::uint8_t>> png = encode_png(image);
            // A failed encoding gives empty text, which is a case of its own for the reader.
            return png ? base64_encode(*png) : std::string();
        }
        case 1: {
            // Signature, then an IHDR chunk of 100000 x 100000 RGBA (its CRC left wrong).
            const std::uint8_t head[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                         0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0, 0, 0, 0, 0};
            // These 33 bytes are the whole file: no pixel data follows, though the header asks for
            // 100000 x 100000 x 4 bytes, about 40 GB once decoded.
            return base64_encode(head);
        }
        case 2: {
            // From 0 to 299 bytes, so the text may also be empty.
            std::vector<std::uint8_t> junk(below(300, rng));
            for (std::uint8_t& b : junk) b = static_cast<std::uint8_t>(rng());
            return base64_encode(junk);
        }
        default:
            return "!!not base64!!";
    }
}

void mutate_pictures(Doc& doc, std::mt19937& rng) {
    PackedImage image;
    // Half the draws give "img", so a second picture often shares its id with an earlier one.
    image.id = pick({"img", "img_2", "", "img"}, rng);
    image.name = pick({"a.png", "b.jpg", "", "../x.png"}, rng);
    image.data = std::make_shared<const std::string>(picture_text(rng));
    doc.images.push_back(std::move(image));
    // A billboard that shows it.
    Prop p;
    p.model = "gen/billboard";
    const Road& road = some_road(doc, rng);
    if (!road.points.empty()) p.pos = road.points[below(road.points.size(), rng)].pos + Vec3{20.0f, 0.0f, 0.0f};
    // Read back from the list because the local picture was moved away above. The prop then points
    // at the id just stored, even when that id is empty or shared.
    p.image = doc.images.back().id;
    doc.props.push_back(std::move(p));
}

void mutate_meta(Doc& doc, std::mt19937& rng) {
    switch (rng() % 3) {
        case 0:
            doc.meta.name = pick({"", " ", "..", ".", "ai", "İzmir", "a/b", kLongName, "\t\n"}, rng);
            break;
        case 1:
            // The first number is the largest that fits 32 bits, and the twenty nines exceed 64
            // bits. The others have empty parts or are well formed.
            doc.meta.version = pick({"", "4294967295", "99999999999999999999", "1.", ".", "1.2.3"}, rng);
            break;
        default:
            // From 0 to 4 copies of one tag, so repeats are common; the comma and the quote can
            // upset text that joins or quotes tags.
            doc.meta.tags.assign(below(5, rng), pick({"", "a,b", "\"", "x"}, rng));
            doc.meta.description = std::string(below(4, rng) * 1000, 'd');
            break;
    }
}

}  // namespace

// Makes 1 to 4 edits. Of ten equal draws, three change a single float, two reshape a road, and
// layers and pictures share one.
void mutate_doc(Doc& doc, std::mt19937& rng) {
    const std::size_t edits = 1 + below(4, rng);
    for (std::size_t e = 0; e < edits; ++e) {
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2: {
                std::vector<float*> floats = document_floats(doc);
                if (floats.empty()) break;
                // The choice is even over all floats, so in a document with many control points
                // those are hit far more often than single figures such as the tree density.
                float* f = floats[below(floats.size(), rng)];
                *f = hostile_float(*f, rng);
                break;
            }
            case 3:
            case 4:
                mutate_road_shape(doc, rng);
                break;
            case 5:
                mutate_dressing(doc, rng);
                break;
            case 6:
                mutate_layouts(doc, rng);
                break;
            case 7:
                mutate_scenery(doc, rng);
                break;
            case 8:
                if (coin(rng)) {
                    mutate_layers(doc, rng);
                } else {
                    mutate_pictures(doc, rng);
                }
                break;
            default:
                mutate_meta(doc, rng);
                break;
        }
    }
}

// The buffer must have room for max_size bytes, since the result is written over the input and may
// be longer than it. Returns the new length.
std::size_t mutate_project_bytes(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    std::mt19937 rng(seed);
    // One time in four the document is skipped even when it would load, so the parser itself also
    // gets damaged text.
    if (rng() % 4 != 0) {
        Result<Doc> doc = load_doc_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
        if (doc) {
            mutate_doc(*doc, rng);
            const Result<std::string> text = write_doc_text(*doc);
            // The size is checked before the first byte is copied, so a text that is too long
            // leaves the input whole for the byte mutation below.
            if (text && text->size() <= max_size) {
                std::memcpy(data, text->data(), text->size());
                return text->size();
            }
        }
    }
    return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace korvath
