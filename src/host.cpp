#include "host.hpp"

#include <array>

namespace korvath {

// ---- RepaintSignal ----

RepaintSignal::RepaintSignal(std::function<void()> wake) : wake_(std::move(wake)) {}

bool RepaintSignal::request() {
    std::lock_guard lock(mutex_);
    if (closed_ || !wake_) return false;
    wake_();
    return true;
}

void RepaintSignal::close() {
    std::function<void()> released;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        released = std::move(wake_);
        wake_ = nullptr;
    }
    // `released` goes here, outside the lock, in case what it holds makes requests.
}

// ---- Keys ----

namespace {

// SDL2's scancode values (SDL_scancode.h, USB HID usage ids), in Key order.
constexpr std::array<int, kKeyCount> kScancodes = {
    4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
    27, 28, 29,                              // A .. Z
    39, 30, 31, 32, 33, 34, 35, 36, 37, 38,  // 0 .. 9 (the 0 key comes after 9)
    41,                                      // Escape
    76,                                      // Delete
    42,                                      // Backspace
    47, 48,                                  // [ ]
    80, 79, 82, 81,                          // Left, Right, Up, Down
    44,                                      // Space
    40,                                      // Return
    43,                                      // Tab
};

}  // namespace

int key_scancode(Key key) { return kScancodes[static_cast<std::size_t>(key)]; }

void FrameKeys::begin_frame() {
    pressed_ = down_ = consumed_ = 0;
    ctrl_ = shift_ = false;
    if (ImGui::GetCurrentContext() == nullptr) return;
    const ImGuiIO& io = ImGui::GetIO();
    for (int k = 0; k < kKeyCount; ++k) {
        const Key key = static_cast<Key>(k);
        const int code = kScancodes[static_cast<std::size_t>(k)];
        if (io.KeysDown[code]) down_ |= bit(key);
        if (ImGui::IsKeyPressed(code, true)) pressed_ |= bit(key);
    }
    ctrl_ = io.KeyCtrl;
    shift_ = io.KeyShift;
}

// ---- PaintResources ----

void PaintResources::clear() {
    while (!entries_.empty()) entries_.pop_back();
}

// ---- Host ----

Host::Host(std::function<void()> wake) : repaint_(std::make_shared<RepaintSignal>(std::move(wake))) {}

Host::~Host() { repaint_->close(); }

bool Host::text_input_focused() const {
    return ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().WantTextInput;
}

bool Host::refresh_font(ImGuiIO& io) {
    for (const ImWchar c : io.InputQueueCharacters) font_.note_char(c);
    return font_.refresh(*io.Fonts);
}

}  // namespace korvath
