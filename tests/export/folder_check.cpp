/*
 * Reads an exported track folder back from disk and compares it with what the document should have
 * led to, giving a text for the faults it finds. The expected laps, folder names and heights come
 * from the library's own functions, so the check is about the files agreeing with them.
 * check_exported_track first compares the set of files and stops there on a fault, then reads the
 * kn5 files once, walks through the layouts, and ends with the extension configuration, which
 * needs the materials gathered on the way. check_zip_against_folder compares an archive with the
 * folder byte for byte.
 */
#include "export/folder_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "export/ai_reader.hpp"
#include "export/extras.hpp"
#include "export/job.hpp"
#include "export/kn5_reader.hpp"
#include "export/track.hpp"
#include "export/zip_reader.hpp"
#include "file_bytes.hpp"
#include "image_codec.hpp"
#include "lap.hpp"
#include "resolve.hpp"
#include "road.hpp"
#include "terrain.hpp"

namespace korvath::test {
namespace {

namespace fs = std::filesystem;

// Paths are relative to `folder` and use forward slashes on every platform, so they can be
// compared with names written in the code. Directories are left out. With the error_code form a
// folder that cannot be opened gives an empty set instead of an exception.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (!e.is_directory()) out.insert(e.path().lexically_relative(folder).generic_string());
    }
    return out;
}

bool finite(Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool unit(Vec3 v, float tol = 1e-3f) { return finite(v) && std::fabs(glm::length(v) - 1.0f) <= tol; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
std::string v3(Vec3 v) { return fmt::format("({}, {}, {})", v.x, v.y, v.z); }

// The lines of a generated INI text, which must end every line with CR LF; a bare LF or a
// last line without its end is a fault.
std::vector<std::string> crlf_lines(const std::string& text, const std::string& file, std::vector<std::string>& faults) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) {
            faults.push_back(file + ": last line has no line end");
            lines.push_back(text.substr(at));
            break;
        }
        // lf == at is an empty line without CR; testing it first keeps text[lf - 1] from reading
        // the line before, or in front of the text. The line number counts from 1.
        if (lf == at || text[lf - 1] != '\r') faults.push_back(fmt::format("{}: line {} ends in a bare LF", file, lines.size() + 1));
        lines.push_back(text.substr(at, lf - at - (lf > at && text[lf - 1] == '\r' ? 1 : 0)));
        at = lf + 1;
    }
    return lines;
}

// Sections of an INI text in order: name and (key, value) pairs; `sep` splits a pair.
struct IniSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> pairs;
    // Points into `pairs`, or is null when the key is absent; number() and triple() accept that
    // null, so lookups can be passed straight to them. Of a repeated key the first one counts.
    const std::string* get(std::string_view key) const {
        for (const auto& [k, v] : pairs) {
            if (k == key) return &v;
        }
        return nullptr;
    }
};
std::vector<IniSection> parse_ini(const std::vector<std::string>& lines, std::string_view sep, const std::string& file,
                                  std::vector<std::string>& faults) {
    std::vector<IniSection> out;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            out.push_back({line.substr(1, line.size() - 2), {}});
            continue;
        }
        // Splits at the first `sep`, so a value may contain it again. A pair before the first
        // heading is a fault too, since out.back() needs a section.
        const std::size_t at = line.find(sep);
        if (at == std::string::npos || out.empty()) {
            faults.push_back(fmt::format("{}: line '{}' is no key and value", file, line));
            continue;
        }
        out.back().pairs.emplace_back(line.substr(0, at), line.substr(at + sep.size()));
    }
    return out;
}

// The whole text has to be one finite number: strtof must stop at the very end, so "12x" is
// refused, and a value too large for a float comes back infinite and is refused as well. Null and
// empty give no number.
std::optional<float> number(const std::string* text) {
    if (text == nullptr || text->empty()) return std::nullopt;
    char* end = nullptr;
    const float v = std::strtof(text->c_str(), &end);
    if (end != text->c_str() + text->size() || !std::isfinite(v)) return std::nullopt;
    return v;
}
// "x ,y ,z" (cameras) or "x, y, z" (extension configuration).
std::optional<Vec3> triple(const std::string* text, std::string_view sep) {
    if (text == nullptr) return std::nullopt;
    // With no first separator b takes over npos from a, and one test covers both. The third part
    // is the whole rest, so a fourth number makes number() refuse it: "1, 2, 3, 4" leaves "3, 4".
    const std::size_t a = text->find(sep), b = a == std::string::npos ? a : text->find(sep, a + sep.size());
    if (b == std::string::npos) return std::nullopt;
    const std::string xs = text->substr(0, a), ys = text->substr(a + sep.size(), b - a - sep.size()),
                      zs = text->substr(b + sep.size());
    const auto x = number(&xs), y = number(&ys), z = number(&zs);
    if (!x || !y || !z) return std::nullopt;
    return Vec3{*x, *y, *z};
}

// A DDS file as the export writes it: its header fields and the length of its levels.
void check_dds(const std::vector<std::uint8_t>& b, const std::string& where, std::vector<std::string>& faults) {
    // memcpy reads a field at a byte offset without asking for alignment; the value comes out
    // right on a little-endian machine, the byte order DDS uses.
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    // The size test comes first and short-circuits, so the fields below are read inside the
    // buffer. 128 is the 4-byte magic plus a header of 124 bytes, and 32 is the size the pixel
    // format block states for itself.
    if (b.size() < 128 || std::memcmp(b.data(), "DDS ", 4) != 0 || u32(4) != 124 || u32(76) != 32) {
        faults.push_back(where + ": no DDS header");
        return;
    }
    const std::uint32_t h = u32(12), w = u32(16), levels = u32(28);
    const bool bc1 = std::memcmp(b.data() + 84, "DXT1", 4) == 0, bc3 = std::memcmp(b.data() + 84, "DXT5", 4) == 0;
    if (!bc1 && !bc3) faults.push_back(where + ": neither DXT1 nor DXT5");
    if (w == 0 || h == 0 || w % 4 || h % 4 || w > 2048 || h > 2048)
        faults.push_back(fmt::format("{}: {} x {} pixels", where, w, h));
    std::uint32_t expect_levels = 1;
    // A full chain goes down to 1 x 1, set by the longer side: 1024 x 512 takes 10 halvings, so 11
    // levels.
    for (std::uint32_t m = std::max(w, h); m > 1; m /= 2) ++expect_levels;
    if (levels != expect_levels) faults.push_back(fmt::format("{}: {} levels for {} x {}", where, levels, w, h));
    std::uint64_t bytes = 0;
    std::uint32_t lw = w, lh = h;
    // Sums the levels in blocks of 8 bytes for DXT1 and 16 otherwise, with sides rounded up to
    // whole blocks. An 8 x 8 DXT1 image has 32 + 8 + 8 + 8 = 56 bytes and a file of 184. The limit
    // of 32 keeps a damaged level count from running on for long.
    for (std::uint32_t l = 0; l < levels && l < 32; ++l) {
        bytes += std::uint64_t{(lw + 3) / 4} * ((lh + 3) / 4) * (bc1 ? 8 : 16);
        lw = std::max(1u, lw / 2);
        lh = std::max(1u, lh / 2);
    }
    if (b.size() != 128 + bytes) faults.push_back(fmt::format("{}: {} bytes, the levels need {}", where, b.size(), 128 + bytes));
    if (u32(20) != std::uint64_t{(w + 3) / 4} * ((h + 3) / 4) * (bc1 ? 8 : 16)) faults.push_back(where + ": linear size");
}

// PNG colour type from the header: 6 RGBA, 2 RGB; and the decoded pixels.
struct Png {
    int colour_type = -1;
    Rgba8Image image;
};
// The colour type is taken from the raw header because the decoded image is RGBA whatever the file
// held. 33 bytes are the 8-byte signature and the 25-byte IHDR chunk, in which byte 24 is the bit
// depth and byte 25 the colour type; the rest is left to decode_image.
std::optional<Png> read_png(const fs::path& p, const std::string& name, std::vector<std::string>& faults) {
    const std::vector<std::uint8_t> b = read_bytes(p);
    if (b.size() < 33 || b[24] != 8) {
        faults.push_back(name + ": not an 8-bit PNG");
        return std::nullopt;
    }
    Result<Rgba8Image> image = decode_image(b);
    if (!image) {
        faults.push_back(name + ": " + image.error());
        return std::nullopt;
    }
    return Png{b[25], std::move(image).value()};
}

// The surface keys the game's default surfaces know, as mesh-name prefixes after the digit.
constexpr std::string_view kSurfaceKeys[] = {"ROAD", "KERB", "GRASS", "SAND", "WALL"};

// `name` is the path below the track folder and ends in .kn5, which check_kn5 relies on when it
// cuts off the last four characters.
struct Kn5File {
    std::string name;
    ReadKn5 kn5;
};

// One kn5 file on its own: header, textures, materials, nodes, numbers.
void check_kn5(const Kn5File& file, std::vector<std::string>& faults) {
    // Names are gathered before they are used: textures first, so that samplers can be checked
    // against them, then materials, then the nodes that point at materials. Faults are collected
    // without stopping, except where the root node is needed and there is none.
    const ReadKn5& k = file.kn5;
    const std::string& f = file.name;
    if (k.magic != "sc6969" || k.version != 6 || k.extra != 0) faults.push_back(f + ": header");
    std::set<std::string> textures, used_textures, materials;
    for (const ReadKn5Texture& t : k.textures) {
        if (!textures.insert(t.name).second) faults.push_back(f + ": texture " + t.name + " twice");
        if (t.active != 1 || t.name.size() < 5 || t.name.substr(t.name.size() - 4) != ".dds")
            faults.push_back(f + ": texture name or flag " + t.name);
        check_dds(t.bytes, f + " texture " + t.name, faults);
    }
    for (const ReadKn5Material& m : k.materials) {
        const std::string where = f + " material " + m.name;
        if (!materials.insert(m.name).second) faults.push_back(where + " twice");
        if (m.name.empty() || m.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
            faults.push_back(where + ": not a file-safe name");
        // For each shader the samplers it takes, in slot order; the names found are compared as a
        // whole list, so order and number count too.
        static const std::map<std::string, std::vector<std::string>> kSamplers{
            {"ksPerPixel", {"txDiffuse"}},
            {"ksPerPixelAT", {"txDiffuse"}},
            {"ksPerPixelNM", {"txDiffuse", "txNormal"}},
            {"ksMultilayer", {"txDiffuse", "txMask", "txDetailR", "txDetailG", "txDetailB", "txDetailA"}}};
        const auto shader = kSamplers.find(m.shader);
        if (shader == kSamplers.end()) {
            // Nothing more can be said about the samplers of a shader that is not in the table.
            // Its textures are not marked as used either, so they may be reported a second time
            // below.
            faults.push_back(where + ": shader " + m.shader);
            continue;
        }
        if ((m.alpha_tested != 0) != (m.shader == "ksPerPixelAT") || m.blend_mode != 0 || m.depth_mode != 0)
            faults.push_back(where + ": flags");
        std::vector<std::string> names;
        for (std::size_t i = 0; i < m.samplers.size(); ++i) {
            const ReadKn5Sampler& s = m.samplers[i];
            names.push_back(s.name);
            if (s.slot != i) faults.push_back(fmt::format("{}: sampler {} in slot {}", where, s.name, s.slot));
            if (!textures.contains(s.texture)) faults.push_back(where + ": samples " + s.texture + ", not in the file");
            used_textures.insert(s.texture);
        }
        if (names != shader->second) faults.push_back(where + ": samplers of " + m.shader);
        // The textures whose alpha the shader reads are compressed with it.
        for (const ReadKn5Sampler& s : m.samplers) {
            const bool alpha = (m.shader == "ksPerPixelAT" && s.name == "txDiffuse") || s.name == "txMask";
            const auto tex = std::find_if(k.textures.begin(), k.textures.end(),
                                          [&](const ReadKn5Texture& x) { return x.name == s.texture; });
            // Offsets 84 to 87 hold the format code, hence at least 88 bytes; a shorter file was
            // already reported by check_dds.
            if (alpha && tex != k.textures.end() && tex->bytes.size() >= 88 && std::memcmp(tex->bytes.data() + 84, "DXT5", 4) != 0)
                faults.push_back(where + ": " + s.name + " " + s.texture + " has no alpha");
        }
        for (const ReadKn5Property& p : m.properties) {
            if (!std::isfinite(p.value) || !p.vectors_zero) faults.push_back(where + ": property " + p.name);
        }
    }
    for (const std::string& t : textures) {
        if (!used_textures.contains(t)) faults.push_back(f + ": texture " + t + " is sampled by no material");
    }

    if (k.nodes.empty()) {
        faults.push_back(f + ": no root node");
        return;
    }
    const ReadKn5Node& root = k.nodes[0];
    const std::string stem = f.substr(0, f.size() - 4);
    // The tree is flat: the root has the other nodes as its direct children, and those have none
    // of their own. With 1 root and 20 others `children` must be 20.
    if (root.node_class != 1 || root.name != "FBX: " + stem + ".fbx" || root.children != k.nodes.size() - 1 ||
        root.active != 1)
        faults.push_back(f + ": root node " + root.name);
    // Elements 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix, so this asks for the
    // identity.
    for (int i = 0; i < 16; ++i) {
        if (root.transform[static_cast<std::size_t>(i)] != (i % 5 == 0 ? 1.0f : 0.0f)) faults.push_back(f + ": root transform");
    }
    std::set<std::string> node_names;
    std::vector<bool> material_used(k.materials.size(), false);
    bool meshes_begun = false;
    for (std::size_t i = 1; i < k.nodes.size(); ++i) {
        const ReadKn5Node& n = k.nodes[i];
        const std::string where = f + " node " + n.name;
        if (!node_names.insert(n.name).second) faults.push_back(where + " twice");
        if (n.children != 0 || n.active != 1) faults.push_back(where + ": children or active");
        // Class 1 nodes are bare transforms here and come before the meshes; once a mesh was seen,
        // another one of them is a fault.
        if (n.node_class == 1) {
            if (meshes_begun) faults.push_back(where + ": a dummy after the meshes");
            for (float v : n.transform) {
                if (!std::isfinite(v)) faults.push_back(where + ": transform not finite");
            }
            continue;
        }
        meshes_begun = true;
        // An empty name also takes this branch and fails, as it has none of the prefixes. The cast
        // is needed because isdigit is undefined for negative char values.
        if (n.name.empty() || std::isdigit(static_cast<unsigned char>(n.name[0]))) {
            // A digit starts a physics surface: "1{KEY}_".
            bool known = false;
            for (std::string_view key : kSurfaceKeys) known |= starts_with(n.name, fmt::format("1{}_", key));
            if (!known) faults.push_back(where + ": a surface the game does not know");
        }
        if (n.material >= k.materials.size()) {
            faults.push_back(where + ": material past the end");
        } else {
            material_used[n.material] = true;
        }
        if (n.vertices.empty() || n.vertices.size() > 65535 || n.indices.empty() || n.indices.size() % 3)
            faults.push_back(fmt::format("{}: {} vertices, {} indices", where, n.vertices.size(), n.indices.size()));
        for (std::uint16_t ix : n.indices) {
            if (ix >= n.vertices.size()) {
                faults.push_back(where + ": index past the vertices");
                break;
            }
        }
        // Shadow and render flags must equal `visible`, and a mesh may be invisible solely as a
        // 1WALL_ collider, tested next.
        if (n.casts_shadows != n.visible || n.renderable != n.visible || n.transparent != 0 || n.layer != 0)
            faults.push_back(where + ": flags");
        if (n.visible == 0 && !starts_with(n.name, "1WALL_")) faults.push_back(where + ": invisible but no collider");
        if (!std::isfinite(n.lod_in) || !std::isfinite(n.lod_out) || n.lod_in < 0.0f || n.lod_out < n.lod_in)
            faults.push_back(fmt::format("{}: LOD {} .. {}", where, n.lod_in, n.lod_out));
        // Counted over the mesh and reported as one fault per kind, so a broken mesh does not fill
        // the list with its vertices.
        std::size_t bad_numbers = 0, bad_normals = 0, outside = 0;
        for (const Vertex& v : n.vertices) {
            if (!finite(v.pos) || !finite(v.normal) || !std::isfinite(v.uv.x) || !std::isfinite(v.uv.y) ||
                !finite(v.tangent))
                ++bad_numbers;
            if (!unit(v.normal, 2e-2f)) ++bad_normals;
            // The slack is a share of the radius plus 1 mm: 2 mm at a radius of 100 m. A NaN
            // position compares false here and is caught by bad_numbers instead.
            if (glm::length(v.pos - n.sphere_centre) > n.sphere_radius * (1.0f + 1e-5f) + 1e-3f) ++outside;
        }
        if (bad_numbers) faults.push_back(fmt::format("{}: {} vertices with numbers that are not finite", where, bad_numbers));
        if (bad_normals) faults.push_back(fmt::format("{}: {} normals not of unit length", where, bad_normals));
        if (outside || !finite(n.sphere_centre) || !std::isfinite(n.sphere_radius))
            faults.push_back(fmt::format("{}: {} vertices outside the bounding sphere", where, outside));
    }
    for (std::size_t m = 0; m < material_used.size(); ++m) {
        if (!material_used[m]) faults.push_back(f + ": material " + k.materials[m].name + " is used by no mesh");
    }
}

// The height of the highest triangle of `meshes` under (x, z) within [lo, hi], or none.
std::optional<float> surface_under(const std::vector<const ReadKn5Node*>& meshes, Vec3 p, float lo, float hi) {
    // Projects the triangles onto the ground plane and finds those that hold (x, z). The cheap
    // bounding-box test comes first, then the exact one. Heights outside lo to hi are ignored,
    // which lets a caller leave out a bridge overhead or a road far below.
    std::optional<float> best;
    for (const ReadKn5Node* n : meshes) {
        for (std::size_t t = 0; t + 2 < n->indices.size(); t += 3) {
            const Vec3 a = n->vertices[n->indices[t]].pos, b = n->vertices[n->indices[t + 1]].pos,
                       c = n->vertices[n->indices[t + 2]].pos;
            if (p.x < std::min({a.x, b.x, c.x}) || p.x > std::max({a.x, b.x, c.x}) || p.z < std::min({a.z, b.z, c.z}) ||
                p.z > std::max({a.z, b.z, c.z}))
                continue;
            // Twice the signed area of the projected triangle. Near zero it is seen edge-on, like
            // a vertical wall, and has no single height at a point. The sign cancels in u and v,
            // so the winding does not matter.
            const float d = (b.x - a.x) * (c.z - a.z) - (c.x - a.x) * (b.z - a.z);
            if (std::fabs(d) < 1e-9f) continue;
            // u and v weigh b and c against a. For a (0, 0), b (4, 0), c (0, 4) in (x, z) and p
            // (1, 1), d is 16 and u = v = 4 / 16 = 0.25, so the height is half of a's plus a
            // quarter each of b's and c's.
            const float u = ((p.x - a.x) * (c.z - a.z) - (c.x - a.x) * (p.z - a.z)) / d;
            const float v = ((b.x - a.x) * (p.z - a.z) - (p.x - a.x) * (b.z - a.z)) / d;
            // The small allowance keeps a point on an edge shared by two triangles from falling
            // between them.
            if (u < -1e-4f || v < -1e-4f || u + v > 1.0f + 1e-4f) continue;
            const float h = a.y + u * (b.y - a.y) + v * (c.y - a.y);
            if (h >= lo && h <= hi && (!best || h > *best)) best = h;
        }
    }
    return best;
}

// The index of the lap sample nearest to `p` in the ground plane.
std::size_t nearest_sample(const std::vector<RoadSample>& samples, Vec3 p) {
    // Compares squared distances, which order the same as distances. Strict < keeps the first of
    // equals, so at the joint of a closed lap index 0 wins over the closing copy. An empty list
    // gives 0 as well, so callers must have checked that there are samples. Heights play no part.
    std::size_t best = 0;
    float best_d = INFINITY;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const float dx = samples[i].pos.x - p.x, dz = samples[i].pos.z - p.z, d = dx * dx + dz * dz;
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return best;
}
float ground_distance(Vec3 a, Vec3 b) { return std::hypot(a.x - b.x, a.z - b.z); }

// What one layout should look like on disk, worked out before its files are read. `data` and `ui`
// end in a slash or are empty, so a path is plain concatenation. An empty `pit` stands for a
// layout without a pit road to use.
struct LayoutExpect {
    Layout layout;
    Lap lap;
    std::string folder;             // with several layouts
    std::string data, ui;           // "" or "F/", "ui/" or "ui/F/"
    std::string kn5;                // the layout's kn5 file
    std::vector<RoadSample> pit;    // the pit road's samples when the layout uses it
};

}  // namespace

// Returns early in two places: when a lap cannot be built, as nothing could then be expected, and
// after the file comparison if there is any fault so far, because the later steps open files by
// name. `unsculpted` is the terrain before the document's sculpting.
std::vector<std::string> check_exported_track(const fs::path& track, const Doc& doc, const HeightGrid& unsculpted) {
    std::vector<std::string> faults;
    const Doc resolved = resolve_doc(doc);
    const std::vector<std::vector<RoadSample>> samples = sample_all_roads_1m(resolved.roads);
    const bool several = resolved.layouts.size() >= 2;
    // A document without layouts still counts as one, which layout_by_index gives for index 0.
    const std::size_t count = std::max<std::size_t>(1, resolved.layouts.size());
    const std::string t = track.filename().string();
    if (t != track_folder_name(resolved.meta.name)) faults.push_back("track folder " + t);
    if (test::read_text(track / kExportMarker) != export_marker_text(resolved.meta.name)) {
        faults.push_back("the marker does not name the track");
    }

    // Sculpting comes first and fitting to the roads second, so that the roads shape the final
    // ground; the camera heights are measured against this result. Heights of another count than
    // the grid's are not taken over, and the sculpted ground stays.
    HeightGrid terrain = apply_sculpt_to_terrain(unsculpted, resolved.sculpt.get());
    if (std::vector<float> h = conform_terrain_to_roads(terrain, resolved.roads); h.size() == terrain.data.size())
        terrain.data = std::move(h);

    // The first pit road with two points or more is the one used; further ones are ignored.
    const Road* pit_road = nullptr;
    for (const Road& r : resolved.roads) {
        if (r.kind == RoadKind::Pit && r.points.size() >= 2) {
            pit_road = &r;
            break;
        }
    }

    std::vector<Layout> layouts;
    for (std::size_t i = 0; i < count; ++i) layouts.push_back(layout_by_index(resolved, i));
    const std::vector<std::string> folders = layout_folder_names(layouts);
    std::vector<LayoutExpect> expect;
    std::set<std::string> files{std::string(kExportMarker), "extension/ext_config.ini"};
    // This second configuration file is optional: it is expected when it is there, so it counts
    // neither as absent nor as left over.
    if (fs::exists(track / kExtConfigOwnPath)) files.insert(std::string(kExtConfigOwnPath));
    if (several) files.insert(t + ".kn5");
    for (std::size_t i = 0; i < count; ++i) {
        Result<Lap> lap = build_layout_lap(resolved, samples, layouts[i]);
        if (!lap) {
            faults.push_back("layout " + layouts[i].name + ": " + lap.error());
            return faults;
        }
        LayoutExpect e{layouts[i], std::move(lap).value(), folders[i], "", "ui/", t + ".kn5", {}};
        // With several layouts, track "ring" and folder "gp" lead to gp/data/map.ini,
        // ui/gp/ui_track.json, models_gp.ini and ring_gp.kn5 next to the shared ring.kn5. A single
        // layout uses data/map.ini, ui/ui_track.json, models.ini and ring.kn5.
        if (several) {
            e.data = folders[i] + "/";
            e.ui = "ui/" + folders[i] + "/";
            e.kn5 = t + "_" + folders[i] + ".kn5";
        }
        if (pit_road && e.layout.pit_lane) e.pit = sample_road_by_arc_length(*pit_road, 1.0f);
        files.insert(e.kn5);
        files.insert(several ? "models_" + folders[i] + ".ini" : "models.ini");
        for (const char* f : {"ai/fast_lane.ai", "map.png", "data/map.ini", "data/cameras.ini"}) files.insert(e.data + f);
        // A line needs two points, so a pit road that samples to less has no pit_lane.ai.
        if (e.pit.size() >= 2) files.insert(e.data + "ai/pit_lane.ai");
        for (const char* f : {"ui_track.json", "outline.png", "preview.png"}) files.insert(e.ui + f);
        expect.push_back(std::move(e));
    }
    const std::set<std::string> present = files_below(track);
    for (const std::string& f : files) {
        if (!present.contains(f)) faults.push_back(f + ": missing");
    }
    for (const std::string& f : present) {
        if (!files.contains(f)) faults.push_back(f + ": left over");
        if (f.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_./-") != std::string::npos)
            faults.push_back(f + ": not a file-safe path");
    }
    if (!faults.empty()) return faults;

    // Every kn5 file, read once.
    std::map<std::string, Kn5File> kn5s;
    for (const std::string& f : present) {
        if (f.size() < 4 || f.substr(f.size() - 4) != ".kn5") continue;
        Result<ReadKn5> read = read_kn5(read_bytes(track / f));
        if (!read) {
            faults.push_back(f + ": " + read.error());
            continue;
        }
        // A file that could not be read gets no entry, which is why later code asks kn5s.contains
        // before it uses kn5s[...]; the operator would otherwise insert an empty one. Pointers
        // into the map stay valid because std::map does not move its entries.
        kn5s[f] = Kn5File{f, std::move(read).value()};
        check_kn5(kn5s[f], faults);
    }
    // A material or texture name means one thing across the track's kn5 files.
    std::map<std::string, std::pair<std::string, const ReadKn5Material*>> material_of;
    std::map<std::string, std::pair<std::string, const std::vector<std::uint8_t>*>> texture_of;
    std::set<std::string> all_materials;
    for (const auto& [f, file] : kn5s) {
        for (const ReadKn5Material& m : file.kn5.materials) {
            all_materials.insert(m.name);
            // The first file that has a name sets the standard, and later files are compared with
            // that one.
            const auto [it, fresh] = material_of.try_emplace(m.name, f, &m);
            if (fresh) continue;
            const ReadKn5Material& o = *it->second.second;
            // Counts are compared before contents, and `same` guards the loops, so the indices
            // stay within both lists. Sampler names need no comparison: the shader is the same,
            // and check_kn5 ties it to fixed names.
            bool same = o.shader == m.shader && o.properties.size() == m.properties.size() &&
                        o.samplers.size() == m.samplers.size();
            for (std::size_t i = 0; same && i < m.properties.size(); ++i)
                same = o.properties[i].name == m.properties[i].name && o.properties[i].value == m.properties[i].value;
            for (std::size_t i = 0; same && i < m.samplers.size(); ++i) same = o.samplers[i].texture == m.samplers[i].texture;
            if (!same) faults.push_back("material " + m.name + " differs between " + it->second.first + " and " + f);
        }
        for (const ReadKn5Texture& tex : file.kn5.textures) {
            const auto [it, fresh] = texture_of.try_emplace(tex.name, f, &tex.bytes);
            if (!fresh && *it->second.second != tex.bytes)
                faults.push_back("texture " + tex.name + " differs between " + it->second.first + " and " + f);
        }
    }
    // Dummies belong to a layout's own file, so the shared one may hold none. Its root has class 1
    // too and is skipped by address.
    if (several && kn5s.contains(t + ".kn5")) {
        for (const ReadKn5Node& n : kn5s[t + ".kn5"].kn5.nodes) {
            if (&n != &kn5s[t + ".kn5"].kn5.nodes[0] && n.node_class == 1) faults.push_back(t + ".kn5: dummy " + n.name);
        }
    }

    // Materials of the meshes by surface, for the extension configuration.
    std::map<std::string, std::set<std::string>> by_surface;  // "1ROAD_", "paint_", ...
    std::set<std::string> referenced_kn5;
    for (const LayoutExpect& e : expect) {
        const std::vector<RoadSample>& lap = e.lap.samples;
        // The same limits as for the dummies: a layout asking for 40 pits has 32.
        const std::size_t n_pits = std::clamp<std::uint32_t>(e.layout.pits, 1, 32);
        const float lap_length = lap.empty() ? 0.0f : lap.back().s;
        float max_width = 0.0f;
        for (const RoadSample& s : lap) {
            if (!std::isnan(s.width)) max_width = std::max(max_width, s.width);
        }

        // Model list.
        const std::string models_name = several ? "models_" + e.folder + ".ini" : "models.ini";
        std::vector<std::string> listed;
        {
            const std::vector<std::string> lines = crlf_lines(read_text(track / models_name), models_name, faults);
            const std::vector<IniSection> sections = parse_ini(lines, "=", models_name, faults);
            for (std::size_t k = 0; k < sections.size(); ++k) {
                const IniSection& s = sections[k];
                const std::string* file = s.get("FILE");
                if (s.name != fmt::format("MODEL_{}", k) || !file || !s.get("POSITION") || *s.get("POSITION") != "0,0,0" ||
                    !s.get("ROTATION") || *s.get("ROTATION") != "0,0,0") {
                    faults.push_back(models_name + ": section " + s.name);
                    continue;
                }
                listed.push_back(*file);
                referenced_kn5.insert(*file);
                if (!kn5s.contains(*file)) faults.push_back(models_name + " names " + *file + ", which is not there");
            }
            const std::vector<std::string> want =
                several ? std::vector<std::string>{t + ".kn5", e.kn5} : std::vector<std::string>{e.kn5};
            if (listed != want) faults.push_back(models_name + ": lists other files");
        }
        std::vector<const ReadKn5Node*> roads;
        for (const std::string& f : listed) {
            if (!kn5s.contains(f)) continue;
            for (const ReadKn5Node& n : kn5s[f].kn5.nodes) {
                if (n.node_class != 2) continue;
                if (starts_with(n.name, "1ROAD_")) roads.push_back(&n);
                for (const char* base : {"1ROAD_", "1KERB_", "1GRASS_", "1SAND_", "1WALL_", "paint_"}) {
                    if (starts_with(n.name, base) && n.material < kn5s[f].kn5.materials.size())
                        by_surface[base].insert(kn5s[f].kn5.materials[n.material].name);
                }
            }
        }
        // Trees, props and ground materials belong in the shared file, which the model list names
        // beside this one; a second copy here would be loaded as well.
        if (several && kn5s.contains(e.kn5)) {
            for (const ReadKn5Node& n : kn5s[e.kn5].kn5.nodes) {
                if (starts_with(n.name, "tree_") || starts_with(n.name, "prop_")) faults.push_back(e.kn5 + ": shared mesh " + n.name);
            }
            for (const ReadKn5Material& m : kn5s[e.kn5].kn5.materials) {
                if (starts_with(m.name, "ml_")) faults.push_back(e.kn5 + ": ground material " + m.name);
            }
        }

        // Dummies: the names the lap asks for, on the lap, facing along it, over the road.
        std::vector<std::string> want_names;
        if (e.lap.closed) {
            want_names = {"AC_TIME_0_L", "AC_TIME_0_R", "AC_TIME_1_L", "AC_TIME_1_R"};
        } else {
            want_names = {"AC_AB_START_L", "AC_AB_START_R", "AC_AB_FINISH_L", "AC_AB_FINISH_R"};
        }
        want_names.push_back("AC_HOTLAP_START_0");
        for (std::size_t k = 0; k < n_pits; ++k) want_names.push_back(fmt::format("AC_START_{}", k));
        for (std::size_t k = 0; k < n_pits; ++k) want_names.push_back(fmt::format("AC_PIT_{}", k));
        std::vector<std::string> names;
        std::map<std::string, Vec3> dummy_pos;
        if (kn5s.contains(e.kn5)) {
            for (const ReadKn5Node& n : kn5s[e.kn5].kn5.nodes) {
                if (n.node_class != 1 || &n == &kn5s[e.kn5].kn5.nodes[0]) continue;
                names.push_back(n.name);
                const auto row = [&](int r) { return Vec3{n.transform[r * 4], n.transform[r * 4 + 1], n.transform[r * 4 + 2]}; };
                const Vec3 side = row(0), up = row(1), fwd = row(2), pos = row(3);
                dummy_pos[n.name] = pos;
                const std::string where = e.kn5 + " dummy " + n.name;
                if (!unit(side) || !unit(up) || !unit(fwd) || std::fabs(glm::dot(side, up)) > 1e-3f ||
                    std::fabs(glm::dot(side, fwd)) > 1e-3f || std::fabs(glm::dot(up, fwd)) > 1e-3f || up.y <= 0.0f)
                    faults.push_back(where + ": rows not an upright frame");
                if (n.transform[3] != 0.0f || n.transform[7] != 0.0f || n.transform[11] != 0.0f || n.transform[15] != 1.0f)
                    faults.push_back(where + ": last column");
                if (!finite(pos)) {
                    faults.push_back(where + ": position not finite");
                    continue;
                }
                const bool on_pit = starts_with(n.name, "AC_PIT_") && e.pit.size() >= 1;
                const std::vector<RoadSample>& along = on_pit ? e.pit : lap;
                if (along.empty()) continue;
                const RoadSample& s = along[nearest_sample(along, pos)];
                // Gate posts stand 2 m outside the edge, with 0.5 m of slack: on a 10 m road they
                // may be 7.5 m from the centre, other dummies 5 m.
                const float reach = starts_with(n.name, "AC_TIME_") || starts_with(n.name, "AC_AB_") ? s.width * 0.5f + 2.5f
                                                                                                     : s.width * 0.5f;
                if (ground_distance(pos, s.pos) > reach) faults.push_back(fmt::format("{}: {} m from the {}", where, ground_distance(pos, s.pos), on_pit ? "pit road" : "lap"));
                // Facing along its road, the way the lap runs (a pit road drawn against the lap
                // is driven the lap's way too).
                const RoadSample& on_lap = lap[nearest_sample(lap, pos)];
                // The first test allows either direction along the dummy's own road; the second,
                // against the nearest lap sample, settles which one it must be.
                if (std::fabs(glm::dot(fwd, s.tangent)) < 0.95f || glm::dot(fwd, on_lap.tangent) <= 0.0f)
                    faults.push_back(where + ": faces away from the way " + (on_pit ? "down the pit road" : "round the lap"));
                // 0.5 m above the road's surface, which banks along `left`.
                const float across = glm::dot(pos - s.pos, s.left);
                const float above = pos.y - (s.pos.y + across * s.left.y);
                if (std::fabs(above - 0.5f) > 0.1f) faults.push_back(fmt::format("{}: {} m above the road", where, above));
                // The car is put here: a road surface must lie under it.
                if (starts_with(n.name, "AC_START_") || starts_with(n.name, "AC_PIT_") || n.name == "AC_HOTLAP_START_0") {
                    // The surface is expected about 0.5 m below the dummy. The window ends at the
                    // dummy itself, so a road crossing above does not count.
                    if (!surface_under(roads, pos, pos.y - 1.5f, pos.y))
                        faults.push_back(fmt::format("{}: no road surface under {}", where, v3(pos)));
                }
            }
        }
        if (names != want_names) faults.push_back(fmt::format("{}: dummies {} instead of {}", e.kn5, fmt::join(names, " "), fmt::join(want_names, " ")));
        if (e.pit.empty()) {
            for (std::size_t k = 0; k < n_pits; ++k) {
                const auto a = dummy_pos.find(fmt::format("AC_PIT_{}", k)), b = dummy_pos.find(fmt::format("AC_START_{}", k));
                // Exact equality, since without a pit lane the boxes take over the grid positions.
                // A name that was not found is passed over here, as the list comparison above has
                // reported it.
                if (a != dummy_pos.end() && b != dummy_pos.end() && a->second != b->second)
                    faults.push_back(fmt::format("{}: AC_PIT_{} is not on its grid slot without a pit lane", e.kn5, k));
            }
        }

        // map.ini and map.png.
        const std::string map_ini = e.data + "data/map.ini";
        const std::vector<IniSection> map =
            parse_ini(crlf_lines(read_text(track / map_ini), map_ini, faults), "=", map_ini, faults);
        if (map.size() != 1 || map[0].name != "PARAMETERS" || map[0].pairs.size() != 8) {
            faults.push_back(map_ini + ": not one section of eight keys");
        } else {
            const IniSection& p = map[0];
            const auto width = number(p.get("WIDTH")), height = number(p.get("HEIGHT")), scale = number(p.get("SCALE_FACTOR")),
                       xo = number(p.get("X_OFFSET")), zo = number(p.get("Z_OFFSET"));
            if (!p.get("MARGIN") || *p.get("MARGIN") != "20" || !p.get("MAX_SIZE") || *p.get("MAX_SIZE") != "1600" ||
                !p.get("DRAWING_SIZE") || *p.get("DRAWING_SIZE") != "10")
                faults.push_back(map_ini + ": fixed keys");
            if (!width || !height || !scale || !xo || !zo || *scale < 1.0f || *width <= 0.0f || *height <= 0.0f ||
                std::max(*width, *height) > 1600.0f * (1.0f + 1e-6f)) {
                faults.push_back(map_ini + ": numbers missing or out of range");
            } else if (const auto png = read_png(track / (e.data + "map.png"), e.data + "map.png", faults)) {
                const Rgba8Image& img = png->image;
                if (png->colour_type != 6) faults.push_back(e.data + "map.png: not RGBA");
                // Sizes in the text may be fractional and the image rounds them up: WIDTH=1040.25
                // needs 1041 pixels.
                if (img.width != static_cast<std::uint32_t>(std::ceil(*width)) || img.height != static_cast<std::uint32_t>(std::ceil(*height)))
                    faults.push_back(fmt::format("{}map.png: {} x {} for WIDTH={} HEIGHT={}", e.data, img.width, img.height, *width, *height));
                std::size_t off = 0, bare = 0;
                for (const RoadSample& s : lap) {
                    // World metres to pixels: with an offset of 20.5 and a scale of 2, x = 100
                    // falls at 60.25.
                    const float px = (s.pos.x + *xo) / *scale, pz = (s.pos.z + *zo) / *scale;
                    // The 20 m margin on every side.
                    const float margin = 20.0f / *scale - 1e-2f;
                    // Written as a negated range so that NaN counts as outside and does not reach
                    // the cast to an index below.
                    if (!(px >= margin && pz >= margin && px <= *width - margin && pz <= *height - margin)) {
                        ++off;
                        continue;
                    }
                    // Row times width plus column, times 4 bytes per pixel; + 3 is the alpha byte.
                    // A lap sample on alpha 0 means the line was not drawn there.
                    const std::size_t at = (static_cast<std::size_t>(pz) * img.width + static_cast<std::size_t>(px)) * 4;
                    if (at + 3 < img.pixels.size() && img.pixels[at + 3] == 0) ++bare;
                }
                if (off) faults.push_back(fmt::format("{}: {} lap samples fall outside the map's margin", map_ini, off));
                if (bare) faults.push_back(fmt::format("{}map.png: {} lap samples fall on transparent pixels", e.data, bare));
                bool white = true;
                // The colour has to be white even where nothing is drawn; the line's shape is in
                // the alpha channel alone.
                for (std::size_t i = 0; i + 3 < img.pixels.size(); i += 4) white &= img.pixels[i] == 255 && img.pixels[i + 1] == 255 && img.pixels[i + 2] == 255;
                if (!white) faults.push_back(e.data + "map.png: not a white line");
            }
        }

        // AI lines.
        const std::string fast_name = e.data + "ai/fast_lane.ai";
        const Result<ReadAi> fast = read_ai(read_bytes(track / fast_name));
        // Stops at the first bad point, so one file adds one such fault rather than thousands.
        // Finite numbers are checked first, since the range tests and their message use them.
        const auto check_points = [&](const ReadAi& ai, const std::string& name) {
            for (std::size_t i = 0; i < ai.points.size(); ++i) {
                const ReadAiPoint& p = ai.points[i];
                bool ok = finite(p.pos) && std::isfinite(p.distance);
                for (float v : p.extra) ok &= std::isfinite(v);
                if (!ok) {
                    faults.push_back(fmt::format("{}: point {} has numbers that are not finite", name, i));
                    return;
                }
                const Vec3 normal{p.extra[9], p.extra[10], p.extra[11]};
                if (!(p.speed() > 0.0f && p.speed() <= 80.0f) || !(p.brake() >= 0.0f && p.brake() <= 1.0f) ||
                    !(p.gas() == 0.0f || p.gas() == 0.35f || p.gas() == 1.0f) || p.side_left() < 0.0f ||
                    p.side_right() < 0.0f || !unit(normal) || normal.y <= 0.0f || std::fabs(p.extra[8]) != 1.0f ||
                    !(p.extra[4] >= 0.0f && p.extra[4] <= 10000.0f)) {
                    faults.push_back(fmt::format("{}: point {} out of range (speed {}, gas {}, brake {}, sides {} {}, radius {})", name, i,
                                                 p.speed(), p.gas(), p.brake(), p.side_left(), p.side_right(), p.extra[4]));
                    return;
                }
            }
        };
        if (!fast) {
            faults.push_back(fast_name + ": " + fast.error());
        } else {
            check_points(*fast, fast_name);
            // A closed lap ends on a copy of its first sample, which the AI line leaves out: 1001
            // samples give 1000 points.
            const std::size_t m = lap.size() - (e.lap.closed && lap.size() > 1 ? 1 : 0);
            if (fast->points.size() != m) faults.push_back(fmt::format("{}: {} points for {} lap samples", fast_name, fast->points.size(), m));
            std::size_t off = 0;
            for (std::size_t i = 0; i < std::min(m, fast->points.size()); ++i) {
                const ReadAiPoint& p = fast->points[i];
                const RoadSample& s = lap[i];
                // The sides are the distances to the road's edges, so half their difference is how
                // far the line lies to the left of the centre. On a 10 m road, 3 m left and 7 m
                // right give 2 m. The tests below tie sides, position and offset to the sample.
                const float offset = (p.side_right() - p.side_left()) * 0.5f;
                if (std::fabs(p.side_left() + p.side_right() - s.width) > 1e-3f ||
                    glm::length(p.pos - (s.pos + s.left * offset)) > 1e-2f || std::fabs(offset) > s.width * 0.5f)
                    ++off;
            }
            if (off) faults.push_back(fmt::format("{}: {} points off their lap sample's road", fast_name, off));
        }
        if (e.pit.size() >= 2) {
            const std::string pit_name = e.data + "ai/pit_lane.ai";
            const Result<ReadAi> pit = read_ai(read_bytes(track / pit_name));
            if (!pit) {
                faults.push_back(pit_name + ": " + pit.error());
            } else if (pit->points.size() < e.pit.size() + 2) {
                // The line also has to touch the lap at both ends, hence two points more than the
                // pit road has samples.
                faults.push_back(fmt::format("{}: {} points for a pit road of {} samples", pit_name, pit->points.size(), e.pit.size()));
            } else {
                check_points(*pit, pit_name);
                const ReadAiPoint &first = pit->points.front(), &last = pit->points.back();
                // Round a closed lap back to where it began; along an open one from its start
                // to its end (never back across the infield).
                if (e.lap.closed && first.pos != last.pos) faults.push_back(pit_name + ": does not end where it began");
                // On a closed lap the end may lie at whichever sample is nearest, on an open one
                // it is held to the given sample. 1 cm is allowed for rounding.
                const auto on_lap_at = [&](const ReadAiPoint& p, std::optional<std::size_t> sample) {
                    const RoadSample& s = lap[sample ? *sample : nearest_sample(lap, p.pos)];
                    return ground_distance(s.pos, p.pos) <= s.width * 0.5f + 1e-2f;
                };
                const std::optional<std::size_t> lap_start = e.lap.closed ? std::nullopt : std::optional<std::size_t>(0);
                const std::optional<std::size_t> lap_end =
                    e.lap.closed ? std::nullopt : std::optional<std::size_t>(lap.size() - 1);
                if (!on_lap_at(first, lap_start)) faults.push_back(pit_name + ": does not begin on the lap");
                if (!on_lap_at(last, lap_end)) faults.push_back(pit_name + ": does not end on the lap");
                // The pit road's samples, in the lap's direction, one run of points.
                std::vector<Vec3> road;
                for (const RoadSample& s : e.pit) road.push_back(s.pos);
                // Looks for the positions as one unbroken run, compared exactly. Adding
                // want.size() on the left avoids subtracting unsigned sizes, which would wrap if
                // the line were the shorter one.
                const auto run_at = [&](const std::vector<Vec3>& want) {
                    for (std::size_t i = 0; i + want.size() <= pit->points.size(); ++i) {
                        bool all = true;
                        for (std::size_t k = 0; all && k < want.size(); ++k) all = pit->points[i + k].pos == want[k];
                        if (all) return true;
                    }
                    return false;
                };
                std::vector<Vec3> reversed(road.rbegin(), road.rend());
                if (!run_at(road) && !run_at(reversed)) faults.push_back(pit_name + ": does not run down the pit road");
                float slowest = INFINITY;
                for (const ReadAiPoint& p : pit->points) slowest = std::min(slowest, p.speed());
                // The slowest point decides, because the parts on the lap may be faster.
                if (slowest > 16.666668f) faults.push_back(fmt::format("{}: never at the pit speed (slowest {})", pit_name, slowest));
            }
        }

        // Cameras.
        const std::string cams_name = e.data + "data/cameras.ini";
        const std::vector<IniSection> cams =
            parse_ini(crlf_lines(read_text(track / cams_name), cams_name, faults), "=", cams_name, faults);
        const std::size_t n_cams = cams.empty() ? 0 : static_cast<std::size_t>(number(cams[0].get("CAMERA_COUNT")).value_or(0));
        if (cams.empty() || cams[0].name != "HEADER" || !cams[0].get("VERSION") || *cams[0].get("VERSION") != "3" ||
            n_cams < 3 || n_cams > 20 || cams.size() != n_cams + 1) {
            faults.push_back(cams_name + ": header or camera count");
        } else {
            for (std::size_t i = 0; i < n_cams; ++i) {
                const IniSection& c = cams[i + 1];
                const std::string where = cams_name + " " + c.name;
                const auto pos = triple(c.get("POSITION"), " ,"), fwd = triple(c.get("FORWARD"), " ,"), up = triple(c.get("UP"), " ,");
                const auto in = number(c.get("IN_POINT")), out = number(c.get("OUT_POINT"));
                if (c.name != fmt::format("CAMERA_{}", i) || c.pairs.size() != 24 || !pos || !fwd || !up || !in || !out) {
                    faults.push_back(where + ": keys or numbers");
                    continue;
                }
                // Exact comparison works because the text holds enough digits to read back as the
                // same float: 1 / 3 is written 0.33333334.
                if (*in != static_cast<float>(i) / static_cast<float>(n_cams) || *out != static_cast<float>(i + 1) / static_cast<float>(n_cams))
                    faults.push_back(where + ": in and out points");
                if (!unit(*fwd) || !unit(*up) || std::fabs(glm::dot(*fwd, *up)) > 1e-3f || up->y <= 0.0f)
                    faults.push_back(where + ": forward and up not an upright view");
                const RoadSample& s = lap[nearest_sample(lap, *pos)];
                const float d = ground_distance(*pos, s.pos);
                // A camera stands 20 m beyond the edge at its own sample, but on a bend another
                // sample may be nearer, so smaller distances are allowed down to 2 m. The upper
                // limit adds 1 m of slack.
                if (d < s.width * 0.5f + 2.0f || d > s.width * 0.5f + 21.0f)
                    faults.push_back(fmt::format("{}: {} m beside the lap", where, d));
                if (std::fabs(pos->y - (grid_height_at(terrain, pos->x, pos->z) + 6.0f)) > 1e-2f)
                    faults.push_back(fmt::format("{}: {} m above the ground", where, pos->y - grid_height_at(terrain, pos->x, pos->z)));
                // It looks at a point of the lap.
                bool sees = false;
                for (const RoadSample& q : lap) {
                    // Splits the way to a lap sample into the part along the view and the rest.
                    // The sample is in the centre of the view if it lies ahead and the rest is
                    // under 5 cm.
                    const Vec3 to = q.pos - *pos;
                    const float along = glm::dot(to, *fwd);
                    if (along > 0.0f && glm::length(to - *fwd * along) < 0.05f) {
                        sees = true;
                        break;
                    }
                }
                if (!sees) faults.push_back(where + ": looks at no point of the lap");
            }
        }

        // ui_track.json.
        const std::string ui_name = e.ui + "ui_track.json";
        const std::string ui_text = read_text(track / ui_name);
        nlohmann::json ui;
        try {
            // On a parse error `ui` stays null, so is_object() skips the field checks.
            ui = nlohmann::json::parse(ui_text);
        } catch (const std::exception& x) {
            faults.push_back(ui_name + ": " + x.what());
        }
        if (ui.is_object()) {
            // The JSON object gives its keys in alphabetical order, so this list must be kept in
            // that order too.
            const std::vector<std::string> keys{"author", "city", "country", "description", "geotags", "length",
                                                "name", "pitboxes", "run", "tags", "version", "width"};
            std::vector<std::string> have;
            for (const auto& [k, v] : ui.items()) have.push_back(k);
            const auto str = [&](const char* k) { return ui.contains(k) && ui[k].is_string() ? ui[k].get<std::string>() : "<none>"; };
            if (have != keys) faults.push_back(ui_name + ": keys " + fmt::format("{}", fmt::join(have, " ")));
            const std::string want_name = several ? lossy_utf8(resolved.meta.name) + " - " + lossy_utf8(e.layout.name)
                                                  : lossy_utf8(resolved.meta.name);
            if (str("name") != want_name) faults.push_back(ui_name + ": name " + str("name"));
            if (str("author") != lossy_utf8(resolved.meta.author) || str("city") != lossy_utf8(resolved.meta.city) ||
                str("country") != lossy_utf8(resolved.meta.country) || str("version") != lossy_utf8(resolved.meta.version))
                faults.push_back(ui_name + ": author, city, country or version");
            if (str("length") != fmt::format("{:.0f}", lap_length)) faults.push_back(ui_name + ": length " + str("length"));
            if (str("width") != fmt::format("{:.0f}", max_width)) faults.push_back(ui_name + ": width " + str("width"));
            std::size_t pit_dummies = 0;
            // Counts the boxes really found in the kn5 file, not those the layout asks for.
            for (const std::string& nm : names) pit_dummies += starts_with(nm, "AC_PIT_") ? 1 : 0;
            if (str("pitboxes") != std::to_string(pit_dummies)) faults.push_back(ui_name + ": pitboxes " + str("pitboxes"));
            // Shoelace sum over x and z, in double because the products are large against the
            // result: twice the enclosed area with a sign. With z pointing south, (0, 0), (1, 0),
            // (1, 1), (0, 1) runs east, then south, and gives +2, clockwise from above.
            double turn = 0.0;
            for (std::size_t i = 0; i + 1 < lap.size(); ++i)
                turn += double{lap[i].pos.x} * lap[i + 1].pos.z - double{lap[i + 1].pos.x} * lap[i].pos.z;
            const std::string run = !e.lap.closed ? "A2B" : turn > 0.0 ? "clockwise" : "anticlockwise";
            if (str("run") != run) faults.push_back(ui_name + ": run " + str("run"));
            if (!ui["tags"].is_array() || ui["tags"].empty() || ui["tags"][0] != (e.lap.closed ? "circuit" : "A2B"))
                faults.push_back(ui_name + ": tags");
            // Real terrain brings two geotags and the OpenStreetMap credit; without it neither may
            // be there.
            const auto* real = std::get_if<TerrainReal>(&resolved.terrain);
            if (!ui["geotags"].is_array() || ui["geotags"].size() != (real ? 2u : 0u)) faults.push_back(ui_name + ": geotags");
            const std::string description = str("description");
            if (description.find("Made with korvath.") == std::string::npos ||
                (description.find("OpenStreetMap") != std::string::npos) != (real != nullptr))
                faults.push_back(ui_name + ": credits");
            if (ui_text.empty() || ui_text.back() != '\n') faults.push_back(ui_name + ": no line feed at the end");
        }

        // Outline and preview.
        if (const auto outline = read_png(track / (e.ui + "outline.png"), e.ui + "outline.png", faults)) {
            if (outline->colour_type != 6 || outline->image.width != 365 || outline->image.height != 192)
                faults.push_back(e.ui + "outline.png: not 365 x 192 RGBA");
        }
        if (const auto preview = read_png(track / (e.ui + "preview.png"), e.ui + "preview.png", faults)) {
            if (preview->colour_type != 2 || preview->image.width != 355 || preview->image.height != 200)
                faults.push_back(e.ui + "preview.png: not 355 x 200 RGB");
        }
    }
    for (const auto& [f, file] : kn5s) {
        if (!referenced_kn5.contains(f)) faults.push_back(f + ": named by no model list");
    }

    // The extension configuration: the material sets name materials of the kn5 files, by
    // the surfaces of their meshes; one light per lamp.
    for (std::string_view name : {kExtConfigPath, kExtConfigOwnPath}) {
        if (!present.contains(std::string(name))) continue;
        const std::string text = read_text(track / name);
        // A main file without the signature is accepted when the second file exists, and that one
        // has to carry it. The contents of a file that does not start with the signature are not
        // examined.
        if (text.substr(0, kExtConfigSignature.size()) != kExtConfigSignature) {
            if (name == kExtConfigOwnPath || !present.contains(std::string(kExtConfigOwnPath)))
                faults.push_back(std::string(name) + ": not ours");
            continue;
        }
        const std::string file(name);
        const std::vector<IniSection> ext = parse_ini(crlf_lines(text, file, faults), " = ", file, faults);
        // Splits at ", " into a set. No value gives an empty set, but an empty value gives one
        // empty name, which is then looked up like the others.
        const auto list = [&](const std::string* value) {
            std::set<std::string> out;
            if (!value) return out;
            std::size_t at = 0;
            while (at <= value->size()) {
                const std::size_t comma = value->find(", ", at);
                out.insert(value->substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                if (comma == std::string::npos) break;
                at = comma + 2;
            }
            return out;
        };
        std::size_t lights = 0;
        std::set<std::string> road, grass, kerb, lines;
        for (const IniSection& s : ext) {
            for (const auto& [k, v] : s.pairs) {
                if (k.find("MATERIALS") == std::string::npos) continue;
                for (const std::string& m : list(&v)) {
                    if (!all_materials.contains(m)) faults.push_back(file + ": " + s.name + " " + k + " names " + m + ", in no kn5 file");
                }
            }
            if (s.name == "RAIN_FX") {
                road = list(s.get("PUDDLES_MATERIALS"));
                kerb = list(s.get("SMOOTH_MATERIALS"));
                lines = list(s.get("LINES_MATERIALS"));
            }
            if (s.name == "GRASS_FX") grass = list(s.get("GRASS_MATERIALS"));
            if (starts_with(s.name, "LIGHT_")) {
                if (s.name != fmt::format("LIGHT_{}", lights)) faults.push_back(file + ": section " + s.name);
                // Directions are printed with three decimals, which can change the length by
                // nearly 0.001, hence the wider tolerance.
                const auto pos = triple(s.get("POSITION"), ", "), dir = triple(s.get("DIRECTION"), ", ");
                if (!pos || !dir || !unit(*dir, 2e-3f)) faults.push_back(file + ": " + s.name + " position or direction");
                ++lights;
            }
        }
        // A surface without meshes gives an empty set through operator[], which matches a section
        // that was left out.
        if (grass != by_surface["1GRASS_"]) faults.push_back(file + ": grass materials are not those of the 1GRASS_ meshes");
        if (kerb != by_surface["1KERB_"]) faults.push_back(file + ": kerb materials are not those of the 1KERB_ meshes");
        if (lines != by_surface["paint_"]) faults.push_back(file + ": line materials are not those of the paint_ meshes");
        // Tested one way: the listed road materials must be on road meshes, but a road mesh may
        // have a material that is not listed.
        for (const std::string& m : road) {
            if (!by_surface["1ROAD_"].contains(m)) faults.push_back(file + ": road material " + m + " on no 1ROAD_ mesh");
        }
        // One prop can give several lights, as a floodlight gives two, so the lights are counted
        // and not the props.
        const std::size_t want_lights = light_spots_of_props(resolved.props).size();
        if (lights != want_lights) faults.push_back(fmt::format("{}: {} lights for {} lamp lights", file, lights, want_lights));
    }
    return faults;
}

std::vector<std::string> check_zip_against_folder(const fs::path& zip, const fs::path& track) {
    std::vector<std::string> faults;
    // Entries must lie under the track folder's name. Comparing the sets at the end finds files
    // the archive lacks, which the loop over its entries cannot notice.
    const std::string root = track.filename().string() + "/";
    std::set<std::string> names;
    for (const ZipEntry& e : read_zip(read_bytes(zip))) {
        if (!starts_with(e.name, root)) {
            faults.push_back("zip entry " + e.name + " outside " + root);
            continue;
        }
        const std::string rel = e.name.substr(root.size());
        names.insert(rel);
        if (e.data != read_bytes(track / rel)) faults.push_back("zip entry " + e.name + " differs from the folder's file");
    }
    if (names != files_below(track)) faults.push_back("zip entries are not the folder's files");
    return faults;
}

}  // namespace korvath::test
