#include "drive/world.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "assets.hpp"
#include "export/dummies.hpp"
#include "ground.hpp"
#include "numeric.hpp"
#include "props.hpp"
#include "track_meshes.hpp"
#include "trees.hpp"
#include "workers.hpp"

namespace korvath {
namespace {

std::int32_t drive_cell(float v) {
    // saturating_cast gives 0 for NaN and holds the ends of the range.
    return saturating_cast<std::int32_t>(std::floor(v / kDriveCell));
}

std::uint64_t key_of(std::int32_t cx, std::int32_t cz) {
    return (std::uint64_t{static_cast<std::uint32_t>(cz)} << 32) | static_cast<std::uint32_t>(cx);
}

std::span<const std::uint32_t> cell_list(const DriveCellMap& cells, float x, float z) {
    const auto it = cells.find(drive_cell_key(x, z));
    if (it == cells.end()) return {};
    return it->second;
}

enum class Role : std::uint8_t { Ground, Wall };

// The ground triangles' cell lists and boxes while the world is put together.
struct GroundCells {
    DriveCellMap lists;
    std::vector<Vec4> boxes;  // per ground triangle
};

// Adds the triangles of one mesh: ground of `ground` class, or walls.
void add_triangles(DriveWorld& world, GroundCells& cells, const MeshData& mesh, Role role, SurfaceClass ground) {
    const std::size_t tris = mesh.indices.size() / 3;
    const std::size_t nv = mesh.vertices.size();
    for (std::size_t t = 0; t < tris; ++t) {
        const std::uint32_t ia = mesh.indices[3 * t], ib = mesh.indices[3 * t + 1], ic = mesh.indices[3 * t + 2];
        if (ia >= nv || ib >= nv || ic >= nv) continue;
        const Vec3 a = mesh.vertices[ia].pos, b = mesh.vertices[ib].pos, c = mesh.vertices[ic].pos;
        const Vec3 n = normalize_or(glm::cross(b - a, c - a), Vec3{0.0f});
        const float x0 = std::min({a.x, b.x, c.x}), x1 = std::max({a.x, b.x, c.x});
        const float z0 = std::min({a.z, b.z, c.z}), z1 = std::max({a.z, b.z, c.z});
        if (role == Role::Ground) {
            if (!(n.y > 0.2f)) continue;
            const auto index = static_cast<std::uint32_t>(world.ground_tris.size());
            if (const auto wide = insert_into_cells(cells.lists, x0, z0, x1, z1, index)) world.wide_tris.push_back(*wide);
            world.ground_tris.push_back({a, b, c, ground});
            // The box is grown past what the weights' tolerance of -1e-4 lets a point lie
            // outside the triangle (at most 1e-4 of its longest side).
            const float grow = 2e-4f * ((x1 - x0) + (z1 - z0)) + 1e-5f;
            cells.boxes.push_back(Vec4{x0 - grow, z0 - grow, x1 + grow, z1 + grow});
            continue;
        }
        const float h = std::sqrt(n.x * n.x + n.z * n.z);
        if (!(std::fabs(n.y) <= 0.7f && h >= 0.3f)) continue;
        const float nx = n.x / h, nz = n.z / h;
        auto along = [nx, nz](Vec3 v) { return nx * v.z - nz * v.x; };
        // The ends: the corners with the smallest and the largest coordinate along the wall.
        Vec3 lo = a, hi = b;
        if (along(b) < along(a)) std::swap(lo, hi);
        if (along(c) >= along(hi)) {
            hi = c;
        } else if (along(c) < along(lo)) {
            lo = c;
        }
        if (std::hypot(hi.x - lo.x, hi.z - lo.z) < 0.01f) continue;  // a sliver on its tip
        if (const auto wide = insert_into_cells(world.wall_cells, x0 - 1.0f, z0 - 1.0f, x1 + 1.0f, z1 + 1.0f,
                                                static_cast<std::uint32_t>(world.walls.size()))) {
            world.wide_walls.push_back(*wide);
        }
        world.walls.push_back({lo.x, lo.z, hi.x, hi.z, nx, nz, std::max({a.y, b.y, c.y}), std::min({a.y, b.y, c.y})});
    }
}

// Marks the segments that are two sides of one face: the same two ends (exactly, in either
// order) and opposite normals. Alone, the back side of such a pair would take a point
// resting just in front of the other, within the collision's tolerance, as coming from its
// own side and push the car through.
void mark_two_sided_walls(std::vector<WallSeg>& walls) {
    // Each end as the bits of its coordinates, -0 as 0: an order without NaN's trouble.
    using End = std::array<std::uint32_t, 2>;
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v == 0.0f ? 0.0f : v); };
    struct Key {
        End lo, hi;
        std::uint32_t index;
    };
    std::vector<Key> keys;
    keys.reserve(walls.size());
    for (std::size_t i = 0; i < walls.size(); ++i) {
        const WallSeg& w = walls[i];
        if (!std::isfinite(w.x0) || !std::isfinite(w.z0) || !std::isfinite(w.x1) || !std::isfinite(w.z1)) continue;
        End a{bits(w.x0), bits(w.z0)}, b{bits(w.x1), bits(w.z1)};
        if (b < a) std::swap(a, b);
        keys.push_back({a, b, static_cast<std::uint32_t>(i)});
    }
    std::sort(keys.begin(), keys.end(), [](const Key& p, const Key& q) {
        return std::tie(p.lo, p.hi, p.index) < std::tie(q.lo, q.hi, q.index);
    });
    // Each run of equal ends in one pass (a mesh may repeat one triangle any number of
    // times): the faces along the run's first normal and those against it.
    for (std::size_t first = 0; first < keys.size();) {
        std::size_t end = first + 1;
        while (end < keys.size() && keys[end].lo == keys[first].lo && keys[end].hi == keys[first].hi) ++end;
        const WallSeg& ref = walls[keys[first].index];
        const auto along_ref = [&](const WallSeg& w) { return w.nx * ref.nx + w.nz * ref.nz; };
        bool with = false, against = false;
        for (std::size_t i = first; i < end; ++i) {
            const float d = along_ref(walls[keys[i].index]);
            with = with || d > 0.999f;
            against = against || d < -0.999f;
        }
        if (with && against) {
            for (std::size_t i = first; i < end; ++i) {
                WallSeg& w = walls[keys[i].index];
                w.two_sided = std::fabs(along_ref(w)) > 0.999f;
            }
        }
        first = end;
    }
}

// The height of `t` over p in plan, NaN when p lies outside it (or the triangle stands on
// its edge).
inline float triangle_height_at(const GroundTri& t, Vec3 p) {
    const Vec3 &a = t.a, &b = t.b, &c = t.c;
    const float d = (c.z - a.z) * (b.x - a.x) - (c.x - a.x) * (b.z - a.z);
    if (!(std::fabs(d) >= 1e-9f)) return std::numeric_limits<float>::quiet_NaN();
    const float wa = ((b.x - p.x) * (c.z - p.z) - (c.x - p.x) * (b.z - p.z)) / d;
    const float wb = ((a.z - p.z) * (c.x - p.x) - (c.z - p.z) * (a.x - p.x)) / d;
    const float wc = 1.0f - wa - wb;
    if (!(wa >= -1e-4f && wb >= -1e-4f && wc >= -1e-4f)) return std::numeric_limits<float>::quiet_NaN();
    return wa * a.y + wb * b.y + wc * c.y;
}

// The class of the strongest paint layer at the node nearest (x, z); the later layer on
// equal weights. GRASS when the paint holds no value for the node.
SurfaceClass paint_class_at(const DriveWorld& world, float x, float z) {
    const PaintGrid& paint = world.paint_grid;
    std::uint64_t count = 0;
    if (paint.nx == 0 || paint.nz == 0 || !checked_mul(paint.nx, paint.nz, count) || paint.data.size() != count) {
        return SurfaceClass::GRASS;
    }
    const auto col = std::clamp<std::int64_t>(round_to<std::int64_t>((x - paint.origin.x) / paint.spacing), 0,
                                              static_cast<std::int64_t>(paint.nx) - 1);
    const auto row = std::clamp<std::int64_t>(round_to<std::int64_t>((z - paint.origin.y) / paint.spacing), 0,
                                              static_cast<std::int64_t>(paint.nz) - 1);
    const auto& w = paint.data[static_cast<std::uint64_t>(row) * paint.nx + static_cast<std::uint64_t>(col)];
    std::size_t best = 0;
    for (std::size_t k = 1; k < 4; ++k) {
        if (w[k] >= w[best]) best = k;
    }
    return world.layer_surface[best];
}

// The terrain at p, whose height there is `height`: the normal from central differences
// over half a spacing, the class of the strongest paint layer at the nearest node.
GroundHit terrain_hit(const DriveWorld& world, Vec3 p, float height) {
    const HeightGrid& g = world.terrain_grid;
    const float s = 0.5f * g.spacing;
    const float dx = grid_height_at(g, p.x + s, p.z) - grid_height_at(g, p.x - s, p.z);
    const float dz = grid_height_at(g, p.x, p.z + s) - grid_height_at(g, p.x, p.z - s);
    const Vec3 n = normalize_or(Vec3{-dx, 2.0f * s, -dz}, Vec3{0.0f, 1.0f, 0.0f});
    return {height, n, paint_class_at(world, p.x, p.z)};
}

}  // namespace

std::uint64_t drive_cell_key(float x, float z) { return key_of(drive_cell(x), drive_cell(z)); }

std::optional<WideItem> insert_into_cells(DriveCellMap& cells, float x0, float z0, float x1, float z1,
                                          std::uint32_t index) {
    if (!std::isfinite(x0) || !std::isfinite(z0) || !std::isfinite(x1) || !std::isfinite(z1)) return std::nullopt;
    const std::int64_t cx0 = drive_cell(x0), cx1 = drive_cell(x1);
    const std::int64_t cz0 = drive_cell(z0), cz1 = drive_cell(z1);
    if (cx0 > cx1 || cz0 > cz1) return std::nullopt;
    const auto nx = static_cast<std::uint64_t>(cx1 - cx0) + 1, nz = static_cast<std::uint64_t>(cz1 - cz0) + 1;
    if (nx > kMaxCellsPerItem || nz > kMaxCellsPerItem || nx * nz > kMaxCellsPerItem) {
        return WideItem{static_cast<std::int32_t>(cx0), static_cast<std::int32_t>(cz0), static_cast<std::int32_t>(cx1),
                        static_cast<std::int32_t>(cz1), index};
    }
    for (std::int64_t cz = cz0; cz <= cz1; ++cz) {
        for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
            cells[key_of(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz))].push_back(index);
        }
    }
    return std::nullopt;
}

bool wide_item_covers(const WideItem& item, float x, float z) {
    const std::int32_t cx = drive_cell(x), cz = drive_cell(z);
    return cx >= item.cx0 && cx <= item.cx1 && cz >= item.cz0 && cz <= item.cz1;
}

DriveWorld assemble_drive_world(DriveWorldParts parts) {
    DriveWorld world;
    world.terrain_grid = std::move(parts.terrain);
    world.paint_grid = std::move(parts.paint);
    world.layer_surface = parts.layer_surface;

    std::size_t tri_count = 0;
    for (const SceneMesh& item : parts.track) tri_count += item.mesh.indices.size() / 3;
    world.ground_tris.reserve(tri_count);
    GroundCells cells;
    cells.boxes.reserve(tri_count);
    cells.lists.reserve(tri_count);
    for (SceneMesh& item : parts.track) {
        if (!item.physics) continue;
        // Sausage kerbs are driven over, whatever the export calls them.
        const std::string_view prefix = item.object == "sausage" ? std::string_view("KERB") : *item.physics;
        const std::optional<SurfaceClass> ground = ground_class_of_prefix(prefix);
        if (!ground && prefix != "WALL") continue;
        for (Vertex& v : item.mesh.vertices) v.pos.y += kDriveTrackLift;
        add_triangles(world, cells, item.mesh, ground ? Role::Ground : Role::Wall, ground.value_or(SurfaceClass::ROAD));
    }
    for (const MeshData& mesh : parts.solid_props) add_triangles(world, cells, mesh, Role::Wall, SurfaceClass::ROAD);
    mark_two_sided_walls(world.walls);

    // Each cell's list becomes four runs of entries, one per 2 m quarter of the cell, each
    // holding the triangles whose box reaches into that quarter, with the boxes beside the
    // indices: a query reads one short run in order instead of jumping to every box of the
    // cell.
    std::size_t entries = 0;
    for (const auto& [key, list] : cells.lists) entries += list.size();
    world.tri_entries.reserve(entries * 2);
    world.tri_cells.reserve(cells.lists.size());
    for (const auto& [key, list] : cells.lists) {
        const auto cx = static_cast<std::int32_t>(static_cast<std::uint32_t>(key));
        const auto cz = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32));
        // A cell at the end of the range holds everything beyond it: whole in every quarter.
        const bool edge = cx == std::numeric_limits<std::int32_t>::min() ||
                          cx == std::numeric_limits<std::int32_t>::max() ||
                          cz == std::numeric_limits<std::int32_t>::min() || cz == std::numeric_limits<std::int32_t>::max();
        CellRuns runs;
        for (std::size_t q = 0; q < 4; ++q) {
            // In doubles, exact for every cell, as the query's choice of quarter is.
            const double qx0 = (static_cast<double>(cx) * 2.0 + static_cast<double>(q & 1)) * kDriveHalfCell;
            const double qz0 = (static_cast<double>(cz) * 2.0 + static_cast<double>(q >> 1)) * kDriveHalfCell;
            const std::size_t at = world.tri_entries.size();
            for (const std::uint32_t i : list) {
                const Vec4& box = cells.boxes[i];
                if (edge || (box.x <= qx0 + kDriveHalfCell && box.z >= qx0 && box.y <= qz0 + kDriveHalfCell &&
                             box.w >= qz0)) {
                    world.tri_entries.push_back({box, i});
                }
            }
            // By the boxes' south edge, so a query stops at the first box that starts past
            // it; the query's tie rule keeps the outcome of the insertion order.
            std::stable_sort(world.tri_entries.begin() + static_cast<std::ptrdiff_t>(at), world.tri_entries.end(),
                             [](const TriCellEntry& a, const TriCellEntry& b) { return a.box.y < b.box.y; });
            runs.quarter[q] = CellRun{at, world.tri_entries.size() - at};
        }
        world.tri_cells.emplace(key, runs);
    }

    world.trunks = std::move(parts.trunks);
    for (std::size_t i = 0; i < world.trunks.size(); ++i) {
        const ClearanceCircle& t = world.trunks[i];
        const float grow = t.radius + 1.0f;
        if (const auto wide = insert_into_cells(world.trunk_cells, t.x - grow, t.z - grow, t.x + grow, t.z + grow,
                                                static_cast<std::uint32_t>(i))) {
            world.wide_trunks.push_back(*wide);
        }
    }
    return world;
}

DriveWorldParts drive_world_parts(const Doc& doc, std::uint64_t layout_index, HeightGrid terrain) {
    DriveWorldParts parts;
    Result<std::vector<AcDummy>> dummies = layout_ac_dummies(doc, layout_index);
    const std::vector<AcDummy> gates = dummies.ok() ? std::move(dummies).value() : std::vector<AcDummy>{};
    // The track items are built on the worker pool while the props and trees are made here.
    Task<std::vector<SceneMesh>> track =
        shared_workers().start([&] { return build_track_meshes(doc, layout_index, gates); });

    // The drive's own table: the editor's has no lock and lives on the UI thread.
    ModelTable models;
    for (PropBatch& batch : build_prop_meshes(models, doc.props, doc.images)) {
        if (batch.solid) parts.solid_props.push_back(std::move(batch.mesh));
    }
    // Footprints only keep trees off the props; they stop nothing themselves.
    const std::vector<ClearanceCircle> footprints = prop_footprint_circles(models, doc.props);
    const std::vector<TreeInstance> trees =
        scatter_trees(terrain, doc.roads, doc.trees, doc.tree_density.get(), footprints);
    parts.trunks = tree_trunk_circles(trees);

    parts.paint = ground_paint_for_terrain(terrain, doc.paint.get());
    for (std::size_t k = 0; k < 4; ++k) {
        parts.layer_surface[k] = layer_class_of_surface(surface_class_of_material(doc.ground[k]));
    }
    parts.terrain = std::move(terrain);
    parts.track = track.get();
    return parts;
}

DriveWorld build_drive_world(const Doc& doc, std::uint64_t layout_index, HeightGrid terrain) {
    return assemble_drive_world(drive_world_parts(doc, layout_index, std::move(terrain)));
}

GroundHit query_ground(const DriveWorld& world, Vec3 p) {
    const GroundTri* best = nullptr;
    float best_h = 0.0f;
    std::uint32_t best_index = 0;
    // The run of the quarter of p's cell that holds p (in doubles, exact as the packing's
    // quarters are); a NaN coordinate reads all four, whose union is the cell's whole list.
    std::span<const TriCellEntry> listed[4];
    std::size_t runs = 0;
    const auto found = world.tri_cells.find(drive_cell_key(p.x, p.z));
    if (found != world.tri_cells.end()) {
        const double x = p.x, z = p.z;
        const double hx = std::floor(x / kDriveHalfCell) - 2.0 * std::floor(x / kDriveCell);
        const double hz = std::floor(z / kDriveHalfCell) - 2.0 * std::floor(z / kDriveCell);
        const auto run_of = [&](std::size_t q) {
            const CellRun& run = found->second.quarter[q];
            return std::span(world.tri_entries).subspan(run.first, run.count);
        };
        if ((hx == 0.0 || hx == 1.0) && (hz == 0.0 || hz == 1.0)) {
            listed[runs++] = run_of(static_cast<std::size_t>(hx) + 2 * static_cast<std::size_t>(hz));
        } else {
            for (std::size_t q = 0; q < 4; ++q) listed[runs++] = run_of(q);
        }
    }
    for (std::size_t r = 0; r < runs; ++r) {
        for (const TriCellEntry& entry : listed[r]) {
            // Most triangles of the cell are rejected by their box; the rest start beyond p.
            const Vec4& box = entry.box;
            if (box.y > p.z) break;
            // One branch for the four tests: the outcome is hard to predict, a mispredict costs more.
            if (!(static_cast<int>(p.x >= box.x) & static_cast<int>(p.x <= box.z) & static_cast<int>(p.z >= box.y) &
                  static_cast<int>(p.z <= box.w))) {
                continue;
            }
            const GroundTri& t = world.ground_tris[entry.index];
            const float h = triangle_height_at(t, p);
            if (!(h <= p.y + 1.0f)) continue;
            // The highest wins; of equal heights the earlier triangle, as in insertion order.
            if (best == nullptr || h > best_h || (h == best_h && entry.index < best_index)) {
                best = &t, best_h = h, best_index = entry.index;
            }
        }
    }
    for (const WideItem& wide : world.wide_tris) {
        if (!wide_item_covers(wide, p.x, p.z)) continue;
        const GroundTri& t = world.ground_tris[wide.index];
        const float h = triangle_height_at(t, p);
        if (!(h <= p.y + 1.0f)) continue;
        if (best == nullptr || h > best_h || (h == best_h && wide.index < best_index)) {
            best = &t, best_h = h, best_index = wide.index;
        }
    }
    const float terrain = grid_height_at(world.terrain_grid, p.x, p.z);
    if (best != nullptr && best_h >= terrain - 0.5f) {
        const Vec3 n = normalize_or(glm::cross(best->b - best->a, best->c - best->a), Vec3{0.0f, 1.0f, 0.0f});
        return {best_h, n, best->surface};
    }
    return terrain_hit(world, p, terrain);
}

GroundHit query_terrain(const DriveWorld& world, Vec3 p) {
    return terrain_hit(world, p, grid_height_at(world.terrain_grid, p.x, p.z));
}

std::vector<std::uint32_t> ground_tris_near(const DriveWorld& world, float x, float z) {
    std::vector<std::uint32_t> out;
    const auto found = world.tri_cells.find(drive_cell_key(x, z));
    if (found != world.tri_cells.end()) {
        for (const CellRun& run : found->second.quarter) {
            for (std::size_t k = 0; k < run.count; ++k) out.push_back(world.tri_entries[run.first + k].index);
        }
    }
    for (const WideItem& wide : world.wide_tris) {
        if (wide_item_covers(wide, x, z)) out.push_back(wide.index);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::span<const std::uint32_t> walls_near(const DriveWorld& world, float x, float z) {
    return cell_list(world.wall_cells, x, z);
}

std::span<const std::uint32_t> trunks_near(const DriveWorld& world, float x, float z) {
    return cell_list(world.trunk_cells, x, z);
}

}  // namespace korvath
