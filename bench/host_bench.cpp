// One empty frame of the null host: the floor every GUI frame of the editor stands on.
// After the first frames it must allocate nothing.
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "host_null.hpp"

namespace {

using korvath::bench::allocation_count;

void BM_EmptyNullHostFrame(benchmark::State& state) {
    ImGui::SetAllocatorFunctions(korvath::bench::counting_imgui_alloc, korvath::bench::counting_imgui_free);
    const long at_start = allocation_count();
    korvath::NullHost host;
    for (int i = 0; i < 10; ++i) {  // warm up: windows, draw lists and buffers reach their size
        host.begin_frame();
        host.end_frame();
    }
    const long before = allocation_count();
    for (auto _ : state) {
        host.begin_frame();
        host.end_frame();
    }
    const long in_loop = allocation_count() - before;
    // The loop's count includes the benchmark library's own rare allocations; 1000 frames
    // outside it count the host's alone.
    const long after = allocation_count();
    for (int i = 0; i < 1000; ++i) {
        host.begin_frame();
        host.end_frame();
    }
    const long outside = allocation_count() - after;
    state.counters["allocs_setting_up"] = static_cast<double>(before - at_start);  // the count works
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(in_loop) / static_cast<double>(state.iterations()));
    state.counters["allocs_in_1000_frames"] = static_cast<double>(outside);
}
BENCHMARK(BM_EmptyNullHostFrame);

}  // namespace

namespace {

// The editor font's atlas as the window builds it at start (argument 0) and after the
// editor has shown N distinct ideographs (argument N; 20902 is every CJK Unified Ideograph
// with the 11172 Hangul syllables, the atlas a whole-range font would cost).
void BM_EditorFontAtlas(benchmark::State& state) {
    korvath::EditorFont font;
    const auto shown = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t i = 0; i < shown && i < 20902; ++i) font.note_char(0x4E00 + i);
    if (shown > 20902) {
        for (std::uint32_t c = 0xAC00; c <= 0xD7A3; ++c) font.note_char(c);
    }
    ImFontAtlas atlas;
    for (auto _ : state) {
        font.build(atlas);
        benchmark::DoNotOptimize(atlas.TexPixelsAlpha8);
    }
    state.counters["width"] = static_cast<double>(atlas.TexWidth);
    state.counters["height"] = static_cast<double>(atlas.TexHeight);
    int glyphs = 0;
    for (const ImFont* f : atlas.Fonts) glyphs += f->Glyphs.Size;
    state.counters["glyphs"] = glyphs;
    // What the window's renderer uploads: the atlas as RGBA, four bytes a texel.
    state.counters["rgba_MiB"] = static_cast<double>(atlas.TexWidth) * atlas.TexHeight * 4.0 / (1 << 20);
}
BENCHMARK(BM_EditorFontAtlas)->Arg(0)->Arg(300)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
