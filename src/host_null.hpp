#pragma once
// A host without window or GPU that runs real Dear ImGui frames: every panel and shell test
// drives the editor through it. It owns its own ImGui context (made current by begin_frame)
// with a 1600 x 1000 display, the editor font in a built atlas (built again by begin_frame
// when the font gained characters), no renderer backend and no ini file.
//
// Tests feed input between frames through io() (ImGui 1.86 has no input-event queue):
// io.MousePos, io.MouseDown[], io.MouseWheel, io.KeysDown[key_scancode(k)], io.KeyCtrl,
// io.KeyShift, io.DeltaTime (1/60 s unless set).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "host.hpp"

namespace korvath {

class NullHost final : public Host {
public:
    NullHost();
    ~NullHost() override;

    bool gpu_available() const override { return false; }
    // Records the delay; nothing else happens (tests step frames themselves).
    void request_repaint_after(std::chrono::milliseconds delay) override;
    HostClock::time_point now() const override { return now_; }
    // Ids 1, 2, 3, ... for well-formed images; nothing is kept of the pixels.
    ImTextureID upload_gui_texture(const Rgba8Image& image) override;
    void release_gui_texture(ImTextureID texture) override;

    // One frame: NewFrame (and the frame's keys) ... Render.
    void begin_frame();
    void end_frame();

    ImGuiContext* context() const { return context_; }
    ImGuiIO& io();

    // The clock: starts at a fixed time point and moves only when told.
    void set_now(HostClock::time_point t) { now_ = t; }
    void advance(HostClock::duration d) { now_ += d; }

    // Requests that reached the host through repaint_signal(), from any thread.
    int repaint_requests() const { return requests_->load(); }
    // Calls of request_repaint_after, and the delay of the last one.
    int delayed_repaints() const { return delayed_repaints_; }
    std::optional<std::chrono::milliseconds> last_repaint_delay() const { return last_delay_; }
    // GUI textures uploaded and not yet released.
    int live_textures() const { return live_textures_; }
    int uploaded_textures() const { return uploaded_textures_; }

    // The dialogs that dialogs() hands out: scripted answers and a log of the questions.
    FakeDialogs& fake_dialogs() { return *fake_dialogs_; }

private:
    explicit NullHost(std::shared_ptr<std::atomic<int>> requests);

    std::shared_ptr<std::atomic<int>> requests_;
    std::shared_ptr<FakeDialogs> fake_dialogs_ = std::make_shared<FakeDialogs>();
    ImGuiContext* context_ = nullptr;
    HostClock::time_point now_;
    int delayed_repaints_ = 0;
    std::optional<std::chrono::milliseconds> last_delay_;
    int live_textures_ = 0;
    int uploaded_textures_ = 0;
};

}  // namespace korvath
