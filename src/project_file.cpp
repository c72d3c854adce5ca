// Sections: names of fields and variants; writing; reading; layer checks; files.
#include "project_file.hpp"

#include <array>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.hpp"
#include "numeric.hpp"

namespace korvath {
namespace {

using W = NotationWriter;
using R = NotationReader;
using Keys = std::span<const std::string_view>;

// ---------------------------------------------------------------------------------------
// Names. The field and variant names are the file format: in declaration order, which is
// also the order of writing and of the missing-key checks.

constexpr std::string_view kDocKeys[] = {"meta",    "roads",        "terrain",   "pits",
                                         "props",   "trees",        "sculpt",    "ground",
                                         "paint",   "tree_density", "furniture", "bridges",
                                         "layouts", "images",       "auto_billboards", "night"};
// A key's position is the index the read callbacks switch on, and bits(n) makes the first n keys
// required. Required keys therefore have to stand first, and moving a key means changing the
// matching switch as well.
constexpr std::string_view kMetaKeys[] = {"name", "author", "country", "city", "description", "tags", "version"};
constexpr std::string_view kRoadKeys[] = {"kind", "closed", "points", "profile"};
constexpr std::string_view kCtrlPtKeys[] = {"pos", "width", "bank_deg", "style"};
constexpr std::string_view kProfileKeys[] = {"kerbs", "verge_m", "wall", "style",
                                             "asphalt", "paint", "runoff", "join_track"};
constexpr std::string_view kStyleKeys[] = {"left", "right", "kerb", "kerb_raised", "kerb_shape"};
constexpr std::string_view kSideKeys[] = {"verge", "verge_m", "barrier", "asphalt_m"};
constexpr std::string_view kRunoffKeys[] = {"surface", "scale", "asphalt_m"};
constexpr std::string_view kPaintKeys[] = {"edge_lines", "start_line", "grid_boxes"};
constexpr std::string_view kRealKeys[] = {"center", "size_m"};
constexpr std::string_view kLatLonKeys[] = {"lat", "lon"};
constexpr std::string_view kPropKeys[] = {"model", "pos", "rot", "scale", "solid", "image"};
constexpr std::string_view kTreesKeys[] = {"per_ha", "seed", "mix"};
constexpr std::string_view kGridKeys[] = {"origin", "spacing", "nx", "nz", "data"};
constexpr std::string_view kFurnitureKeys[] = {"start_gantry", "braking_boards", "corner_signs",
                                               "marshal_posts", "pit_wall", "pit_signs"};
constexpr std::string_view kBridgeKeys[] = {"at", "over", "clearance_m"};
constexpr std::string_view kLayoutKeys[] = {"name", "shortcuts", "start_m", "pits", "pit_lane"};
constexpr std::string_view kImageKeys[] = {"id", "name", "data"};
constexpr std::string_view kNightKeys[] = {"every_m"};

// In this and the following lists the position is the numeric value of the enum: variant_name
// indexes with it and read_unit_enum casts the position back. A list out of step with its enum
// would silently swap meanings.
constexpr std::string_view kRoadKinds[] = {"Main", "Pit", "Shortcut"};
constexpr std::string_view kVerges[] = {"Grass", "Gravel", "Sand", "Runoff", "Dirt",
                                        "PaintedRed", "PaintedGreen", "AsphaltGravel", "Astroturf"};
constexpr std::string_view kBarriers[] = {"None", "Concrete", "Armco", "Tyres", "Fence", "WallAndFence"};
constexpr std::string_view kKerbStyles[] = {"RedWhite", "BlueWhite", "YellowBlack", "GreenWhite"};
constexpr std::string_view kKerbShapes[] = {"Flat", "Raised", "Sausage", "Baguette"};
constexpr std::string_view kTerrainVariants[] = {"Flat", "Real"};

template <class E, std::size_t N>
std::string_view variant_name(const std::string_view (&names)[N], E value) {
    const auto i = static_cast<std::size_t>(value);
    // Catches a new enum value that was not given a name; with NDEBUG set the check is gone and
    // the lookup would run past the array.
    assert(i < N && "enum value without a name");
    return names[i];
}

// ---------------------------------------------------------------------------------------
// Writing: one function per record, fields in declaration order.

void write_floats(W& w, std::span<const float> values) {
    w.open_tuple();
    for (float v : values) w.member([v](W& m) { m.f32(v); });
    w.close_tuple();
}

// The temporary array lives until the call returns, which is as long as the span needs it.
void serialize_vec2(W& w, const Vec2& v) { write_floats(w, std::array{v.x, v.y}); }
void serialize_vec3(W& w, const Vec3& v) { write_floats(w, std::array{v.x, v.y, v.z}); }
void serialize_quat(W& w, const Quat& q) { write_floats(w, std::array{q.x, q.y, q.z, q.w}); }

void write_text_list(W& w, const std::vector<std::string>& texts) {
    w.open_list();
    for (const std::string& t : texts) w.element([&](W& e) { e.text(t); });
    w.close_list();
}

template <class T, class WriteOne>
void write_list(W& w, const std::vector<T>& items, WriteOne&& write_one) {
    w.open_list();
    // The callback receives the writer for its element, e, and must write through it rather than
    // through the outer w.
    for (const T& item : items) w.element([&](W& e) { write_one(e, item); });
    w.close_list();
}

template <class T, class WriteOne>
void write_optional(W& w, const T& value, WriteOne&& write_one) {
    // Works for whatever can be tested and dereferenced, which covers both std::optional fields
    // and the shared grid layers. An absent value is written as an explicit none, so the key
    // itself is still in the file.
    if (value) {
        w.some([&](W& s) { write_one(s, *value); });
    } else {
        w.none();
    }
}

void serialize_meta(W& w, const Meta& m) {
    w.open_record();
    // The names are spelled out here and again in the key lists. Renaming a field in one place
    // only would produce files whose key the reader does not look for.
    w.field("name", [&](W& v) { v.text(m.name); });
    w.field("author", [&](W& v) { v.text(m.author); });
    w.field("country", [&](W& v) { v.text(m.country); });
    w.field("city", [&](W& v) { v.text(m.city); });
    w.field("description", [&](W& v) { v.text(m.description); });
    w.field("tags", [&](W& v) { write_text_list(v, m.tags); });
    w.field("version", [&](W& v) { v.text(m.version); });
    w.close_record();
}

void serialize_side(W& w, const Side& s) {
    w.open_record();
    w.field("verge", [&](W& v) { v.variant(variant_name(kVerges, s.verge)); });
    w.field("verge_m", [&](W& v) { v.f32(s.verge_m); });
    w.field("barrier", [&](W& v) { v.variant(variant_name(kBarriers, s.barrier)); });
    w.field("asphalt_m", [&](W& v) { v.f32(s.asphalt_m); });
    w.close_record();
}

void serialize_style(W& w, const Style& s) {
    w.open_record();
    w.field("left", [&](W& v) { serialize_side(v, s.left); });
    w.field("right", [&](W& v) { serialize_side(v, s.right); });
    w.field("kerb", [&](W& v) { v.variant(variant_name(kKerbStyles, s.kerb)); });
    w.field("kerb_raised", [&](W& v) { v.boolean(s.kerb_raised); });
    w.field("kerb_shape", [&](W& v) { v.variant(variant_name(kKerbShapes, s.kerb_shape)); });
    w.close_record();
}

void serialize_runoff(W& w, const Runoff& r) {
    w.open_record();
    // The surface shares its enum, and so its name list, with the verge of a side.
    w.field("surface", [&](W& v) { v.variant(variant_name(kVerges, r.surface)); });
    w.field("scale", [&](W& v) { v.f32(r.scale); });
    w.field("asphalt_m", [&](W& v) { v.f32(r.asphalt_m); });
    w.close_record();
}

void serialize_road_paint(W& w, const Paint& p) {
    w.open_record();
    w.field("edge_lines", [&](W& v) { v.boolean(p.edge_lines); });
    w.field("start_line", [&](W& v) { v.boolean(p.start_line); });
    w.field("grid_boxes", [&](W& v) { v.boolean(p.grid_boxes); });
    w.close_record();
}

// The bridge lifts of a resolved copy are not part of the file.
void serialize_profile(W& w, const Profile& p) {
    w.open_record();
    w.field("kerbs", [&](W& v) { v.boolean(p.kerbs); });
    w.field("verge_m", [&](W& v) { v.f32(p.verge_m); });
    w.field("wall", [&](W& v) { v.boolean(p.wall); });
    // An empty style or runoff comes back empty on reading, distinct from one that is present with
    // default values.
    w.field("style", [&](W& v) { write_optional(v, p.style, serialize_style); });
    w.field("asphalt", [&](W& v) { v.text(p.asphalt); });
    w.field("paint", [&](W& v) { serialize_road_paint(v, p.paint); });
    w.field("runoff", [&](W& v) { write_optional(v, p.runoff, serialize_runoff); });
    w.field("join_track", [&](W& v) { v.boolean(p.join_track); });
    w.close_record();
}

void serialize_ctrl_pt(W& w, const CtrlPt& c) {
    w.open_record();
    w.field("pos", [&](W& v) { serialize_vec3(v, c.pos); });
    w.field("width", [&](W& v) { v.f32(c.width); });
    w.field("bank_deg", [&](W& v) { v.f32(c.bank_deg); });
    w.field("style", [&](W& v) { write_optional(v, c.style, serialize_style); });
    w.close_record();
}

void serialize_road(W& w, const Road& r) {
    w.open_record();
    w.field("kind", [&](W& v) { v.variant(variant_name(kRoadKinds, r.kind)); });
    w.field("closed", [&](W& v) { v.boolean(r.closed); });
    w.field("points", [&](W& v) { write_list(v, r.points, serialize_ctrl_pt); });
    w.field("profile", [&](W& v) { serialize_profile(v, r.profile); });
    w.close_record();
}

void serialize_terrain_src(W& w, const TerrainSrc& t) {
    // Flat has no fields and is written as a bare name. Anything else is taken to be TerrainReal,
    // so a third alternative would make std::get throw until it gets a branch of its own.
    if (std::holds_alternative<TerrainFlat>(t)) {
        w.variant("Flat");
        return;
    }
    const TerrainReal& real = std::get<TerrainReal>(t);
    w.open_record_variant("Real");
    w.field("center", [&](W& c) {
        // The nested record goes through the field's own writer c, and the values through v.
        c.open_record();
        c.field("lat", [&](W& v) { v.f64(real.center.lat); });
        c.field("lon", [&](W& v) { v.f64(real.center.lon); });
        c.close_record();
    });
    w.field("size_m", [&](W& v) { v.f32(real.size_m); });
    w.close_record();
}

void serialize_prop(W& w, const Prop& p) {
    w.open_record();
    w.field("model", [&](W& v) { v.text(p.model); });
    w.field("pos", [&](W& v) { serialize_vec3(v, p.pos); });
    w.field("rot", [&](W& v) { serialize_quat(v, p.rot); });
    w.field("scale", [&](W& v) { serialize_vec3(v, p.scale); });
    w.field("solid", [&](W& v) { v.boolean(p.solid); });
    w.field("image", [&](W& v) { write_optional(v, p.image, [](W& s, const std::string& t) { s.text(t); }); });
    w.close_record();
}

void serialize_trees(W& w, const Trees& t) {
    w.open_record();
    w.field("per_ha", [&](W& v) { v.f32(t.per_ha); });
    w.field("seed", [&](W& v) { v.uint(t.seed); });
    w.field("mix", [&](W& v) { write_floats(v, t.mix); });
    w.close_record();
}

// The nodes go through plain_elements: millions of them in a big project.
template <class T, class PutNode>
void serialize_grid(W& w, const Grid<T>& g, std::size_t max_node_bytes, std::uint32_t nesting, PutNode&& put_node) {
    // put_node writes one node at the given pointer and returns the position after it. It has no
    // end to check against, so max_node_bytes must cover the longest text it can produce.
    w.open_record();
    w.field("origin", [&](W& v) { serialize_vec2(v, g.origin); });
    w.field("spacing", [&](W& v) { v.f32(g.spacing); });
    w.field("nx", [&](W& v) { v.uint(g.nx); });
    w.field("nz", [&](W& v) { v.uint(g.nz); });
    w.field("data", [&](W& v) {
        v.open_list();
        // Writes whatever nodes there are without comparing them with nx and nz; the comparison is
        // made on loading, in check_doc_layers.
        v.plain_elements(std::span(g.data), max_node_bytes, nesting, put_node);
        v.close_list();
    });
    w.close_record();
}

void serialize_sculpt_grid(W& w, const SculptGrid& g) {
    serialize_grid(w, g, kFloatTextBytes, 1, [](char* at, float h) { return W::put_float(at, h); });
}

void serialize_paint_grid(W& w, const PaintGrid& g) {
    // Fetched once and captured by value, so the separator matches the one the writer uses for
    // other tuples without asking again for each cell.
    const std::string_view separator = w.member_separator();
    // "(", four values of at most 3 digits, three separators, ")".
    serialize_grid(w, g, 14 + 3 * separator.size(), 2, [separator](char* at, const std::array<std::uint8_t, 4>& cell) {
        *at++ = '(';
        // With a separator of one byte the bound is 14 + 3 = 17, exactly the length of a cell of
        // four 255s: two parentheses, twelve digits and three separators.
        for (std::size_t m = 0; m < cell.size(); ++m) {
            if (m > 0) {
                // The separator may be longer than one byte, hence the copy by size and the factor
                // of 3 in the bound above.
                std::memcpy(at, separator.data(), separator.size());
                at += separator.size();
            }
            at = W::put_uint(at, cell[m]);
        }
        *at++ = ')';
        return at;
    });
}

void serialize_density_grid(W& w, const DensityGrid& g) {
    // Three bytes are enough, as the largest 8-bit value is 255.
    serialize_grid(w, g, 3, 1, [](char* at, std::uint8_t d) { return W::put_uint(at, d); });
}

void serialize_furniture(W& w, const Furniture& f) {
    w.open_record();
    w.field("start_gantry", [&](W& v) { v.boolean(f.start_gantry); });
    w.field("braking_boards", [&](W& v) { v.boolean(f.braking_boards); });
    w.field("corner_signs", [&](W& v) { v.boolean(f.corner_signs); });
    w.field("marshal_posts", [&](W& v) { v.boolean(f.marshal_posts); });
    w.field("pit_wall", [&](W& v) { v.boolean(f.pit_wall); });
    w.field("pit_signs", [&](W& v) { v.boolean(f.pit_signs); });
    w.close_record();
}

void serialize_bridge(W& w, const Bridge& b) {
    w.open_record();
    w.field("at", [&](W& v) { serialize_vec2(v, b.at); });
    w.field("over", [&](W& v) { serialize_vec2(v, b.over); });
    w.field("clearance_m", [&](W& v) { v.f32(b.clearance_m); });
    w.close_record();
}

void serialize_layout(W& w, const Layout& l) {
    w.open_record();
    w.field("name", [&](W& v) { v.text(l.name); });
    w.field("shortcuts", [&](W& v) { write_list(v, l.shortcuts, [](W& e, std::uint64_t i) { e.uint(i); }); });
    w.field("start_m", [&](W& v) { v.f32(l.start_m); });
    w.field("pits", [&](W& v) { v.uint(l.pits); });
    w.field("pit_lane", [&](W& v) { v.boolean(l.pit_lane); });
    w.close_record();
}

void serialize_packed_image(W& w, const PackedImage& img) {
    w.open_record();
    w.field("id", [&](W& v) { v.text(img.id); });
    w.field("name", [&](W& v) { v.text(img.name); });
    // An image without data is written as an empty text. Reading it back gives a pointer to an
    // empty string instead of a null one.
    w.field("data", [&](W& v) { v.text(img.data ? std::string_view(*img.data) : std::string_view()); });
    w.close_record();
}

void serialize_night(W& w, const Night& n) {
    w.open_record();
    w.field("every_m", [&](W& v) { v.f32(n.every_m); });
    w.close_record();
}

// Writes the fields in the order of kDocKeys. A new field needs an entry there, a line here and a
// case in read_doc.
void serialize_doc(W& w, const Doc& d) {
    w.open_record();
    w.field("meta", [&](W& v) { serialize_meta(v, d.meta); });
    w.field("roads", [&](W& v) { write_list(v, d.roads, serialize_road); });
    w.field("terrain", [&](W& v) { serialize_terrain_src(v, d.terrain); });
    w.field("pits", [&](W& v) { v.uint(d.pits); });
    w.field("props", [&](W& v) { write_list(v, d.props, serialize_prop); });
    w.field("trees", [&](W& v) { serialize_trees(v, d.trees); });
    w.field("sculpt", [&](W& v) { write_optional(v, d.sculpt, serialize_sculpt_grid); });
    w.field("ground", [&](W& v) {
        // A tuple rather than a list: read_doc demands exactly four entries here.
        v.open_tuple();
        for (const std::string& g : d.ground) v.member([&](W& m) { m.text(g); });
        v.close_tuple();
    });
    w.field("paint", [&](W& v) { write_optional(v, d.paint, serialize_paint_grid); });
    w.field("tree_density", [&](W& v) { write_optional(v, d.tree_density, serialize_density_grid); });
    w.field("furniture", [&](W& v) { serialize_furniture(v, d.furniture); });
    w.field("bridges", [&](W& v) { write_list(v, d.bridges, serialize_bridge); });
    w.field("layouts", [&](W& v) { write_list(v, d.layouts, serialize_layout); });
    w.field("images", [&](W& v) { write_list(v, d.images, serialize_packed_image); });
    w.field("auto_billboards", [&](W& v) { v.boolean(d.auto_billboards); });
    w.field("night", [&](W& v) { write_optional(v, d.night, serialize_night); });
    w.close_record();
}

// Room for the text, so that the layers do not make it grow again and again.
std::size_t estimated_text_bytes(const Doc& d) {
    // Only a hint for reserve, so a wrong guess costs time or memory but never changes the text.
    // Two roads of ten points each and nothing else give 4096 + 2 * 1024 + 20 * 512 = 16384 bytes.
    std::size_t bytes = 4096 + d.roads.size() * 1024 + d.props.size() * 512;
    for (const Road& r : d.roads) bytes += r.points.size() * 512;
    for (const PackedImage& img : d.images) bytes += 256 + (img.data ? img.data->size() : 0);
    // The grids are counted per node with room for the layout around each value; a sculpt grid of
    // 1000 by 1000 nodes reserves about 28 MB.
    if (d.sculpt) bytes += d.sculpt->data.size() * 28;
    if (d.paint) bytes += d.paint->data.size() * 30;
    if (d.tree_density) bytes += d.tree_density->data.size() * 18;
    return bytes;
}

// ---------------------------------------------------------------------------------------
// Reading: one function per record; the record starts with the defaults of doc.hpp, which
// are the values for missing keys. Required keys are bits of a mask in key order.

constexpr std::uint64_t bits(std::size_t n) { return (std::uint64_t{1} << n) - 1; }

// `expected` names the count for the error message; a literal, so that no text is built for
// the many vectors a file holds.
bool read_floats(R& r, std::string_view name, std::string_view expected, std::span<float* const> out) {
    // Takes pointers so that the values land directly in the members of the caller's struct, in
    // the order the pointers are listed.
    return r.read_tuple_record(name, out.size(), expected, [&](std::size_t i) { return r.read_f32(*out[i]); });
}

bool read_vec2(R& r, Vec2& v) { return read_floats(r, "Vec2", "a sequence of 2 f32 values", std::array{&v.x, &v.y}); }
bool read_vec3(R& r, Vec3& v) {
    return read_floats(r, "Vec3", "a sequence of 3 f32 values", std::array{&v.x, &v.y, &v.z});
}
bool read_quat(R& r, Quat& q) {
    return read_floats(r, "Quat", "a sequence of 4 f32 values", std::array{&q.x, &q.y, &q.z, &q.w});
}

template <class E>
bool read_unit_enum(R& r, std::string_view name, Keys variants, E& out) {
    // The position of the matched name becomes the enum value, so `variants` must be the list that
    // belongs to E. `out` is written only once a name has matched.
    return r.read_enum(name, variants, [&](std::size_t i) {
        out = static_cast<E>(i);
        return true;
    });
}

template <class T, class ReadOne>
bool read_list_of(R& r, std::vector<T>& out, ReadOne&& read_one) {
    return r.read_list([&] {
        // Each element is created first and then read in place, which starts it with its type's
        // defaults. out.back() is taken anew each time because growth can move the elements. After
        // a failure the last element may be half read; parse_doc_text then drops the whole
        // document.
        out.emplace_back();
        return read_one(r, out.back());
    });
}

template <class T, class ReadOne>
bool read_optional_of(R& r, std::optional<T>& out, ReadOne&& read_one) {
    return r.read_optional([&] {
        // Starts from a default T, so keys missing inside the value keep their defaults.
        out.emplace();
        return read_one(r, *out);
    });
}

bool read_string_list(R& r, std::vector<std::string>& out) {
    return read_list_of(r, out, [](R& rr, std::string& s) { return rr.read_string(s); });
}

bool read_meta(R& r, Meta& m) {
    m = Meta{};
    // Meta{} alone would not supply this default; it holds when the file has no version key.
    m.version = default_meta_version();
    // bits(4) is binary 1111, so name, author, country and city are required, while description,
    // tags and version may be missing.
    return r.read_record("Meta", kMetaKeys, bits(4), [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_string(m.name);
        case 1: return r.read_string(m.author);
        case 2: return r.read_string(m.country);
        case 3: return r.read_string(m.city);
        case 4: return r.read_string(m.description);
        case 5: return read_string_list(r, m.tags);
        // The last key is handled by `default` here and in the other readers. When a key is
        // appended, the old last key needs its own case first, or the new index would be read into
        // the wrong field.
        default: return r.read_string(m.version);
        }
    });
}

bool read_side(R& r, Side& s) {
    // A mask of 0 requires nothing: a missing key leaves the member as it was, which is the
    // default since the record is freshly made.
    return r.read_record("Side", kSideKeys, 0, [&](std::size_t i) {
        switch (i) {
        case 0: return read_unit_enum(r, "Verge", kVerges, s.verge);
        case 1: return r.read_f32(s.verge_m);
        case 2: return read_unit_enum(r, "Barrier", kBarriers, s.barrier);
        default: return r.read_f32(s.asphalt_m);
        }
    });
}

bool read_style(R& r, Style& s) {
    return r.read_record("Style", kStyleKeys, 0, [&](std::size_t i) {
        switch (i) {
        // Each side is a record of its own, so a file may give some keys of one side and leave the
        // rest at their defaults.
        case 0: return read_side(r, s.left);
        case 1: return read_side(r, s.right);
        case 2: return read_unit_enum(r, "KerbStyle", kKerbStyles, s.kerb);
        case 3: return r.read_bool(s.kerb_raised);
        default: return read_unit_enum(r, "KerbShape", kKerbShapes, s.kerb_shape);
        }
    });
}

bool read_runoff(R& r, Runoff& ro) {
    return r.read_record("Runoff", kRunoffKeys, 0, [&](std::size_t i) {
        switch (i) {
        case 0: return read_unit_enum(r, "Verge", kVerges, ro.surface);
        case 1: return r.read_f32(ro.scale);
        default: return r.read_f32(ro.asphalt_m);
        }
    });
}

bool read_road_paint(R& r, Paint& p) {
    return r.read_record("Paint", kPaintKeys, 0, [&](std::size_t i) {
        // Follows the order of kPaintKeys: 0 is edge_lines, 1 is start_line, and the remaining
        // index is grid_boxes.
        return r.read_bool(i == 0 ? p.edge_lines : i == 1 ? p.start_line : p.grid_boxes);
    });
}

bool read_profile(R& r, Profile& p) {
    // The defaults come from default_profile() rather than from the member initialisers, so they
    // have to be set before any key is read.
    p = default_profile();
    return r.read_record("Profile", kProfileKeys, 0, [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_bool(p.kerbs);
        case 1: return r.read_f32(p.verge_m);
        case 2: return r.read_bool(p.wall);
        case 3: return read_optional_of(r, p.style, read_style);
        case 4: return r.read_string(p.asphalt);
        case 5: return read_road_paint(r, p.paint);
        case 6: return read_optional_of(r, p.runoff, read_runoff);
        default: return r.read_bool(p.join_track);
        }
    });
}

bool read_ctrl_pt(R& r, CtrlPt& c) {
    // bits(3) is binary 111: position, width and banking are required, and a point without a style
    // key has no style of its own.
    return r.read_record("CtrlPt", kCtrlPtKeys, bits(3), [&](std::size_t i) {
        switch (i) {
        case 0: return read_vec3(r, c.pos);
        case 1: return r.read_f32(c.width);
        case 2: return r.read_f32(c.bank_deg);
        default: return read_optional_of(r, c.style, read_style);
        }
    });
}

bool read_road(R& r, Road& road) {
    // The profile key is optional, and read_profile runs only when it is there; without this line
    // a road lacking the key would get a plain Profile instead of the default one.
    road.profile = default_profile();
    return r.read_record("Road", kRoadKeys, bits(3), [&](std::size_t i) {
        switch (i) {
        case 0: return read_unit_enum(r, "RoadKind", kRoadKinds, road.kind);
        case 1: return r.read_bool(road.closed);
        case 2: return read_list_of(r, road.points, read_ctrl_pt);
        default: return read_profile(r, road.profile);
        }
    });
}

bool read_lat_lon(R& r, LatLon& ll) {
    return r.read_record("LatLon", kLatLonKeys, bits(2),
                         [&](std::size_t i) { return r.read_f64(i == 0 ? ll.lat : ll.lon); });
}

bool read_terrain_src(R& r, TerrainSrc& t) {
    return r.read_enum("TerrainSrc", kTerrainVariants, [&](std::size_t variant) {
        if (variant == 0) {
            t = TerrainFlat{};
            return true;
        }
        // Read into a local first, so t changes only when the whole body was good.
        TerrainReal real;
        if (!r.read_variant_body("Real", kRealKeys, bits(2), [&](std::size_t i) {
                return i == 0 ? read_lat_lon(r, real.center) : r.read_f32(real.size_m);
            })) {
            return false;
        }
        t = real;
        return true;
    });
}

bool read_prop(R& r, Prop& p) {
    // bits(5) covers everything up to `solid`; only the image may be missing.
    return r.read_record("Prop", kPropKeys, bits(5), [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_string(p.model);
        case 1: return read_vec3(r, p.pos);
        case 2: return read_quat(r, p.rot);
        case 3: return read_vec3(r, p.scale);
        case 4: return r.read_bool(p.solid);
        default: return read_optional_of(r, p.image, [](R& rr, std::string& s) { return rr.read_string(s); });
        }
    });
}

bool read_trees(R& r, Trees& t) {
    return r.read_record("Trees", kTreesKeys, 0, [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_f32(t.per_ha);
        case 1: return r.read_u64(t.seed);
        default:
            // Exactly three numbers, one for each entry of t.mix, with m as the index of both.
            return r.read_tuple(3, "an array of length 3", [&](std::size_t m) { return r.read_f32(t.mix[m]); });
        }
    });
}

// The node count cannot be known when `data` starts (nx and nz may follow it, or disagree
// with it), so the list grows as values arrive and nothing is reserved from nx * nz.
template <class T, class ReadNode>
bool read_optional_grid(R& r, Layer<T>& out, ReadNode&& read_node) {
    return r.read_optional([&] {
        Grid<T> g;
        // All five keys are required, but they may arrive in any order, so nothing here relies on
        // nx or nz while reading the nodes.
        if (!r.read_record("Grid", kGridKeys, bits(5), [&](std::size_t i) {
                switch (i) {
                case 0: return read_vec2(r, g.origin);
                case 1: return r.read_f32(g.spacing);
                case 2: return r.read_u64(g.nx);
                case 3: return r.read_u64(g.nz);
                default:
                    return r.read_list([&] {
                        // Appends the node before reading it, as read_list_of does, but hands only
                        // the node to the callback.
                        g.data.emplace_back();
                        return read_node(g.data.back());
                    });
                }
            })) {
            return false;
        }
        // The layer is made only from a grid read to its end, and moving it avoids copying the
        // nodes. Whether nx and nz fit the data is still open at this point; check_doc_layers
        // decides that.
        out = make_layer(std::move(g));
        return true;
    });
}

bool read_furniture(R& r, Furniture& f) {
    // Must list the members in the order of kFurnitureKeys and have as many entries, because the
    // key's index goes straight into this array.
    bool* switches[] = {&f.start_gantry, &f.braking_boards, &f.corner_signs,
                        &f.marshal_posts, &f.pit_wall, &f.pit_signs};
    return r.read_record("Furniture", kFurnitureKeys, 0, [&](std::size_t i) { return r.read_bool(*switches[i]); });
}

bool read_bridge(R& r, Bridge& b) {
    // Both positions are required; a bridge without clearance_m keeps the default clearance.
    return r.read_record("Bridge", kBridgeKeys, bits(2), [&](std::size_t i) {
        switch (i) {
        case 0: return read_vec2(r, b.at);
        case 1: return read_vec2(r, b.over);
        default: return r.read_f32(b.clearance_m);
        }
    });
}

bool read_layout(R& r, Layout& l) {
    return r.read_record("Layout", kLayoutKeys, 0, [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_string(l.name);
        case 1: return read_list_of(r, l.shortcuts, [](R& rr, std::uint64_t& s) { return rr.read_u64(s); });
        case 2: return r.read_f32(l.start_m);
        case 3: return r.read_u32(l.pits);
        default: return r.read_bool(l.pit_lane);
        }
    });
}

bool read_packed_image(R& r, PackedImage& img) {
    return r.read_record("PackedImage", kImageKeys, bits(3), [&](std::size_t i) {
        if (i == 0) return r.read_string(img.id);
        if (i == 1) return r.read_string(img.name);
        // Read as an ordinary string and then moved into shared, constant storage, so the image
        // bytes are not copied a second time. If reading fails, img.data stays untouched.
        std::string data;
        if (!r.read_string(data)) return false;
        img.data = std::make_shared<const std::string>(std::move(data));
        return true;
    });
}

bool read_night(R& r, Night& n) {
    // There is a single key, so its index does not matter.
    return r.read_record("Night", kNightKeys, 0, [&](std::size_t) { return r.read_f32(n.every_m); });
}

// Room for the whole of a big file, read at once. A fresh buffer of a hundred megabytes
// has its pages faulted in one at a time as the read fills them, which costs several times
// the parse of the text; mapped on its own with huge pages asked for, far fewer faults fill
// it. Small files, and systems that refuse the mapping, use an ordinary string.
class WholeFileRoom {
public:
    WholeFileRoom() = default;
    // A copy would unmap the same memory a second time, so copying is ruled out.
    WholeFileRoom(const WholeFileRoom&) = delete;
    WholeFileRoom& operator=(const WholeFileRoom&) = delete;
    ~WholeFileRoom() {
        // Releases the mapping by its original start and length; data_ may lie further in and is
        // not what munmap has to be given.
        if (map_ != nullptr) ::munmap(map_, mapped_);
    }

    // False (and no room) for a file too small to gain from it, or a refused mapping.
    bool map(std::size_t size) {
        constexpr std::size_t kHuge = std::size_t{2} << 20;
        // Below 16 MiB, which includes an empty file, the caller falls back to its string.
        if (size < 8 * kHuge) return false;
        // One huge page more, so the room can start on a huge-page boundary.
        const std::size_t length = (size + kHuge - 1) / kHuge * kHuge + kHuge;
        // The kernel promises only ordinary page alignment for the address, hence the spare huge
        // page in the length. A size of 20 MiB and one byte rounds up to 22 MiB and maps 24 MiB.
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return false;
        // Set only after success, so a refused mapping leaves nothing to release. Call map once
        // per object: a second success would overwrite the first address and it could no longer be
        // unmapped.
        map_ = map;
        mapped_ = length;
        const auto at = reinterpret_cast<std::uintptr_t>(map);
        // Moves up to the next multiple of 2 MiB. An address 4096 bytes past a boundary skips
        // 2097152 - 4096 = 2093056 bytes, and the outer remainder turns a full step into 0 for an
        // address already aligned. The skip is always less than the spare huge page, so the
        // rounded size still fits.
        data_ = static_cast<char*>(map) + ((kHuge - at % kHuge) % kHuge);
        size_ = size;
#ifdef MADV_HUGEPAGE
        // Advice only: without huge pages the room works the same, only slower to fill.
        ::madvise(data_, (size + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);
#endif
        return true;
    }
    char* data() const { return data_; }
    // Zero until map has succeeded, which is how load_doc_file tells whether there is a room at
    // all.
    std::size_t size() const { return size_; }

private:
    void* map_ = nullptr;
    std::size_t mapped_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

Result<std::string> write_doc_text(const Doc& doc) {
    NotationWriter w;
    // Reserved before the first write, or the growth it is meant to avoid would already have
    // begun.
    w.reserve(estimated_text_bytes(doc));
    serialize_doc(w, doc);
    // finish is called on an rvalue, so the writer is used up here and must not be touched
    // afterwards.
    return std::move(w).finish();
}

Status write_doc_text_to(const Doc& doc, const std::function<Status(std::string_view)>& sink, std::size_t piece_bytes) {
    NotationWriter w;
    // Has to be set before serialising, so that the text is handed on in pieces instead of piling
    // up in the writer.
    w.spill_to(sink, piece_bytes);
    serialize_doc(w, doc);
    // serialize_doc returns nothing, so this result is where an error becomes known. The returned
    // string itself is not used.
    Result<std::string> rest = std::move(w).finish();
    if (!rest) return std::move(rest).take_error();
    return Ok{};
}

bool read_doc(NotationReader& r, Doc& d) {
    // Starts over from the defaults, so nothing of an earlier document in d survives. The two
    // lines below add defaults that come from functions.
    d = Doc{};
    d.meta.version = default_meta_version();
    d.ground = default_ground_materials();
    // bits(2) requires only meta and roads; every other key may be missing and then leaves its
    // default.
    return r.read_record("Doc", kDocKeys, bits(2), [&](std::size_t i) {
        switch (i) {
        case 0: return read_meta(r, d.meta);
        case 1: return read_list_of(r, d.roads, read_road);
        case 2: return read_terrain_src(r, d.terrain);
        case 3: return r.read_u32(d.pits);
        case 4: return read_list_of(r, d.props, read_prop);
        case 5: return read_trees(r, d.trees);
        // The three grid layers share one reader and differ only in how a node is read: a float
        // here, four bytes for paint, one byte for tree density.
        case 6: return read_optional_grid(r, d.sculpt, [&](float& h) { return r.read_f32(h); });
        case 7:
            return r.read_tuple(4, "an array of length 4", [&](std::size_t m) { return r.read_string(d.ground[m]); });
        case 8:
            return read_optional_grid(r, d.paint, [&](std::array<std::uint8_t, 4>& cell) {
                return r.read_tuple(4, "an array of length 4", [&](std::size_t m) { return r.read_u8(cell[m]); });
            });
        case 9: return read_optional_grid(r, d.tree_density, [&](std::uint8_t& v) { return r.read_u8(v); });
        case 10: return read_furniture(r, d.furniture);
        case 11: return read_list_of(r, d.bridges, read_bridge);
        case 12: return read_list_of(r, d.layouts, read_layout);
        case 13: return read_list_of(r, d.images, read_packed_image);
        case 14: return r.read_bool(d.auto_billboards);
        default: return read_optional_of(r, d.night, read_night);
        }
    });
}

Result<Doc> parse_doc_text(std::string_view text) {
    NotationReader r(text);
    Doc doc;
    // Stops at the first step that fails, leaving its reason in the reader for the line below.
    // expect_end turns text after the document into an error.
    if (r.read_header() && read_doc(r, doc) && r.expect_end()) return doc;
    return Error{r.error().text()};
}

Error damaged_layer_error(std::string_view layer) { return fail("the {} data in this file is damaged", layer); }

Status check_doc_layers(const Doc& doc) {
    // A layer that is absent is not damaged. The null test also has to come first, because
    // grid_well_formed gets the dereferenced grid.
    const auto damaged = [](const auto& layer) { return layer && !grid_well_formed(*layer); };
    if (damaged(doc.sculpt)) return damaged_layer_error("sculpt");
    if (damaged(doc.paint)) return damaged_layer_error("ground paint");
    if (damaged(doc.tree_density)) return damaged_layer_error("tree density");
    return Ok{};
}

Result<Doc> load_doc_bytes(std::string_view bytes) {
    // Checked over the whole input before parsing, so the parser and the strings it stores only
    // see valid UTF-8.
    if (!is_valid_utf8(bytes)) return Error{"stream did not contain valid UTF-8"};
    Result<Doc> doc = parse_doc_text(bytes);
    if (!doc) return doc;
    // The parser accepts a grid whose node count disagrees with nx and nz. Such a document is
    // turned away here, before other code can index into it.
    Status layers = check_doc_layers(*doc);
    if (!layers) return std::move(layers).take_error();
    return doc;
}

std::filesystem::path doc_temp_path(const std::filesystem::path& target) {
    std::filesystem::path temp = target;
    // Replaces only the last extension and adds the dot itself: lap.v2.korvath becomes
    // lap.v2.korvath.tmp. The result stays in the target's folder, so the later rename does not
    // have to cross file systems.
    temp.replace_extension("korvath.tmp");
    return temp;
}

Status save_doc_file(const std::filesystem::path& target, const Doc& doc) {
    // The rename only needs a writable folder; a file the user write-protected stays so.
    struct stat st {};
    // A target that does not exist yet fails stat and skips the check. A file without any write
    // bit counts as protected even for root, whom faccessat would let through; AT_EACCESS asks for
    // the effective user, and only EACCES counts as a refusal.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
         (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES))) {
        return errno_message(EACCES);
    }
    const std::filesystem::path temp = doc_temp_path(target);
    // The text goes into the temporary file, and the target keeps its old contents until the
    // rename at the end.
    Result<FreshFile> file = FreshFile::create(temp, target);
    if (!file) return std::move(file).take_error();
    // The text goes to the file as it is made: a big project's text, held whole, would be
    // a fresh buffer as large as the file, every page of it faulted in on each save.
    const Status written = write_doc_text_to(doc, [&](std::string_view piece) {
        // write_runs takes a list of byte runs, so the piece is wrapped as a list of one. The run
        // only refers to the piece and is used before the callback returns.
        const std::span<const std::uint8_t> run(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        return file->write_runs(std::span(&run, 1));
    });
    if (!written) return written;  // the unfinished file removes itself
    // On the disk before the rename makes it the project: a crash leaves the old file or
    // the new one, never a truncated one.
    if (Status s = file->finish(); !s) return s;
    return rename_into_place(temp, target);
}

Result<Doc> load_doc_file(const std::filesystem::path& path) {
    // Non-blocking, so that a named pipe picked by mistake cannot hold the load forever
    // (it reads as empty); regular files read as they always do.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_message(errno);
    const auto too_large = [] {
        // The shift by 30 turns bytes into GiB for the message.
        return fail("the file is larger than {} GiB, too large for a project file", kMaxProjectFileBytes >> 30);
    };
    std::string bytes;
    WholeFileRoom room;
    struct stat st {};
    // Only a regular file has a size worth trusting in advance. For a pipe the room stays empty
    // and `bytes` grows as data arrives.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // Refused before any memory is asked for; the descriptor has to be closed by hand on each
        // early return.
        if (static_cast<std::uint64_t>(st.st_size) > kMaxProjectFileBytes) {
            ::close(fd);
            return too_large();
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        // Either the room or the string gets the space, never both.
        if (!room.map(size)) bytes.reserve(size);
    }
    std::size_t in_room = 0;
    char buf[1 << 16];
    int err = 0;
    for (;;) {
        // Straight into the room while it lasts; a file that grew past it goes on in `bytes`.
        const bool direct = in_room < room.size();
        char* const into = direct ? room.data() + in_room : buf;
        // Asks for no more than the room has left, so a read cannot run past its end. Without a
        // room its size is 0, and all reads go through buf.
        const std::size_t want = direct ? room.size() - in_room : sizeof buf;
        const ssize_t n = ::read(fd, into, want);
        if (n < 0) {
            // A signal arrived before any data was read; trying again loses nothing.
            if (errno == EINTR) continue;
            // Saved at once, because the close after the loop may change errno.
            err = errno;
            break;
        }
        if (n == 0) break;
        if (direct) {
            // A short read is normal; the next one continues from here.
            in_room += static_cast<std::size_t>(n);
            continue;
        }
        // Reached with a full room only when the file still had more to give. What the room holds
        // is copied over first, so the text stays in one piece; once `bytes` has content this does
        // not happen again. A file that just fills the room ends at the zero read above and is
        // never copied.
        if (room.size() > 0 && bytes.empty()) bytes.assign(room.data(), in_room);
        // Files that grow while read, and pipes, have no size to check first.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxProjectFileBytes) {
            ::close(fd);
            return too_large();
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return errno_message(err);
    // An empty `bytes` means the whole file lies in the room. Only the part that was filled is
    // passed on, as the file may have shrunk since fstat, and the room outlives the call that
    // parses it.
    if (room.size() > 0 && bytes.empty()) return load_doc_bytes(std::string_view(room.data(), in_room));
    return load_doc_bytes(bytes);
}

}  // namespace korvath
