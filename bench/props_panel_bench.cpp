// One headless frame of the Scenery tab's props and billboards sections as a user sees them
// in a dressed project: 200 props (30 of them of custom models, the rest from the catalogue)
// and 20 project images, a billboard selected; the thumbnails already made.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <imgui.h>

#include "app.hpp"
#include "billboards_panel.hpp"
#include "host_null.hpp"
#include "image_codec.hpp"
#include "images.hpp"
#include "props_panel.hpp"

namespace korvath {
namespace {

void BM_PropsAndBillboardsSections(benchmark::State& state) {
    NullHost host;
    App app = create_app(host);
    for (int i = 0; i < 20; ++i) {
        const auto shade = static_cast<std::uint8_t>(10 * i);
        app.doc.images.push_back(
            *import_user_image(fmt::format("image{}.png", i), *encode_png(filled_image(64, 32, shade, 40, 90, 255))));
    }
    for (int i = 0; i < 200; ++i) {
        Prop p;
        p.model = i < 30 ? fmt::format("/models/custom{}.glb", i) : std::string(PROP_CATALOGUE[i % 18].id);
        p.image = app.doc.images[static_cast<std::size_t>(i % 20)].id;
        p.pos = Vec3{static_cast<float>(i), 0.0f, 0.0f};
        app.doc.props.push_back(p);
    }
    app.doc.props[100].model = "gen/billboard";
    app.selected_prop = 100;
    const auto frame = [&] {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{250.0f, 1000.0f});
        ImGui::Begin("side");
        show_props_section(app, host);
        ImGui::Separator();
        show_billboards_section(app, host);
        ImGui::End();
        host.end_frame();
    };
    frame();  // thumbnails and models
    for (auto _ : state) frame();
}
BENCHMARK(BM_PropsAndBillboardsSections)->Unit(benchmark::kMicrosecond);

// The frame of an empty window on the same host, to tell the sections from ImGui's own cost.
void BM_EmptySideWindow(benchmark::State& state) {
    NullHost host;
    for (auto _ : state) {
        host.begin_frame();
        ImGui::SetNextWindowPos(ImVec2{0.0f, 0.0f});
        ImGui::SetNextWindowSize(ImVec2{250.0f, 1000.0f});
        ImGui::Begin("side");
        ImGui::End();
        host.end_frame();
    }
}
BENCHMARK(BM_EmptySideWindow)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
