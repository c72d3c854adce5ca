#pragma once
// The editor's window: SDL2 with an OpenGL 3.3 core context through libepoxy (24-bit
// depth, no stencil, 4x multisampling, retried without it where the window or context is
// refused or the context's renderer is a software rasteriser such as Mesa's llvmpipe), which
// asks for the keyboard focus when it opens; Dear ImGui with its SDL2 and OpenGL3 backends, and an event-driven loop that
// draws a frame when input, a repaint request or a requested deadline comes, and one more
// after input or after a frame in which the GUI saw a button or key change (ImGui's SDL
// backend holds a press that was released before the frame down for that frame and shows
// the release in the next, so the edit of a short click happens a frame after its events;
// its result is drawn in the frame after that). A key released in the batch of events that
// pressed a key, and a mouse press after another press or release in one batch, are held back
// with all after them for the next frame, so quick taps and clicks each count, each where it
// happened.
//
// Each frame: the backends' and ImGui's new frame, the application's update, Render, the
// view callbacks' prepare, the clear colour, ImGui's draw data, the end of the view frame,
// the swap. File dialogs are zenity's where it runs, else the window's own path prompt in a
// nested loop (path_prompt.hpp).
//
// Test hooks come from the environment, never from the command line (every argument is a
// project path): KORVATH_QUIT_AFTER_FRAMES=N closes the window after N frames drawn in a
// row with no job pending, or after KORVATH_QUIT_TIMEOUT_S seconds (default 120);
// KORVATH_SCREENSHOT=file.png writes the last frame drawn (the back buffer before the swap).

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host.hpp"
#include "result.hpp"
#include "vec.hpp"

struct SDL_Window;
union SDL_Event;  // complete where the host's members are used

namespace korvath {

// What the window runs: the per-frame update and the hooks the host asks about.
class Application {
public:
    Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;
    virtual ~Application() = default;

    virtual void update(Host& host) = 0;
    // How often ImGui's memory (window places, the panels' sizes) is written to its file.
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds{30}; }
    virtual std::array<float, 4> clear_colour() const { return {0.0f, 0.0f, 0.0f, 1.0f}; }
    // Whether ImGui's memory is kept in a file between runs.
    virtual bool persist_gui_memory() const { return false; }
    // Whether a background job is still to answer (the quit-after-frames hook waits).
    virtual bool busy() const { return false; }
    // Whether the application ends the run itself (after the frame just drawn).
    virtual bool quit_requested() const { return false; }
    // SDL_AUDIODEVICEREMOVED: which device, and whether it was a capture device.
    virtual void audio_device_removed(std::uint32_t /*device*/, bool /*capture*/) {}
};

using AppCreator = std::function<std::unique_ptr<Application>(Host& host)>;

struct WindowOptions {
    std::string title = "korvath";
    Vec2 inner_size{1600.0f, 1000.0f};  // logical pixels
};

// The test hooks (see above), read from the environment by from_environment.
struct HostTestHooks {
    std::optional<std::uint64_t> quit_after_frames;
    std::chrono::seconds quit_timeout{120};
    std::optional<std::filesystem::path> screenshot;

    static HostTestHooks from_environment();
};

class SdlHost final : public Host {
public:
    // The window, its GL context and ImGui. Fails with a readable message when SDL has no
    // display, or no OpenGL 3.3 core context can be had.
    static Result<std::unique_ptr<SdlHost>> open(const WindowOptions& options, HostTestHooks hooks = {});
    ~SdlHost() override;

    bool gpu_available() const override { return true; }
    void request_repaint_after(std::chrono::milliseconds delay) override;
    HostClock::time_point now() const override { return HostClock::now(); }
    ImTextureID upload_gui_texture(const Rgba8Image& image) override;
    void release_gui_texture(ImTextureID texture) override;

    // Makes the application (the GL context current, so its renderer can be created) and
    // runs frames until the window closes. Returns the application, to be dropped while the
    // host (and its context) still lives. ImGui's memory is written once more first.
    std::unique_ptr<Application> run(const AppCreator& creator);

    // Frames of the nested loop of a modal question, each calling `body` inside an ImGui
    // frame of the prompt's own context, until it returns false or the window is closed
    // (which ends the outer loop as well).
    void run_modal(const std::function<bool(FrameKeys&)>& body);

    // Whether multisampling was granted (false after the retry without it).
    bool multisampled() const { return multisampled_; }
    // Whether the context draws on the CPU (is_software_renderer of its GL_RENDERER).
    bool software_renderer() const { return software_renderer_; }
    SDL_Window* window() const { return window_; }

private:
    SdlHost();
    void process_event(const SDL_Event& event, bool& input);
    // Feeds one event to the frame being gathered, or holds it (and all after it) back for
    // the next frame when it releases a key after a key press of this same gathering,
    // presses a mouse button after another button's press or release, or is a mouse event
    // after a click.
    void gather_event(const SDL_Event& event, bool& input);
    // Starts a gathering: the events held back last time first.
    void gather_held_events(bool& input);
    // The backends' and ImGui's new frame, the pointer where the gathered events left it.
    void new_gui_frame();
    void draw_and_swap(const std::array<float, 4>& clear);

    SDL_Window* window_ = nullptr;
    void* gl_context_ = nullptr;
    ImGuiContext* gui_ = nullptr;
    ImGuiContext* prompt_gui_ = nullptr;  // the modal prompt's own, made on first use
    std::string ini_path_;
    std::uint32_t wake_event_ = 0;
    bool multisampled_ = false;
    bool software_renderer_ = false;
    bool quit_ = false;
    std::optional<HostClock::time_point> deadline_;
    std::vector<SDL_Event> held_events_;
    bool key_pressed_in_gathering_ = false;
    bool mouse_button_in_gathering_ = false;
    bool mouse_moved_in_gathering_ = false;
    std::array<bool, 3> buttons_down_{};  // ImGui's left, right, middle, as the handled events left them
    std::optional<ImVec2> gathered_pointer_;  // window coordinates of the last mouse event, while inside
    Application* app_ = nullptr;
    HostTestHooks hooks_;
};

// The whole run of a window over `creator`'s application: open, run, the application
// dropped, the host shut down. Returns the host's failure to start.
Status run_window(const WindowOptions& options, const AppCreator& creator);

}  // namespace korvath
