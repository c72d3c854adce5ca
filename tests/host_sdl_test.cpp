// The SDL window host under the test command's Xvfb and Mesa: frames drawn and read back
// from the back buffer, GUI textures, and the nested loop of a modal prompt.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>

#include "file_bytes.hpp"
#include "host_sdl.hpp"
#include "render/keep_driver_loaded.hpp"
#include "image_codec.hpp"
#include "render/renderer.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

using test::open_host;

// Paints a red rectangle behind the GUI over the editor's clear colour.
struct Painter final : Application {
    int* frames;
    explicit Painter(int* f) : frames(f) {}
    void update(Host&) override {
        ++*frames;
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2{100.0f, 100.0f}, ImVec2{300.0f, 200.0f},
                                                      IM_COL32(255, 0, 0, 255));
    }
    std::array<float, 4> clear_colour() const override { return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 0.7f}; }
};

TEST(SdlHost, DrawsFramesReadsTheLastBackAndRunsAModalLoop) {
    test::TempDir dir;
    HostTestHooks hooks;
    hooks.quit_after_frames = 2;
    hooks.screenshot = dir.path() / "frame.png";
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{}, hooks);
    ASSERT_TRUE(opened) << opened.error();
    SdlHost& host = **opened;
    std::printf("multisampling %s\n", host.multisampled() ? "granted" : "not granted (retried without)");
    RecordProperty("multisampled", host.multisampled() ? "yes" : "no");

    Rgba8Image image{2, 2, std::vector<std::uint8_t>(16, 200)};
    const ImTextureID texture = host.upload_gui_texture(image);
    EXPECT_NE(texture, nullptr);
    host.release_gui_texture(texture);
    EXPECT_EQ(host.upload_gui_texture(Rgba8Image{2, 2, {}}), nullptr) << "pixels missing";

    int calls = 0;
    host.run_modal([&](FrameKeys&) {
        ImGui::Begin("question");
        ImGui::TextUnformatted("?");
        ImGui::End();
        return ++calls < 3;
    });
    EXPECT_EQ(calls, 3);

    int frames = 0;
    std::unique_ptr<Application> app = host.run([&](Host&) { return std::make_unique<Painter>(&frames); });
    EXPECT_GE(frames, 2);
    app.reset();

    Result<Rgba8Image> shot = decode_image(test::read_bytes(*hooks.screenshot));
    ASSERT_TRUE(shot) << shot.error();
    ASSERT_EQ(shot->width, 1600u);
    ASSERT_EQ(shot->height, 1000u);
    auto px = [&](int x, int y) {
        const std::uint8_t* p = shot->pixels.data() + (static_cast<std::size_t>(y) * shot->width + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(200, 150), (std::array<int, 3>{255, 0, 0})) << "rows from the top";
    EXPECT_EQ(px(1500, 900), (std::array<int, 3>{8, 8, 8})) << "the clear colour";
}

// Draws "鈴" eight times the font's size in white on black, noting it for the font; keeps
// what the atlas of the frame holds of its glyph.
struct BigIdeograph final : Application {
    static constexpr ImWchar kChar = 0x9234;
    static constexpr float kScale = 8.0f;
    static constexpr float kAtX = 200.0f, kAtY = 300.0f;
    ImFontGlyph glyph{};
    bool found = false;
    int atlas_width = 0, atlas_height = 0;
    std::vector<std::uint8_t> alpha;  // the atlas as the frame had it

    void update(Host& host) override {
        host.editor_font().note_text("\u9234");
        ImFont* font = ImGui::GetFont();
        ImGui::GetBackgroundDrawList()->AddText(font, font->FontSize * kScale, ImVec2{kAtX, kAtY}, IM_COL32_WHITE,
                                                "\u9234");
        const ImFontGlyph* g = font->FindGlyphNoFallback(kChar);
        found = g != nullptr;
        if (g != nullptr) glyph = *g;
        unsigned char* pixels = nullptr;
        ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &atlas_width, &atlas_height);
        alpha.assign(pixels, pixels + static_cast<std::size_t>(atlas_width) * atlas_height);
    }
};

// A character the atlas gains between two frames is drawn in the window from the atlas
// uploaded again: every pixel of the enlarged glyph is what the new atlas's texels give
// under bilinear filtering (an atlas left as it was on the GPU would give other pixels).
TEST(SdlHost, ACharacterAddedToTheAtlasIsDrawnFromItsNewTexture) {
    test::TempDir dir;
    HostTestHooks hooks;
    hooks.quit_after_frames = 3;
    hooks.screenshot = dir.path() / "frame.png";
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{}, hooks);
    ASSERT_TRUE(opened) << opened.error();
    SdlHost& host = **opened;
    ASSERT_TRUE(host.editor_font().has_cjk()) << "fonts-droid-fallback is not installed (scripts/setup.sh)";
    std::unique_ptr<Application> app = host.run([](Host&) { return std::make_unique<BigIdeograph>(); });
    const auto& drawn = static_cast<const BigIdeograph&>(*app);
    ASSERT_TRUE(drawn.found) << "the last frame's atlas has the glyph";
    Result<Rgba8Image> shot = decode_image(test::read_bytes(*hooks.screenshot));
    ASSERT_TRUE(shot) << shot.error();

    const ImFontGlyph& g = drawn.glyph;
    const auto texel = [&](int x, int y) {
        x = std::clamp(x, 0, drawn.atlas_width - 1);
        y = std::clamp(y, 0, drawn.atlas_height - 1);
        return static_cast<float>(drawn.alpha[static_cast<std::size_t>(y) * drawn.atlas_width + x]);
    };
    const ImVec2 at{BigIdeograph::kAtX, BigIdeograph::kAtY};
    const float scale = BigIdeograph::kScale;
    const float x0 = at.x + g.X0 * scale, x1 = at.x + g.X1 * scale;
    const float y0 = at.y + g.Y0 * scale, y1 = at.y + g.Y1 * scale;
    double ink = 0.0, off = 0.0;
    int pixels = 0, worst = 0;
    for (int py = static_cast<int>(y0) + 2; py < static_cast<int>(y1) - 2; ++py) {
        for (int px = static_cast<int>(x0) + 2; px < static_cast<int>(x1) - 2; ++px) {
            // The texel coordinates of the pixel's centre, then GL's linear filter.
            const float tx = (g.U0 + (px + 0.5f - x0) / (x1 - x0) * (g.U1 - g.U0)) * drawn.atlas_width - 0.5f;
            const float ty = (g.V0 + (py + 0.5f - y0) / (y1 - y0) * (g.V1 - g.V0)) * drawn.atlas_height - 0.5f;
            const int ix = static_cast<int>(std::floor(tx)), iy = static_cast<int>(std::floor(ty));
            const float fx = tx - ix, fy = ty - iy;
            const float want = (texel(ix, iy) * (1 - fx) + texel(ix + 1, iy) * fx) * (1 - fy) +
                               (texel(ix, iy + 1) * (1 - fx) + texel(ix + 1, iy + 1) * fx) * fy;
            const int got = shot->pixels[(static_cast<std::size_t>(py) * shot->width + px) * 4];
            const int diff = std::abs(got - static_cast<int>(std::lround(want)));
            worst = std::max(worst, diff);
            off += diff;
            ink += want;
            ++pixels;
        }
    }
    ASSERT_GT(pixels, 1000);
    EXPECT_GT(ink / pixels, 20.0) << "the glyph has ink";
    EXPECT_LT(off / pixels, 2.0);
    EXPECT_LE(worst, 16);
    app.reset();
}

void push_key(std::uint32_t type, SDL_Scancode code, std::uint16_t mod) {
    SDL_Event e{};
    e.type = type;
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = code;
    e.key.keysym.mod = mod;
    SDL_PushEvent(&e);
}

// Ends a window loop that is still going long past any machine's need, so that a test of
// what a loop does without a frame limit fails instead of hanging: the loop reads the quit
// event between frames.
class LoopWatchdog {
public:
    explicit LoopWatchdog(std::chrono::seconds bound)
        : thread_([this, bound] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) {
                  fired_ = true;
                  SDL_Event e{};
                  e.type = SDL_QUIT;
                  SDL_PushEvent(&e);
              }
          }) {}
    ~LoopWatchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    bool fired() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

// A prompt closed by Escape (with Ctrl held, or by Enter) gets that key's release never: the
// window below takes it. The next prompt must not start with the key still down.
TEST(SdlHost, APromptDoesNotInheritTheKeysTheLastOneClosedOn) {
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{});
    ASSERT_TRUE(opened) << opened.error();
    SdlHost& host = **opened;
    auto prompt = [](FrameKeys& keys) {
        ImGui::Begin("prompt");
        ImGui::TextUnformatted("Path:");
        ImGui::End();
        return !keys.pressed(Key::Escape);
    };
    // The prompt waits between frames while nothing comes, so its frames are no measure of
    // time: it stays open until its Escape or the watchdog, whichever is first.
    int first_frames = 0;
    bool first_closed = false;
    {
        LoopWatchdog watchdog(std::chrono::seconds{120});
        host.run_modal([&](FrameKeys& keys) {
            if (++first_frames == 1) {
                push_key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL);
                push_key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, KMOD_LCTRL);
            }
            first_closed = !prompt(keys);
            return !first_closed;
        });
        ASSERT_FALSE(watchdog.fired()) << "the first prompt never saw its Escape";
    }
    ASSERT_TRUE(first_closed) << "the first prompt ended before its Escape";

    int frames = 0;
    bool escape_seen = false;
    bool ctrl_seen = false;
    host.run_modal([&](FrameKeys& keys) {
        ++frames;
        escape_seen = escape_seen || keys.down(Key::Escape) || keys.pressed(Key::Escape);
        ctrl_seen = ctrl_seen || keys.ctrl();
        return prompt(keys) && frames < 4;
    });
    EXPECT_EQ(frames, 4) << "the second prompt stayed open";
    EXPECT_FALSE(escape_seen);
    EXPECT_FALSE(ctrl_seen) << "Ctrl stuck would swallow what is typed";
}

// Sends what xdotool sends for two clicks at two places and a Ctrl+Z tap, all before one
// frame, then records which frames saw what. Each frame asks for the next only after an hour:
// a frame that comes sooner without new input was asked for by the host itself.
struct QuickInput final : Application {
    static inline const ImVec2 kFirst{300.0f, 200.0f};
    static inline const ImVec2 kSecond{700.0f, 500.0f};
    int frame = 0;
    std::vector<ImVec2> presses;
    std::vector<ImVec2> releases;
    int release_frame = 0;
    bool tap_seen = false;
    bool ctrl_with_tap = false;
    bool frame_after_release = false;

    static void push_click(ImVec2 at) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = static_cast<int>(at.x);
        e.motion.y = static_cast<int>(at.y);
        SDL_PushEvent(&e);
        e = SDL_Event{};
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.x = static_cast<int>(at.x);
        e.button.y = static_cast<int>(at.y);
        SDL_PushEvent(&e);
        e.type = SDL_MOUSEBUTTONUP;
        e.button.state = SDL_RELEASED;
        SDL_PushEvent(&e);
    }

    void update(Host& host) override {
        ++frame;
        ImGui::Begin("quick");
        ImGui::TextUnformatted("frames");
        ImGui::End();
        if (frame == 2) {
            push_click(kFirst);
            push_click(kSecond);
            push_key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_LCTRL);
            push_key(SDL_KEYDOWN, SDL_SCANCODE_Z, KMOD_LCTRL);
            // xdotool lets go of the modifier first.
            push_key(SDL_KEYUP, SDL_SCANCODE_LCTRL, KMOD_NONE);
            push_key(SDL_KEYUP, SDL_SCANCODE_Z, KMOD_NONE);
        }
        if (host.keys().pressed(Key::Z)) {
            tap_seen = true;
            ctrl_with_tap = host.keys().ctrl();
        }
        if (release_frame != 0 && frame == release_frame + 1) frame_after_release = true;
        const ImGuiIO& io = ImGui::GetIO();
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) presses.push_back(io.MousePos);
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
            releases.push_back(io.MousePos);
            release_frame = frame;
        }
        // The first frame and those after the one under test go on at once, to the input and
        // to the end.
        const bool at_once = frame == 1 || frame_after_release;
        host.request_repaint_after(at_once ? std::chrono::milliseconds{0} : std::chrono::hours{1});
    }
    bool quit_requested() const override {
        return releases.size() >= 2 && frame > release_frame + 1 && tap_seen;
    }
};

TEST(SdlHost, QuickClicksAndAKeyTapBeforeOneFrameAreEachSeenWhereTheyWereAndTheirResultDrawn) {
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{});
    ASSERT_TRUE(opened) << opened.error();
    QuickInput* seen = nullptr;
    std::unique_ptr<Application> app;
    bool waited_out = false;
    {
        LoopWatchdog watchdog(std::chrono::seconds{120});
        app = (*opened)->run([&](Host&) {
            auto a = std::make_unique<QuickInput>();
            seen = a.get();
            return a;
        });
        waited_out = watchdog.fired();
    }
    ASSERT_NE(seen, nullptr);
    auto at = [](ImVec2 p) { return std::array<float, 2>{p.x, p.y}; };
    const std::array<float, 2> first = at(QuickInput::kFirst);
    const std::array<float, 2> second = at(QuickInput::kSecond);
    ASSERT_EQ(seen->presses.size(), 2u) << "two clicks, not one long press";
    ASSERT_EQ(seen->releases.size(), 2u);
    EXPECT_EQ(at(seen->presses[0]), first);
    EXPECT_EQ(at(seen->releases[0]), first);
    EXPECT_EQ(at(seen->presses[1]), second);
    EXPECT_EQ(at(seen->releases[1]), second);
    EXPECT_TRUE(seen->frame_after_release) << "a frame after the last release";
    EXPECT_FALSE(waited_out) << "drawn at once, not at the far deadline";
    EXPECT_TRUE(seen->tap_seen) << "a key pressed and let go before one frame";
    EXPECT_TRUE(seen->ctrl_with_tap) << "with the modifier it was pressed with";
    app.reset();
}

// The mouse tests below mark their own events: the real pointer's, and the window's enter
// and leave events (windows of other tests open on the same display), are kept out while
// they run.
constexpr Uint32 kTestMouse = 7;

int only_test_mouse(void*, SDL_Event* e) {
    switch (e->type) {
        case SDL_MOUSEMOTION: return e->motion.which == kTestMouse ? 1 : 0;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: return e->button.which == kTestMouse ? 1 : 0;
        case SDL_WINDOWEVENT:
            return e->window.event == SDL_WINDOWEVENT_ENTER || e->window.event == SDL_WINDOWEVENT_LEAVE ? 0 : 1;
        default: return 1;
    }
}

// Runs a mouse test's application in a new window with only its own mouse events let
// through; the application as it ended, or null when the window did not open.
template <class App>
App* run_mouse_test(std::unique_ptr<Application>& kept) {
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{});
    EXPECT_TRUE(opened) << (opened ? std::string{} : opened.error());
    if (!opened) return nullptr;
    App* seen = nullptr;
    SDL_SetEventFilter(only_test_mouse, nullptr);
    kept = (*opened)->run([&](Host&) {
        auto a = std::make_unique<App>();
        seen = a.get();
        return a;
    });
    SDL_SetEventFilter(nullptr, nullptr);
    return seen;
}

void push_test_mouse(std::uint32_t type, ImVec2 at) {
    SDL_Event e{};
    e.type = type;
    if (type == SDL_MOUSEMOTION) {
        e.motion.which = kTestMouse;
        e.motion.x = static_cast<int>(at.x);
        e.motion.y = static_cast<int>(at.y);
    } else {
        e.button.which = kTestMouse;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.x = static_cast<int>(at.x);
        e.button.y = static_cast<int>(at.y);
    }
    SDL_PushEvent(&e);
}

// Presses at one place, drags to another and then rests there while frames go on, as a
// brush held still or a dragged point does.
struct RestingDrag final : Application {
    static inline const ImVec2 kPress{300.0f, 200.0f};
    static inline const ImVec2 kRest{613.0f, 427.0f};
    int frame = 0;
    int moved_frame = 0;
    std::vector<ImVec2> after_move;  // the pointer in the frames after the last motion
    HostClock::time_point started = HostClock::now();

    static void push_motion(ImVec2 at, std::uint32_t buttons) {
        SDL_Event e{};
        e.type = SDL_MOUSEMOTION;
        e.motion.x = static_cast<int>(at.x);
        e.motion.y = static_cast<int>(at.y);
        e.motion.which = kTestMouse;
        e.motion.state = buttons;
        SDL_PushEvent(&e);
    }

    void update(Host& host) override {
        ++frame;
        ImGui::Begin("drag");
        ImGui::TextUnformatted("frames");
        ImGui::End();
        if (frame == 2) {
            push_motion(kPress, 0);
            SDL_Event e{};
            e.type = SDL_MOUSEBUTTONDOWN;
            e.button.which = kTestMouse;
            e.button.button = SDL_BUTTON_LEFT;
            e.button.state = SDL_PRESSED;
            e.button.x = static_cast<int>(kPress.x);
            e.button.y = static_cast<int>(kPress.y);
            SDL_PushEvent(&e);
        } else if (frame == 4) {
            push_motion(kRest, SDL_BUTTON_LMASK);
        } else if (moved_frame == 0 && ImGui::GetIO().MousePos.x == kRest.x) {
            moved_frame = frame;
        } else if (moved_frame != 0) {
            after_move.push_back(ImGui::GetIO().MousePos);
        }
        // Frames without input, as a brush asks for while it is held still.
        host.request_repaint_after(std::chrono::milliseconds{10});
    }
    bool quit_requested() const override {
        return after_move.size() >= 3 || HostClock::now() - started > std::chrono::seconds{120};
    }
};

TEST(SdlHost, APointerRestingAfterADragStaysWhereItsLastMotionLeftIt) {
    std::unique_ptr<Application> app;
    RestingDrag* seen = run_mouse_test<RestingDrag>(app);
    ASSERT_NE(seen, nullptr);
    ASSERT_NE(seen->moved_frame, 0) << "the motion was seen";
    ASSERT_EQ(seen->after_move.size(), 3u);
    for (const ImVec2& p : seen->after_move) {
        EXPECT_EQ(p.x, RestingDrag::kRest.x);
        EXPECT_EQ(p.y, RestingDrag::kRest.y);
    }
    app.reset();
}

// A whole drag (press, moves, release) sent during one frame, as a quick flick does while a
// frame is slow.
struct OneFrameDrag final : Application {
    static inline const ImVec2 kPress{300.0f, 200.0f};
    static inline const ImVec2 kEnd{520.0f, 330.0f};
    int frame = 0;
    std::vector<ImVec2> presses;
    std::vector<ImVec2> releases;
    bool dragged_while_down = false;  // a frame with the button down past the drag threshold
    HostClock::time_point started = HostClock::now();

    void update(Host& host) override {
        ++frame;
        ImGui::Begin("flick");
        ImGui::TextUnformatted("frames");
        ImGui::End();
        if (frame == 2) {
            push_test_mouse(SDL_MOUSEMOTION, kPress);
            push_test_mouse(SDL_MOUSEBUTTONDOWN, kPress);
            push_test_mouse(SDL_MOUSEMOTION, ImVec2{400.0f, 260.0f});
            push_test_mouse(SDL_MOUSEMOTION, kEnd);
            push_test_mouse(SDL_MOUSEBUTTONUP, kEnd);
        }
        const ImGuiIO& io = ImGui::GetIO();
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) presses.push_back(io.MousePos);
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) dragged_while_down = true;
        if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) releases.push_back(io.MousePos);
        host.request_repaint_after(std::chrono::milliseconds{10});
    }
    bool quit_requested() const override {
        return !releases.empty() || HostClock::now() - started > std::chrono::seconds{120};
    }
};

TEST(SdlHost, ADragSentDuringOneFrameIsSeenAsAPressADragAndARelease) {
    std::unique_ptr<Application> app;
    OneFrameDrag* seen = run_mouse_test<OneFrameDrag>(app);
    ASSERT_NE(seen, nullptr);
    auto at = [](ImVec2 p) { return std::array<float, 2>{p.x, p.y}; };
    ASSERT_EQ(seen->presses.size(), 1u);
    EXPECT_EQ(at(seen->presses[0]), at(OneFrameDrag::kPress)) << "pressed where the button went down";
    EXPECT_TRUE(seen->dragged_while_down) << "not a click where it ended";
    ASSERT_EQ(seen->releases.size(), 1u);
    EXPECT_EQ(at(seen->releases[0]), at(OneFrameDrag::kEnd));
    app.reset();
}

// Draws until its window has the keyboard, which the X server tells in its own time: on a
// loaded machine often after the first frames.
struct AwaitFocus final : Application {
    SDL_Window* window;
    explicit AwaitFocus(SDL_Window* w) : window(w) {}
    void update(Host& host) override { host.request_repaint_after(std::chrono::milliseconds{10}); }
    bool quit_requested() const override { return (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0; }
};

// The test command's Mesa draws on the CPU, where the window goes without multisampling (the
// dressed view would take seconds per frame with it). The window has the keyboard from the
// start, so a shortcut works before any click into it.
TEST(SdlHost, OpensWithoutMultisamplingOnASoftwareRasteriserAndHasTheKeyboard) {
    Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{});
    ASSERT_TRUE(opened) << opened.error();
    SdlHost& host = **opened;
    const std::string renderer = current_gl_renderer();
    EXPECT_EQ(host.software_renderer(), is_software_renderer(renderer)) << renderer;
    if (host.software_renderer()) {
        EXPECT_FALSE(host.multisampled()) << renderer;
    }
    std::unique_ptr<Application> app;
    {
        LoopWatchdog watchdog(std::chrono::seconds{120});
        app = host.run([&](Host&) { return std::make_unique<AwaitFocus>(host.window()); });
        EXPECT_FALSE(watchdog.fired()) << "no keyboard without a click";
    }
    EXPECT_NE(SDL_GetWindowFlags(host.window()) & SDL_WINDOW_INPUT_FOCUS, 0u);
    app.reset();
}

// A frame that does not end: the signal comes while it runs.
struct StuckFrame final : Application {
    void update(Host&) override {
        std::raise(SIGTERM);
        std::this_thread::sleep_for(std::chrono::minutes{10});
    }
};

// Waits for input after its first frame; the signal comes while it waits. On a loaded machine
// the first frame alone may take longer than the grace a frame in progress gets, so the signal
// waits for the frame's end (the loop asks whether to quit once it is shown).
struct IdleAfterOneFrame final : Application {
    int frames = 0;
    std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
    void update(Host&) override {
        if (++frames == 1) {
            std::thread([shown = shown] {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes{2};
                while (!shown->load() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{10});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds{300});
                // SIGTERM: a test command run as a background job ignores SIGINT.
                kill(getpid(), SIGTERM);
            }).detach();
        }
    }
    bool quit_requested() const override {
        if (frames >= 1) shown->store(true);
        return false;
    }
};

TEST(SdlHostDeathTest, AStopSignalEndsAWaitingLoopAtOnceAndAStuckFrameWithinSeconds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run_until_stopped = [](auto make) {
        Result<std::unique_ptr<SdlHost>> opened = open_host(WindowOptions{});
        if (!opened) std::_Exit(2);
        std::unique_ptr<Application> app = (*opened)->run([&](Host&) { return make(); });
        std::_Exit(3);  // the loop ended by itself
    };
    EXPECT_EXIT(run_until_stopped([] { return std::make_unique<IdleAfterOneFrame>(); }), testing::ExitedWithCode(3),
                "");
    const HostClock::time_point started = HostClock::now();
    EXPECT_EXIT(run_until_stopped([] { return std::make_unique<StuckFrame>(); }), testing::KilledBySignal(SIGTERM),
                "");
    // Far above the child's start and its grace, far below the stuck frame's ten minutes.
    EXPECT_LT(HostClock::now() - started, std::chrono::minutes{2}) << "not after the stuck frame's minutes";
}

}  // namespace
}  // namespace korvath
