// Snapshots and equality of a large document: 20 roads x 500 points, three 513 x 513 layers.
#include <benchmark/benchmark.h>

#include "doc.hpp"

namespace korvath {
namespace {

// The 513 nodes span 512 intervals of 3.90625, which is 2000, so the grid runs from -1000 to +1000
// on both axes.
template <class T>
Layer<T> full_layer(T value) {
    Grid<T> g;
    g.origin = {-1000.0f, -1000.0f};
    g.spacing = 3.90625f;
    g.nx = 513;
    g.nz = 513;
    g.data.assign(513 * 513, value);
    return make_layer(std::move(g));
}

Doc large_doc() {
    Doc d = default_doc();
    for (int r = 0; r < 20; ++r) {
        Road road;
        for (int i = 0; i < 500; ++i) {
            road.points.push_back(CtrlPt{{float(i), 0.0f, float(r)}, 10.0f, 0.0f, std::nullopt});
        }
        d.roads.push_back(std::move(road));
    }
    d.sculpt = full_layer(0.5f);
    d.paint = full_layer(std::array<std::uint8_t, 4>{255, 0, 0, 0});
    // The braces' explicit type makes T an 8-bit integer; a plain 3 would deduce a layer of int.
    d.tree_density = full_layer(std::uint8_t{3});
    return d;
}

void BM_CloneDoc(benchmark::State& state) {
    const Doc d = large_doc();
    for (auto _ : state) {
        // The copy dies at the end of each pass, so its destruction is timed along with the
        // cloning.
        Doc c = clone_doc(d);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_CloneDoc)->Unit(benchmark::kMicrosecond);

void BM_DocEquality(benchmark::State& state) {
    const Doc a = large_doc();
    const Doc b = clone_doc(a);  // shares the layers: contents are compared all the same
    for (auto _ : state) {
        // The two documents are equal, so no difference can end the comparison early.
        bool eq = a == b;
        benchmark::DoNotOptimize(eq);
    }
}
BENCHMARK(BM_DocEquality)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvath
