#pragma once
// Regular rasters over the ground: terrain heights and the document's three layers.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vec.hpp"

namespace korvath {

// Node (col, row) lies at origin + (col, row) * spacing and holds data[col + row * nx]:
// rows of constant z follow each other, x varies fastest. A well-formed grid has nx >= 2,
// nz >= 2, a finite spacing > 0, a finite origin and exactly nx * nz values.
template <class T>
struct Grid {
    Vec2 origin{0.0f, 0.0f};  // (x, z) of node (0, 0)
    float spacing = 1.0f;
    std::uint64_t nx = 0;
    std::uint64_t nz = 0;
    std::vector<T> data;

    bool operator==(const Grid&) const = default;  // floats by IEEE ==
};

using HeightGrid = Grid<float>;
using SculptGrid = Grid<float>;                     // height offsets, m
using PaintGrid = Grid<std::array<std::uint8_t, 4>>;  // weights of ground channels R, G, B, A
using DensityGrid = Grid<std::uint8_t>;             // painted tree density

// A layer held by the document: shared and immutable; null when the layer is absent.
template <class T>
using Layer = std::shared_ptr<const Grid<T>>;

// Changes a layer through `edit` (called with a mutable Grid<T>&) and installs the result
// under a new handle, so that a change is visible by comparing handles. When `layer` is the
// only holder its grid is moved, not copied; otherwise the grid is copied and the other
// holders keep the old values. An absent layer stays absent and `edit` is not called.
template <class T, class Edit>
void edit_layer(Layer<T>& layer, Edit&& edit) {
    if (!layer) return;
    std::shared_ptr<Grid<T>> fresh;
    if (layer.use_count() == 1) {
        // Sole owner: the grid was created mutable, so moving out of it is sound.
        fresh = std::make_shared<Grid<T>>(std::move(const_cast<Grid<T>&>(*layer)));
    } else {
        fresh = std::make_shared<Grid<T>>(*layer);
    }
    layer.reset();
    edit(*fresh);
    layer = std::move(fresh);
}

// Moves a grid into a new shared layer handle.
template <class T>
Layer<T> make_layer(Grid<T> grid) {
    // Created mutable so that edit_layer may later move out of a sole-owned grid.
    return std::make_shared<Grid<T>>(std::move(grid));
}

// Layers compare by contents, never by handle; both absent is equal.
template <class T>
bool layers_equal(const Layer<T>& a, const Layer<T>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace korvath
