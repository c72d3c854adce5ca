#pragma once
// The whole track of one layout as scene items, and the grid-box and timing-line paint.

#include <cstdint>
#include <span>
#include <vector>

#include "doc.hpp"
#include "export/dummies.hpp"
#include "mesh.hpp"

namespace korvath {

// The items of the resolved document for the layout (layout_by_index): every road's
// sections, the bridges, the lap's furniture and the closures of left-out stretches, in
// that order. `dummies` are the layout's (possibly empty).
std::vector<SceneMesh> build_track_meshes(const Doc& doc, std::uint64_t layout_index, std::span<const AcDummy> dummies);

// White paint of the dummies: a grid box at every "AC_START_{}" and a line between each
// gate's "_L" and "_R".
MeshData paint_gate_markings(std::span<const AcDummy> dummies);

}  // namespace korvath
