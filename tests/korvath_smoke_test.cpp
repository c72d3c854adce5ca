// The real program under the test command's Xvfb: it starts on a small project with
// --look framing its road, draws, writes its last frame through the test hooks and ends
// with status 0; without a usable display it ends with "Error: " and status 1.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app.hpp"
#include "assets.hpp"
#include "camera.hpp"
#include "export/dds.hpp"
#include "host_null.hpp"
#include "image_codec.hpp"
#include "project_file.hpp"
#include "render/shade.hpp"
#include "render/upload.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace korvath {
namespace {

// Runs the program with `args` and the environment plus `env`, its standard error into
// `err`; returns its exit status (-1 when a signal ended it).
int run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::filesystem::path& err) {
    std::vector<std::string> argv_s{KORVATH_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s(env);
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);  // the first of a name counts
    std::vector<char*> envp;
    for (std::string& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -2;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -3;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<std::size_t>(in.gcount()));
    return text;
}

// A closed main road of 24 points on a circle of 120 m around the origin, in asphalt_dark.
Doc ring_project() {
    Doc doc = default_doc();
    Road road;
    road.kind = RoadKind::Main;
    road.closed = true;
    road.profile = default_profile();
    road.profile.asphalt = "asphalt_dark";
    for (int i = 0; i < 24; ++i) {
        const float a = static_cast<float>(i) / 24.0f * 6.2831853f;
        CtrlPt p;
        p.pos = Vec3{120.0f * std::cos(a), 0.0f, 120.0f * std::sin(a)};
        p.width = 12.0f;
        road.points.push_back(p);
    }
    doc.roads.push_back(road);
    return doc;
}

TEST(KorvathProgram, WithoutADisplayEndsWithErrorAndStatus1) {
    test::TempDir dir;
    const int status = run_program({}, {"SDL_VIDEODRIVER=dummy", "XDG_CACHE_HOME=" + (dir.path() / "cache").string()},
                                   dir.path() / "err.txt");
    EXPECT_EQ(status, 1);
    const std::string err = read_text(dir.path() / "err.txt");
    EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(KorvathProgram, DrawsTheProjectGivenOnTheCommandLine) {
    test::TempDir dir;
    const Doc doc = ring_project();
    const std::filesystem::path project = dir.path() / "ring.korvath";
    ASSERT_TRUE(save_doc_file(project, doc));
    // KORVATH_SMOKE_SHOT keeps the frame for a look by hand.
    const char* keep = std::getenv("KORVATH_SMOKE_SHOT");
    const std::filesystem::path shot = keep != nullptr ? std::filesystem::path(keep) : dir.path() / "shot.png";
    const std::string look = "0,0,330,0.8,0.9";
    // A damaged memory file of the GUI is ImGui's to ignore; the run writes a sound one.
    const std::filesystem::path ini = dir.path() / "cache" / "korvath" / "imgui.ini";
    std::filesystem::create_directories(ini.parent_path());
    {
        std::ofstream junk(ini, std::ios::binary);
        junk << "[Window][\x01\xff\n[[[\nSize=nan,-5\n[Korvath][Panels]\nSideWidth=-1e30\n" << std::string(3, '\0');
    }
    const int status = run_program({project.string(), "--look", look},
                                   {"KORVATH_QUIT_AFTER_FRAMES=3", "KORVATH_QUIT_TIMEOUT_S=240",
                                    "KORVATH_SCREENSHOT=" + shot.string(), "SDL_AUDIODRIVER=dummy",
                                    "XDG_CACHE_HOME=" + (dir.path() / "cache").string()},
                                   dir.path() / "err.txt");
    ASSERT_EQ(status, 0) << read_text(dir.path() / "err.txt");
    EXPECT_NE(read_text(ini).find("[Korvath][Panels]\nSideWidth=250\n"), std::string::npos) << read_text(ini);
    const std::string bytes = read_text(shot);
    Result<Rgba8Image> image =
        decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->width, 1600u);
    ASSERT_EQ(image->height, 1000u);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = image->pixels.data() + (static_cast<std::size_t>(y) * image->width + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };

    // Not blank: many colours, not all the clear colour.
    std::set<int> colours;
    for (std::uint32_t y = 0; y < image->height; y += 3) {
        for (std::uint32_t x = 0; x < image->width; x += 3) {
            const auto c = px(x, y);
            colours.insert((c[0] << 16) | (c[1] << 8) | c[2]);
        }
    }
    EXPECT_GT(colours.size(), 200u);

    // The menu bar's row: ImGui's menu-bar grey across the top, with the light "File" text.
    int bar = 0;
    int bright = 0;
    for (std::uint32_t x = 0; x < image->width; ++x) {
        const auto c = px(x, 3);
        if (std::abs(c[0] - 36) <= 3 && std::abs(c[1] - 36) <= 3 && std::abs(c[2] - 36) <= 3) ++bar;
    }
    for (std::uint32_t y = 2; y < 18; ++y) {
        for (std::uint32_t x = 0; x < 40; ++x) bright += px(x, y)[0] > 150 ? 1 : 0;
    }
    EXPECT_GT(bar, 1500);
    EXPECT_GT(bright, 10);

    // The track's asphalt: the road item's shading under the view's sun and fog, flat and
    // facing up, at the distance of the ring from the eye, its texture by its average colour.
    NullHost host;
    App app = create_app(host);
    app.doc = doc;
    OrbitCamera camera;
    camera.target = Vec3{0.0f};
    camera.distance = 330.0f;
    camera.yaw = 0.8f;
    camera.pitch = 0.9f;
    const Vec3 eye = camera_eye(camera);
    Globals g;
    g.light_dir = Vec4{0.28221628f, 0.94072086f, 0.18814418f, 0.0f};
    g.eye = Vec4{eye, 1.0f};
    g.fog = Vec4{0.74f, 0.82f, 0.90f, 0.00018f};
    g.sky = Vec4{0.42f, 0.60f, 0.85f, 1.0f};
    SceneItem road;
    road.material = material_by_name("asphalt_dark");
    road.gloss = 0.0f;
    const MeshUniform uniform = mesh_uniform_for(road);
    const auto& single = std::get<SingleMaterial>(road.material);
    test::Samples samples;
    samples.c0 = texture_average_colour(single.colour);
    samples.c1 = Vec4{0.5f, 0.5f, 1.0f, 1.0f};  // a flat normal
    test::Fragment f;
    f.world = Vec3{120.0f, 0.0f, 0.0f};
    const Vec4 want = test::shade(g, uniform, f, samples).value();
    const std::array<int, 3> target{test::to_byte(want.r), test::to_byte(want.g), test::to_byte(want.b)};

    std::size_t view_pixels = 0;
    std::size_t asphalt = 0;
    for (std::uint32_t y = 40; y < 760; ++y) {
        for (std::uint32_t x = 260; x < 1600; ++x) {
            ++view_pixels;
            const auto c = px(x, y);
            if (std::abs(c[0] - target[0]) <= 14 && std::abs(c[1] - target[1]) <= 14 && std::abs(c[2] - target[2]) <= 14) {
                ++asphalt;
            }
        }
    }
    std::printf("asphalt near (%d, %d, %d): %zu of %zu view pixels\n", target[0], target[1], target[2], asphalt,
                view_pixels);
    EXPECT_GT(asphalt * 100, view_pixels) << "asphalt near (" << target[0] << ", " << target[1] << ", " << target[2]
                                          << ") in " << asphalt << " of " << view_pixels << " pixels";
}

}  // namespace
}  // namespace korvath
