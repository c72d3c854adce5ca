#include "host.hpp"

#include <array>

#include "resources.hpp"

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

ImFont* load_editor_font(ImGuiIO& io) {
    // The scripts of track, layout and place names that DejaVu Sans covers: Latin with its
    // extensions (Polish, Czech, Turkish, Vietnamese ...), Greek and Cyrillic with its
    // supplement; and General Punctuation. Only these are rasterised, so the atlas stays a
    // few hundred kilobytes. Read by the atlas when it is built: it must outlive the call.
    static constexpr ImWchar kRanges[] = {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x0370, 0x03FF,  // Greek and Coptic
        0x0400, 0x052F,  // Cyrillic and Cyrillic Supplement
        0x1E00, 0x1EFF,  // Latin Extended Additional
        0x2000, 0x206F,  // General Punctuation
        0,
    };
    const std::span<const std::uint8_t> ttf = resource_bytes("fonts/DejaVuSans.ttf");
    if (ttf.empty()) return io.Fonts->AddFontDefault();
    ImFontConfig config;
    // The bytes are the program's, for its whole run: the atlas must never free them. (ImGui
    // 1.86 answers this flag by copying the bytes into the atlas, which it then owns.)
    config.FontDataOwnedByAtlas = false;
    // ImGui takes a mutable pointer but never writes through it when it does not own the data.
    return io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(ttf.data()), static_cast<int>(ttf.size()),
                                          13.0f, &config, kRanges);
}

}  // namespace korvath
