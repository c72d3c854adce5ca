#include "host_null.hpp"

#include <cstdint>

#include "render/view.hpp"

namespace korvath {

namespace {

const ImTextureID kAtlasTexture = reinterpret_cast<ImTextureID>(std::uintptr_t{1});

}  // namespace

NullHost::NullHost() : NullHost(std::make_shared<std::atomic<int>>(0)) {}

// The counter is shared with the wake function, so a request racing the host's end never
// touches a destroyed host.
NullHost::NullHost(std::shared_ptr<std::atomic<int>> requests)
    : Host([requests] { requests->fetch_add(1); }),
      requests_(std::move(requests)),
      now_(HostClock::time_point{std::chrono::hours{1}}) {
    set_dialogs(fake_dialogs_);
    ImGuiContext* previous = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1600.0f, 1000.0f);
    io.DeltaTime = 1.0f / 60.0f;
    // As the OpenGL 3 backend of the window does: a draw list may pass 64k vertices (the
    // profile plot of a long road does), split into commands with vertex offsets.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The SDL2 backend's key map, so that text fields see Backspace, Enter and the arrows.
    io.KeyMap[ImGuiKey_Tab] = key_scancode(Key::Tab);
    io.KeyMap[ImGuiKey_LeftArrow] = key_scancode(Key::Left);
    io.KeyMap[ImGuiKey_RightArrow] = key_scancode(Key::Right);
    io.KeyMap[ImGuiKey_UpArrow] = key_scancode(Key::Up);
    io.KeyMap[ImGuiKey_DownArrow] = key_scancode(Key::Down);
    io.KeyMap[ImGuiKey_Delete] = key_scancode(Key::Delete);
    io.KeyMap[ImGuiKey_Backspace] = key_scancode(Key::Backspace);
    io.KeyMap[ImGuiKey_Space] = key_scancode(Key::Space);
    io.KeyMap[ImGuiKey_Enter] = key_scancode(Key::Enter);
    io.KeyMap[ImGuiKey_KeyPadEnter] = kKeypadEnterScancode;
    io.KeyMap[ImGuiKey_Escape] = key_scancode(Key::Escape);
    io.KeyMap[ImGuiKey_A] = key_scancode(Key::A);
    io.KeyMap[ImGuiKey_C] = key_scancode(Key::C);
    io.KeyMap[ImGuiKey_V] = key_scancode(Key::V);
    io.KeyMap[ImGuiKey_X] = key_scancode(Key::X);
    io.KeyMap[ImGuiKey_Y] = key_scancode(Key::Y);
    io.KeyMap[ImGuiKey_Z] = key_scancode(Key::Z);
    editor_font().build(*io.Fonts);
    // Without a backend nothing samples the atlas; any non-null id keeps draw lists valid.
    io.Fonts->SetTexID(kAtlasTexture);
    if (previous != nullptr) ImGui::SetCurrentContext(previous);
}

NullHost::~NullHost() {
    close_repaint_signal();
    ImGui::DestroyContext(context_);
}

ImGuiIO& NullHost::io() {
    ImGui::SetCurrentContext(context_);
    return ImGui::GetIO();
}

void NullHost::request_repaint_after(std::chrono::milliseconds delay) {
    ++delayed_repaints_;
    last_delay_ = delay;
}

ImTextureID NullHost::upload_gui_texture(const Rgba8Image& image) {
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected) return nullptr;
    ++live_textures_;
    ++uploaded_textures_;
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(uploaded_textures_));
}

void NullHost::release_gui_texture(ImTextureID texture) {
    if (texture != nullptr && live_textures_ > 0) --live_textures_;
}

void NullHost::begin_frame() {
    ImGui::SetCurrentContext(context_);
    if (ImGuiIO& io = ImGui::GetIO(); refresh_font(io)) io.Fonts->SetTexID(kAtlasTexture);
    ImGui::NewFrame();
    begin_frame_keys();
}

void NullHost::end_frame() {
    ImGui::SetCurrentContext(context_);
    ImGui::Render();
    // No GPU draws the frame: its views are prepared (finding no renderer) and dropped.
    prepare_view_callbacks(*this);
    end_view_frame(*this);
}

}  // namespace korvath
