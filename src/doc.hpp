#pragma once
// The project document: every record of a track project, their defaults, copies and
// equality, and the undo/redo history of whole-document snapshots.
//
// The declaration order of the fields of every record is the order in which the project
// file writes them; do not reorder.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "grid.hpp"
#include "vec.hpp"

namespace korvath {

enum class RoadKind : std::uint8_t { Main, Pit, Shortcut };

enum class Verge : std::uint8_t {
    Grass,
    Gravel,
    Sand,
    Runoff,
    Dirt,
    PaintedRed,
    PaintedGreen,
    AsphaltGravel,
    Astroturf,
};

enum class Barrier : std::uint8_t { None, Concrete, Armco, Tyres, Fence, WallAndFence };

enum class KerbStyle : std::uint8_t { RedWhite, BlueWhite, YellowBlack, GreenWhite };

enum class KerbShape : std::uint8_t { Flat, Raised, Sausage, Baguette };

struct Side {
    Verge verge = Verge::Grass;
    float verge_m = 8.0f;
    Barrier barrier = Barrier::None;
    float asphalt_m = 3.0f;  // asphalt band an AsphaltGravel verge begins with
    bool operator==(const Side&) const = default;
};

struct Style {
    Side left;
    Side right;
    KerbStyle kerb = KerbStyle::RedWhite;
    bool kerb_raised = false;  // shown as Raised while kerb_shape is Flat
    KerbShape kerb_shape = KerbShape::Flat;
    bool operator==(const Style&) const = default;
};

struct Runoff {
    Verge surface = Verge::Gravel;
    float scale = 1.0f;
    float asphalt_m = 3.0f;
    bool operator==(const Runoff&) const = default;
};

// The road's paint switches.
struct Paint {
    bool edge_lines = true;
    bool start_line = true;
    bool grid_boxes = true;
    bool operator==(const Paint&) const = default;
};

// One raised stretch of a road over a bridge. Only a resolved copy holds these; never saved.
struct BridgeLift {
    float s = 0.0f;             // distance along the road of the crossing's centre, m
    float lift = 0.0f;          // how far the road is raised over the deck, m (>= 0)
    float half_deck = 0.0f;     // half the length of the level deck along the road, m
    float ramp = 0.0f;          // ramp length on each side of the deck, m
    float lower_height = 0.0f;  // height of the lower road at the crossing, m
    bool operator==(const BridgeLift&) const = default;
};

struct Profile {
    bool kerbs = true;
    float verge_m = 8.0f;  // grass verge on both sides while no Style is in force
    bool wall = false;     // concrete wall beyond that verge while no Style is in force
    std::optional<Style> style;
    std::string asphalt = "asphalt_dark";
    Paint paint;
    std::optional<Runoff> runoff;
    bool join_track = true;
    std::vector<BridgeLift> bridge_lifts;  // not part of the project file
    bool operator==(const Profile&) const = default;
};

struct CtrlPt {
    Vec3 pos{0.0f};
    float width = 0.0f;
    float bank_deg = 0.0f;  // positive raises the left edge
    std::optional<Style> style;  // a change of dressing from this point on
    bool operator==(const CtrlPt&) const = default;
};

struct Road {
    RoadKind kind = RoadKind::Main;
    bool closed = false;
    std::vector<CtrlPt> points;
    Profile profile;
    bool operator==(const Road&) const = default;
};

struct Meta {
    std::string name = "My Track";
    std::string author;
    std::string country;
    std::string city;
    std::string description;
    std::vector<std::string> tags;
    std::string version = "1.0";
    bool operator==(const Meta&) const = default;
};

struct LatLon {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const LatLon&) const = default;
};

// TerrainSrc variant `Flat`: the built-in flat square.
struct TerrainFlat {
    bool operator==(const TerrainFlat&) const = default;
};

// TerrainSrc variant `Real`: a square of real land around a centre.
struct TerrainReal {
    LatLon center;
    float size_m = 0.0f;
    bool operator==(const TerrainReal&) const = default;
};

using TerrainSrc = std::variant<TerrainFlat, TerrainReal>;

struct Prop {
    std::string model;  // catalogue ids such as "gen/grandstand"
    Vec3 pos{0.0f};
    Quat rot{1.0f, 0.0f, 0.0f, 0.0f};  // identity (GLM takes w first)
    Vec3 scale{1.0f};
    bool solid = false;
    std::optional<std::string> image;  // id of a stored image
    bool operator==(const Prop&) const = default;
};

struct Trees {
    float per_ha = 0.0f;
    std::uint64_t seed = 1;
    std::array<float, 3> mix{0.5f, 0.35f, 0.15f};  // pine, broadleaf, bush
    bool operator==(const Trees&) const = default;
};

struct Furniture {
    bool start_gantry = true;
    bool braking_boards = true;
    bool corner_signs = true;
    bool marshal_posts = true;
    bool pit_wall = true;
    bool pit_signs = true;
    bool operator==(const Furniture&) const = default;
};

struct Bridge {
    Vec2 at{0.0f};    // (x, z) of the crossing
    Vec2 over{0.0f};  // (x, z) direction of the road carried over
    float clearance_m = 5.0f;
    bool operator==(const Bridge&) const = default;
};

struct Layout {
    std::string name;
    std::vector<std::uint64_t> shortcuts;  // indices into Doc::roads
    float start_m = 0.0f;
    std::uint32_t pits = 8;
    bool pit_lane = true;
    bool operator==(const Layout&) const = default;
};

// A PNG or JPEG file stored in the project as Base64 text. The text is shared between
// copies of the document and never changed in place.
struct PackedImage {
    std::string id;
    std::string name;
    std::shared_ptr<const std::string> data = std::make_shared<const std::string>();

    // Same id and name, and the same bytes (the same shared text is a short cut).
    bool operator==(const PackedImage& o) const;
};

struct Night {
    float every_m = 60.0f;  // distance between lamp posts
    bool operator==(const Night&) const = default;
};

struct Doc {
    Meta meta;
    std::vector<Road> roads;
    TerrainSrc terrain = TerrainFlat{};
    std::uint32_t pits = 8;
    std::vector<Prop> props;
    Trees trees;
    Layer<float> sculpt;  // SculptGrid; null when absent
    std::array<std::string, 4> ground{"grass", "gravel", "dirt", "rock"};
    Layer<std::array<std::uint8_t, 4>> paint;  // PaintGrid; null when absent
    Layer<std::uint8_t> tree_density;          // DensityGrid; null when absent
    Furniture furniture;
    std::vector<Bridge> bridges;
    std::vector<Layout> layouts;
    std::vector<PackedImage> images;
    bool auto_billboards = false;
    std::optional<Night> night;

    // Field by field, recursively; floats by IEEE == (NaN never equal, -0 == +0); layers
    // and image bytes by contents, never by handle.
    bool operator==(const Doc& o) const;
};

// A new document: "My Track", version "1.0", no roads, flat terrain, 8 pits, no layers.
Doc default_doc();

// The profile of every new road: kerbs on, 8 m verges, no wall, no style, "asphalt_dark",
// all paint on, no run-off, joined to the track, no bridge lifts.
Profile default_profile();

// Material names of the four ground-paint channels R, G, B, A.
std::array<std::string, 4> default_ground_materials();

// "1.0", the version of a new document and of a file that omits it.
std::string default_meta_version();

// A copy of the layout at `index`, or for an index past the end (any index of an empty
// list) the default layout: no name, no shortcuts, start_m 0, the document's pits, pit
// lane on.
Layout layout_by_index(const Doc& doc, std::uint64_t index);

// `text` without the characters of the Unicode White_Space property at either end; a
// malformed UTF-8 sequence counts as a character that is not white space.
std::string_view trim_unicode_space(std::string_view text);

// The next version text, written back before an export. With the Unicode white space
// around it removed: when the part after the last "." is a number N, that part becomes
// N + 1 ("1.9" -> "1.10", "1.2.3" -> "1.2.4"); else "" becomes "1.0", a whole number N
// becomes N + 1 ("007" -> "8"), and any other text gets ".1" appended ("rev2" -> "rev2.1").
// A number is an optional "+" and ASCII digits of value at most 4294967295 (leading zeros
// allowed, not kept); 4294967295 itself becomes 4294967296. Text that is not UTF-8 is kept
// byte for byte, only whole white-space characters being trimmed.
std::string bump_version(std::string_view version);

// `text` without the characters of the Unicode White_Space property at either end; a
// malformed UTF-8 sequence counts as a character that is not white space.
std::string_view trim_unicode_space(std::string_view text);

// ---------------------------------------------------------------------------------------
// Edit history

// Snapshots of the document, oldest first. The undo list never holds more than
// kMaxUndoSteps; the redo list is emptied by every new step.
struct UndoHistory {
    std::vector<Doc> undo;
    std::vector<Doc> redo;
};

inline constexpr std::size_t kMaxUndoSteps = 200;

// A snapshot: every record, text and list copied; the raster layers and image bytes shared.
Doc clone_doc(const Doc& doc);

// Adds one step: empties the redo list, appends the snapshot and drops the oldest when the
// list already held kMaxUndoSteps.
void push_undo_snapshot(UndoHistory& history, Doc snapshot);

// End of a gesture: pushes the snapshot taken at its start only if the document changed
// (document equality); otherwise the history is left as it was. Returns whether it pushed.
bool push_undo_if_changed(UndoHistory& history, Doc snapshot, const Doc& current);

// Undo: the last snapshot becomes the live document, whose copy goes onto the redo list.
// Does nothing (returns false) on an empty undo list.
bool undo(UndoHistory& history, Doc& live);

// Redo: the reverse of undo; does nothing (returns false) on an empty redo list.
bool redo(UndoHistory& history, Doc& live);

}  // namespace korvath
