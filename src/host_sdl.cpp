#include "host_sdl.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <SDL.h>
#include <dlfcn.h>
#include <semaphore.h>
#include <link.h>
#include <epoxy/gl.h>
#include <fmt/format.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include "file_dialogs.hpp"
#include "file_io.hpp"
#include "geo/cache.hpp"
#include "image_codec.hpp"
#include "path_prompt.hpp"
#include "render/renderer.hpp"
#include "render/view.hpp"
#include "sanitizers.hpp"

namespace korvath {

namespace {

constexpr const char* kGlslVersion = "#version 330";
// How long the nested prompt loop sleeps at most between frames while nothing happens.
constexpr int kPromptWaitMs = 100;

std::optional<std::uint64_t> env_count(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0') return std::nullopt;
    return n;
}

bool is_input_event(std::uint32_t type) {
    switch (type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL: return true;
        default: return false;
    }
}

// ImGui's button index (0 left, 1 right, 2 middle) of an SDL button, -1 for the others.
int gui_mouse_button(std::uint8_t sdl_button) {
    switch (sdl_button) {
        case SDL_BUTTON_LEFT: return 0;
        case SDL_BUTTON_RIGHT: return 1;
        case SDL_BUTTON_MIDDLE: return 2;
        default: return -1;
    }
}

int sdl_mouse_button(int gui_button) {
    return gui_button == 0 ? SDL_BUTTON_LEFT : gui_button == 1 ? SDL_BUTTON_RIGHT : SDL_BUTTON_MIDDLE;
}

bool is_mouse_event(std::uint32_t type) {
    return type == SDL_MOUSEMOTION || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP || type == SDL_MOUSEWHEEL;
}

// Whether the GUI saw a mouse button or key go down or up in the frame just drawn: what the
// application did about it is shown only by the next frame.
bool gui_saw_button_or_key_change() {
    const ImGuiIO& io = ImGui::GetIO();
    for (int i = 0; i < IM_ARRAYSIZE(io.MouseDown); ++i) {
        if (io.MouseClicked[i] || io.MouseReleased[i]) return true;
    }
    for (int i = 0; i < IM_ARRAYSIZE(io.KeysDown); ++i) {
        const bool pressed = io.KeysDown[i] && io.KeysDownDuration[i] == 0.0f;
        const bool released = !io.KeysDown[i] && io.KeysDownDurationPrev[i] >= 0.0f;
        if (pressed || released) return true;
    }
    return false;
}

// Each GUI context keeps the keys it saw go down; the window's and the prompt's see each
// other's releases never.
void forget_held_keys(ImGuiIO& io) {
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    io.KeyCtrl = io.KeyShift = io.KeyAlt = io.KeySuper = false;
}

// The window and context with the given multisampling; nothing (both released) on refusal.
std::pair<SDL_Window*, SDL_GLContext> open_window(const WindowOptions& options, bool multisample) {
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, multisample ? 1 : 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLESAMPLES, multisample ? 4 : 0);
    const int w = std::max(1, static_cast<int>(options.inner_size.x));
    const int h = std::max(1, static_cast<int>(options.inner_size.y));
    // Hidden until its context is settled: a window reopened without multisampling never shows.
    SDL_Window* window =
        SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h,
                         SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (window == nullptr) return {nullptr, nullptr};
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        SDL_DestroyWindow(window);
        return {nullptr, nullptr};
    }
    return {window, context};
}

// The pixels of the current read buffer, rows from the top.
Rgba8Image read_back_buffer(int width, int height) {
    Rgba8Image image;
    if (width <= 0 || height <= 0) return image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * static_cast<std::size_t>(height));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    image.pixels.resize(bottom_up.size());
    for (int y = 0; y < height; ++y) {
        std::memcpy(image.pixels.data() + static_cast<std::size_t>(y) * row,
                    bottom_up.data() + static_cast<std::size_t>(height - 1 - y) * row, row);
    }
    return image;
}

#if defined(KORVATH_ADDRESS_SANITIZER)
// Mesa's DRI driver is unloaded when the display closes; a leak check after that cannot name
// the module of the driver's own allocations, so under the sanitizers it stays loaded and
// its leaks can be suppressed by name.
int keep_driver_loaded(dl_phdr_info* info, std::size_t, void*) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "_dri.so") != nullptr) {
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
    return 0;
}
#endif

// ---- Stop signals ----
//
// SIGINT and SIGTERM end the run like closing the window. SDL's own handlers only post a
// quit event that the loop reads between frames, so a frame that takes long (a software
// rasteriser, a huge view) would hold a Ctrl+C back for as long. The handler here notes
// the signal and wakes a watcher thread, which wakes the loop and, when the run has still
// not ended after kStopGrace, ends the process by the signal itself (a file dialog the frame
// waits for first, so that it does not stay open without its editor). That loses nothing a
// closed window would keep: the project is written only by Save (through a temporary file
// and a rename), and detached jobs end with the process either way. A second signal ends
// the process at once.

constexpr std::chrono::seconds kStopGrace{2};

std::atomic<int> g_stop_signal{0};
sem_t g_stop_wake;
std::mutex g_stop_mutex;
std::shared_ptr<RepaintSignal> g_stop_repaint;  // the open host's, under g_stop_mutex

void die_by_signal(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // where the default action does not end the process
}

void on_stop_signal(int sig) {
    int none = 0;
    if (!g_stop_signal.compare_exchange_strong(none, sig)) die_by_signal(sig);
    sem_post(&g_stop_wake);
}

void watch_stop_signal() {
    while (sem_wait(&g_stop_wake) != 0) {
    }
    {
        std::lock_guard lock(g_stop_mutex);
        if (g_stop_repaint) g_stop_repaint->request();
    }
    std::this_thread::sleep_for(kStopGrace);
    // A frame blocked in a file dialog: the dialog goes too, not left open without its editor.
    signal_running_child_process(SIGTERM);
    die_by_signal(g_stop_signal.load());
}

// Once per process, before SDL_Init (which is told to leave the two signals alone).
void install_stop_signal_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        sem_init(&g_stop_wake, 0, 0);
        std::thread(watch_stop_signal).detach();
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (const int sig : {SIGINT, SIGTERM}) {
            // A signal the editor was started ignoring (a background job's SIGINT, nohup)
            // stays ignored, as SDL's own handlers leave it.
            struct sigaction before {};
            if (sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            sigaction(sig, &action, nullptr);
        }
    });
}

bool stop_signal_received() { return g_stop_signal.load(std::memory_order_relaxed) != 0; }

void init_gui_backends(SDL_Window* window, void* context) {
    ImGui_ImplSDL2_InitForOpenGL(window, context);
    ImGui_ImplOpenGL3_Init(kGlslVersion);
}

void shutdown_gui(ImGuiContext* gui) {
    if (gui == nullptr) return;
    ImGui::SetCurrentContext(gui);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext(gui);
}

}  // namespace

HostTestHooks HostTestHooks::from_environment() {
    HostTestHooks hooks;
    hooks.quit_after_frames = env_count("KORVATH_QUIT_AFTER_FRAMES");
    if (const std::optional<std::uint64_t> s = env_count("KORVATH_QUIT_TIMEOUT_S")) {
        hooks.quit_timeout = std::chrono::seconds{static_cast<std::chrono::seconds::rep>(*s)};
    }
    if (const char* shot = std::getenv("KORVATH_SCREENSHOT"); shot != nullptr && *shot != '\0') hooks.screenshot = shot;
    return hooks;
}

// ---- Opening and closing ----

SdlHost::SdlHost()
    : Host([event = SDL_RegisterEvents(1)] {
          SDL_Event e{};
          e.type = event;
          SDL_PushEvent(&e);  // SDL's queue takes events from any thread
      }) {}

Result<std::unique_ptr<SdlHost>> SdlHost::open(const WindowOptions& options, HostTestHooks hooks) {
    install_stop_signal_handlers();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail("could not start the window system: {}", SDL_GetError());
    auto [window, context] = open_window(options, true);
    bool multisampled = window != nullptr;
    if (window == nullptr) {
        // Some drivers refuse multisampled windows: the view goes without.
        std::tie(window, context) = open_window(options, false);
    }
    bool software = false;
    if (window != nullptr) {
        SDL_GL_MakeCurrent(window, context);
        software = is_software_renderer(current_gl_renderer());
        if (multisampled && software) {
            // A rasteriser on the CPU draws the dressed view at seconds per frame with 4x
            // multisampling and at a few frames per second without.
            SDL_GL_DeleteContext(context);
            SDL_DestroyWindow(window);
            std::tie(window, context) = open_window(options, false);
            multisampled = false;
            if (window != nullptr) SDL_GL_MakeCurrent(window, context);
        }
    }
    if (window == nullptr) {
        std::string why = SDL_GetError();
        SDL_Quit();
        return fail("could not open an OpenGL 3.3 core window: {}", why);
    }
    if (epoxy_gl_version() < 33) {
        const int version = epoxy_gl_version();
        SDL_GL_DeleteContext(context);
        SDL_DestroyWindow(window);
        SDL_Quit();
        return fail("OpenGL 3.3 is needed, the system offers {}.{}", version / 10, version % 10);
    }
    if (multisampled) {
        GLint samples = 0;
        glGetIntegerv(GL_SAMPLES, &samples);
        multisampled = samples > 1;
    }
    SDL_GL_SetSwapInterval(1);
    SDL_ShowWindow(window);
    // Keys go to the window with the keyboard focus: ask for it at once, so the editor's
    // shortcuts work without a click into the window first.
    SDL_RaiseWindow(window);
#if defined(KORVATH_ADDRESS_SANITIZER)
    dl_iterate_phdr(keep_driver_loaded, nullptr);
#endif

    std::unique_ptr<SdlHost> host(new SdlHost());
    host->window_ = window;
    host->gl_context_ = context;
    host->multisampled_ = multisampled;
    host->software_renderer_ = software;
    host->hooks_ = std::move(hooks);

    IMGUI_CHECKVERSION();
    host->gui_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(host->gui_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // until the application asks for its memory to be kept
    host->editor_font().build(*io.Fonts);
    init_gui_backends(window, context);

    SdlHost* raw = host.get();
    auto prompt = std::make_shared<PromptDialogs>(
        [raw](const std::function<bool(FrameKeys&)>& body) { raw->run_modal(body); });
    host->set_dialogs(make_system_dialogs(std::move(prompt)));
    {
        std::lock_guard lock(g_stop_mutex);
        g_stop_repaint = host->repaint_signal();
    }
    return host;
}

SdlHost::~SdlHost() {
    // Jobs that still run find the repaint signal closed before SDL's queue goes.
    close_repaint_signal();
    {
        std::lock_guard lock(g_stop_mutex);
        if (g_stop_repaint == repaint_signal()) g_stop_repaint.reset();
    }
    if (gl_context_ != nullptr) SDL_GL_MakeCurrent(window_, gl_context_);
    // The renderer's GL objects go while their context is current.
    paint_resources().clear();
    shutdown_gui(prompt_gui_);
    shutdown_gui(gui_);
    ImGui::SetCurrentContext(nullptr);
    if (gl_context_ != nullptr) SDL_GL_DeleteContext(gl_context_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_Quit();
}

// ---- Host ----

void SdlHost::request_repaint_after(std::chrono::milliseconds delay) {
    const HostClock::time_point at = HostClock::now() + std::max(delay, std::chrono::milliseconds{0});
    if (!deadline_ || at < *deadline_) deadline_ = at;
}

ImTextureID SdlHost::upload_gui_texture(const Rgba8Image& image) {
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected || image.width > 16384 ||
        image.height > 16384) {
        return nullptr;
    }
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.width), static_cast<GLsizei>(image.height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, image.pixels.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

void SdlHost::release_gui_texture(ImTextureID texture) {
    const auto name = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    if (name != 0) glDeleteTextures(1, &name);
}

// ---- The loop ----

void SdlHost::process_event(const SDL_Event& event, bool& input) {
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
        // The backend reads the modifiers as they are now, after every event already queued
        // (Ctrl let go before the frame would lose Ctrl+Z); the event's own are as they were.
        ImGuiIO& io = ImGui::GetIO();
        const std::uint16_t mod = event.key.keysym.mod;
        io.KeyShift = (mod & KMOD_SHIFT) != 0;
        io.KeyCtrl = (mod & KMOD_CTRL) != 0;
        io.KeyAlt = (mod & KMOD_ALT) != 0;
        io.KeySuper = (mod & KMOD_GUI) != 0;
    }
    if (event.type == SDL_QUIT) {
        quit_ = true;
    } else if (event.type == SDL_WINDOWEVENT) {
        if (event.window.event == SDL_WINDOWEVENT_CLOSE && event.window.windowID == SDL_GetWindowID(window_)) {
            quit_ = true;
        }
        input = true;  // shown, resized, focus: draw again
    } else if (event.type == SDL_AUDIODEVICEREMOVED) {
        if (app_ != nullptr) app_->audio_device_removed(event.adevice.which, event.adevice.iscapture != 0);
        input = true;
    } else if (is_input_event(event.type)) {
        input = true;
    } else if (event.type >= SDL_USEREVENT) {
        input = true;  // a job's repaint request
    }
}

void SdlHost::gather_event(const SDL_Event& event, bool& input) {
    // ImGui sees one state of the mouse per frame. Any mouse event after a button event of
    // this gathering, and a release after a motion of it, wait for a later frame, so that a
    // press, the drag that follows it and its release are each seen where they were even when
    // all of them came during one slow frame: a quick click is held for a frame and let go in
    // the next, the press of a drag is where the button went down (not where the pointer was
    // by the frame), and a drag is never taken for a click where it ended.
    const bool button = event.type == SDL_MOUSEBUTTONDOWN || event.type == SDL_MOUSEBUTTONUP;
    const bool mouse_waits = is_mouse_event(event.type) &&
                             (mouse_button_in_gathering_ || (event.type == SDL_MOUSEBUTTONUP && mouse_moved_in_gathering_));
    if (!held_events_.empty() || mouse_waits) {
        held_events_.push_back(event);
        return;
    }
    if (event.type == SDL_KEYUP && key_pressed_in_gathering_) {
        // The backend keeps only each key's last state: down and up before one frame would
        // never show the press, and Ctrl let go before Z (as xdotool sends a chord) would
        // show Z alone.
        held_events_.push_back(event);
        return;
    }
    if (event.type == SDL_KEYDOWN) {
        key_pressed_in_gathering_ = true;
    } else if (button) {
        mouse_button_in_gathering_ = true;
        if (const int i = gui_mouse_button(event.button.button); i >= 0) {
            buttons_down_[static_cast<std::size_t>(i)] = event.type == SDL_MOUSEBUTTONDOWN;
        }
        gathered_pointer_ = ImVec2{static_cast<float>(event.button.x), static_cast<float>(event.button.y)};
    } else if (event.type == SDL_MOUSEMOTION) {
        mouse_moved_in_gathering_ = true;
        gathered_pointer_ = ImVec2{static_cast<float>(event.motion.x), static_cast<float>(event.motion.y)};
    } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_LEAVE) {
        gathered_pointer_.reset();
    } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_LOST) {
        // A release that went to another window never comes here.
        const std::uint32_t live = SDL_GetMouseState(nullptr, nullptr);
        for (int i = 0; i < 3; ++i) {
            if ((live & SDL_BUTTON(sdl_mouse_button(i))) == 0) buttons_down_[static_cast<std::size_t>(i)] = false;
        }
    }
    process_event(event, input);
}

void SdlHost::new_gui_frame() {
    ImGuiIO& io = ImGui::GetIO();
    // The texture goes and comes with the atlas; before the backend's first frame there is
    // none yet, and that frame makes it from the atlas as it then is.
    const bool uploaded = io.Fonts->TexID != nullptr;
    if (refresh_font(io) && uploaded) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    // The backend reads where the pointer is and which buttons are down now, which with
    // events held back is past the ones this frame handles (a click would land where the
    // next one did, a drag's release would come with its motion).
    if (gathered_pointer_) io.MousePos = *gathered_pointer_;
    for (std::size_t i = 0; i < buttons_down_.size(); ++i) io.MouseDown[i] = buttons_down_[i];
    ImGui::NewFrame();
}

void SdlHost::gather_held_events(bool& input) {
    key_pressed_in_gathering_ = false;
    mouse_button_in_gathering_ = false;
    mouse_moved_in_gathering_ = false;
    // The pointer stays where the last event left it until it leaves the window. Without
    // events the backend asks SDL for the global pointer, which with input sent through XTest
    // (remote desktops, xdotool) still read the place where a drag's press began once the
    // pointer rested: a dragged point or a held brush jumped back there.
    std::vector<SDL_Event> held;
    held.swap(held_events_);
    for (const SDL_Event& event : held) gather_event(event, input);
}

void SdlHost::draw_and_swap(const std::array<float, 4>& clear) {
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, width, height);
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

std::unique_ptr<Application> SdlHost::run(const AppCreator& creator) {
    SDL_GL_MakeCurrent(window_, gl_context_);
    ImGui::SetCurrentContext(gui_);
    std::unique_ptr<Application> app = creator(*this);
    app_ = app.get();
    ImGuiIO& io = ImGui::GetIO();
    if (app->persist_gui_memory()) {
        const std::filesystem::path dir = program_cache_dir();
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        ini_path_ = (dir / "imgui.ini").string();
        // An unreadable or damaged file is ImGui's to ignore.
        io.IniFilename = ini_path_.c_str();
        io.IniSavingRate = static_cast<float>(app->auto_save_interval().count());
    }

    const HostClock::time_point started = HostClock::now();
    std::uint64_t idle_frames = 0;
    bool draw = true;  // the first frame, and one more after input
    std::optional<Rgba8Image> last_frame;
    while (!quit_) {
        bool input = false;
        gather_held_events(input);
        SDL_Event event;
        if (!draw && !input && !hooks_.quit_after_frames) {
            if (deadline_) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - HostClock::now());
                const int ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, 60'000));
                if (ms > 0 && SDL_WaitEventTimeout(&event, ms) != 0) gather_event(event, input);
            } else if (SDL_WaitEvent(&event) != 0) {
                gather_event(event, input);
            }
        }
        while (SDL_PollEvent(&event) != 0) gather_event(event, input);
        if (stop_signal_received()) quit_ = true;
        if (quit_) break;
        const bool due = deadline_ && HostClock::now() >= *deadline_;
        if (!draw && !input && !due && !hooks_.quit_after_frames) continue;
        deadline_.reset();  // the frame asks again for what it still needs
        const bool busy_before = app->busy();

        ImGui::SetCurrentContext(gui_);
        new_gui_frame();
        begin_frame_keys();
        app->update(*this);
        ImGui::Render();
        prepare_view_callbacks(*this);
        draw_and_swap(app->clear_colour());
        if (hooks_.screenshot) {
            int w = 0;
            int h = 0;
            SDL_GL_GetDrawableSize(window_, &w, &h);
            last_frame = read_back_buffer(w, h);
        }
        end_view_frame(*this);
        SDL_GL_SwapWindow(window_);
        draw = input || !held_events_.empty() || gui_saw_button_or_key_change();
        if (app->quit_requested()) quit_ = true;

        if (hooks_.quit_after_frames) {
            idle_frames = (busy_before || app->busy()) ? 0 : idle_frames + 1;
            if (idle_frames >= *hooks_.quit_after_frames || HostClock::now() - started > hooks_.quit_timeout) quit_ = true;
        }
    }

    if (hooks_.screenshot && last_frame) {
        Result<std::vector<std::uint8_t>> png = encode_png(*last_frame);
        const std::span<const std::uint8_t> bytes = png ? std::span<const std::uint8_t>(*png) : std::span<const std::uint8_t>();
        const std::array<std::span<const std::uint8_t>, 1> runs{bytes};
        Status written = png ? write_file_runs(*hooks_.screenshot, runs) : Status{png.failure()};
        if (!written) std::fprintf(stderr, "screenshot: %s\n", written.error().c_str());
    }
    ImGui::SetCurrentContext(gui_);
    if (io.IniFilename != nullptr) {
        ImGui::SaveIniSettingsToDisk(io.IniFilename);
        io.IniFilename = nullptr;  // the application's settings handlers go with it
    }
    app_ = nullptr;
    return app;
}

void SdlHost::run_modal(const std::function<bool(FrameKeys&)>& body) {
    ImGuiContext* outer = ImGui::GetCurrentContext();
    if (prompt_gui_ == nullptr) {
        prompt_gui_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(prompt_gui_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        editor_font().build(*io.Fonts);
        init_gui_backends(window_, gl_context_);
    }
    ImGui::SetCurrentContext(prompt_gui_);
    // Keys the last prompt closed on (Enter, Escape) were let go up in the window, so this
    // context still has them down: Escape held would cancel every later prompt at once,
    // Enter held would keep leaving the path field, Ctrl held would swallow what is typed.
    forget_held_keys(ImGui::GetIO());
    FrameKeys keys;
    bool going = true;
    int settle = 2;  // frames drawn without waiting: the first, and the one after it
    while (going && !quit_) {
        bool input = false;
        gather_held_events(input);
        SDL_Event event;
        if (settle <= 0 && !input && SDL_WaitEventTimeout(&event, kPromptWaitMs) != 0) gather_event(event, input);
        while (SDL_PollEvent(&event) != 0) gather_event(event, input);
        if (stop_signal_received()) quit_ = true;
        if (quit_) break;
        settle = (input || !held_events_.empty()) ? 2 : settle - 1;
        new_gui_frame();
        keys.begin_frame();
        going = body(keys);
        ImGui::Render();
        draw_and_swap({0.03f, 0.03f, 0.03f, 1.0f});
        SDL_GL_SwapWindow(window_);
    }
    ImGui::SetCurrentContext(outer);
    if (outer != nullptr) {
        // Keys and buttons released while the prompt had them are never seen up here.
        ImGuiIO& io = ImGui::GetIO();
        forget_held_keys(io);
        std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
    }
}

Status run_window(const WindowOptions& options, const AppCreator& creator) {
    Result<std::unique_ptr<SdlHost>> host = SdlHost::open(options, HostTestHooks::from_environment());
    if (!host) return host.failure();
    std::unique_ptr<Application> app = (*host)->run(creator);
    app.reset();  // the App goes while the window's context still lives
    host->reset();
    return Ok{};
}

}  // namespace korvath
