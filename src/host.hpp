#pragma once
// The one interface the editor shell sees of its window: repaint requests that any thread
// may make, the keys of the frame with consumption, text-input focus, GUI textures, the
// paint resources the renderer lives in, and a clock. The SDL window and the headless
// NullHost (host_null.hpp) both implement it, so every panel runs against either.
//
// Keys come from Dear ImGui 1.86's legacy io.KeysDown[], which its SDL2 backend indexes by
// SDL scancode; only the scancode values are used here, never the SDL library.

#include <cassert>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <imgui.h>

#include "editor_font.hpp"
#include "file_dialogs.hpp"
#include "image_codec.hpp"

namespace korvath {

using HostClock = std::chrono::steady_clock;

// ---- Repaint requests ----

// Wakes the window for a new frame. Jobs keep a shared handle of this, never the host: the
// host close()s it before it goes, and later requests do nothing.
class RepaintSignal {
public:
    explicit RepaintSignal(std::function<void()> wake);
    RepaintSignal(const RepaintSignal&) = delete;
    RepaintSignal& operator=(const RepaintSignal&) = delete;

    // Any thread, any time. Returns whether the request reached the host. The wake call
    // runs under the signal's lock, so it must not call back into the signal.
    bool request();

    // Stops all later requests. When it returns, no request is inside the wake call and
    // none will enter it; every request that returned true before was delivered. The wake
    // function (and what it holds) is released. Calling it again does nothing.
    void close();

private:
    std::mutex mutex_;
    std::function<void()> wake_;
    bool closed_ = false;
};

// ---- Keys of the frame ----

// The keys the editor reads. Letters and digits by their names; the rest by what they
// are. Order fixes the bit of each key in FrameKeys.
enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Escape, Delete, Backspace, LeftBracket, RightBracket,
    Left, Right, Up, Down, Space, Enter, Tab,
};
inline constexpr int kKeyCount = static_cast<int>(Key::Tab) + 1;

// The SDL scancode of a key: its index in ImGui's io.KeysDown[] under the SDL2 backend.
int key_scancode(Key key);

// The keypad's Enter (SDL_SCANCODE_KP_ENTER), which the SDL2 backend maps to
// ImGuiKey_KeyPadEnter: a field that ends on Enter must take it too.
inline constexpr int kKeypadEnterScancode = 88;

// What the keyboard did in this frame. A key read with pressed() may be consume()d, so that
// readers later in the frame (the tool keys after the save shortcut) do not act on it too.
class FrameKeys {
public:
    // Pressed in this frame, counting ImGui's auto-repeat of a held key, and not consumed.
    bool pressed(Key key) const { return ((pressed_ & ~consumed_) & bit(key)) != 0; }
    // Held down in this frame (consumption does not change this).
    bool down(Key key) const { return (down_ & bit(key)) != 0; }
    // Later pressed(key) calls of this frame return false; the next frame starts afresh.
    void consume(Key key) { consumed_ |= bit(key); }
    bool ctrl() const { return ctrl_; }
    bool shift() const { return shift_; }

    // The host's part: reads the current ImGui context after its NewFrame, clearing what the
    // last frame consumed.
    void begin_frame();

private:
    static constexpr std::uint64_t bit(Key key) { return std::uint64_t{1} << static_cast<unsigned>(key); }
    std::uint64_t pressed_ = 0;
    std::uint64_t down_ = 0;
    std::uint64_t consumed_ = 0;
    bool ctrl_ = false;
    bool shift_ = false;
};

// ---- Paint resources ----

// Shared objects of the paint callbacks, one per type (the renderer lives here). Objects are
// released in the reverse order of their insertion, when the host clears them while its GPU
// context is still current.
class PaintResources {
public:
    template <class T>
    T* find() const {
        for (const Entry& e : entries_) {
            if (e.type == std::type_index(typeid(T))) return static_cast<T*>(e.object.get());
        }
        return nullptr;
    }

    // Stores `object` under its type, replacing (and releasing) an earlier one of that type.
    template <class T>
    T& insert(std::shared_ptr<T> object) {
        assert(object && "insert a live object");
        T& ref = *object;
        for (Entry& e : entries_) {
            if (e.type == std::type_index(typeid(T))) {
                e.object = std::move(object);
                return ref;
            }
        }
        entries_.push_back({std::type_index(typeid(T)), std::move(object)});
        return ref;
    }

    void clear();
    ~PaintResources() { clear(); }

private:
    struct Entry {
        std::type_index type;
        std::shared_ptr<void> object;
    };
    std::vector<Entry> entries_;
};

// ---- The host ----

class Host {
public:
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    virtual ~Host();

    // Whether a GPU context exists for the renderer (false on the null host).
    virtual bool gpu_available() const = 0;

    PaintResources& paint_resources() { return resources_; }

    // The handle jobs keep to ask for a frame when they send a result.
    const std::shared_ptr<RepaintSignal>& repaint_signal() const { return repaint_; }

    // UI thread: a new frame within `delay` even without input (a pending job's poll).
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;

    // Monotonic time of the host; tests set it.
    virtual HostClock::time_point now() const = 0;

    // The keys of the current frame.
    FrameKeys& keys() { return keys_; }
    const FrameKeys& keys() const { return keys_; }

    // True while a text field takes typing (io.WantTextInput of the current GUI context).
    // Not WantCaptureKeyboard, which a merely focused window sets.
    bool text_input_focused() const;

    // A texture the GUI can draw (ImGui::Image) of the image's pixels; images that are not
    // well formed give a null id. Released with release_gui_texture.
    virtual ImTextureID upload_gui_texture(const Rgba8Image& image) = 0;
    virtual void release_gui_texture(ImTextureID texture) = 0;

    // The editor's font: the App notes the texts it shows (note_text), and the host's GUI
    // atlases gain their characters before the next frame.
    EditorFont& editor_font() { return font_; }

    // The file dialogs the App keeps from its creation on: the window's own (zenity or its
    // path prompt), the null host's scripted ones; until a host sets them, every question
    // is a cancel.
    const std::shared_ptr<FileDialogs>& dialogs() const { return dialogs_; }

protected:
    // `wake` is what a repaint request does (called on the requesting thread).
    explicit Host(std::function<void()> wake);

    // A host calls this right after ImGui::NewFrame.
    void begin_frame_keys() { keys_.begin_frame(); }

    // A host calls this before ImGui::NewFrame, once the frame's input is in `io`: notes
    // the characters typed and rebuilds io's atlas when it lacks noted ones. Returns
    // whether it did, so that the host uploads the atlas again.
    bool refresh_font(ImGuiIO& io);

    // Derived hosts call this first in their destructor, before what `wake` reaches goes.
    void close_repaint_signal() { repaint_->close(); }

    void set_dialogs(std::shared_ptr<FileDialogs> dialogs) {
        assert(dialogs && "dialogs to hand out");
        dialogs_ = std::move(dialogs);
    }

private:
    PaintResources resources_;
    EditorFont font_;
    std::shared_ptr<RepaintSignal> repaint_;
    FrameKeys keys_;
    std::shared_ptr<FileDialogs> dialogs_ = std::make_shared<NoDialogs>();
};

}  // namespace korvath
