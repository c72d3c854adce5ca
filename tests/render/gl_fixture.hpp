#pragma once
// The GL tests' ground: the program's context (gl_context.hpp), a framebuffer of RGBA8
// colour and 24-bit depth to draw into and read back, a host with a GPU, and whole GUI
// frames drawn through ImGui's OpenGL3 backend.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "host.hpp"
#include "render/gl_context.hpp"
#include "render/renderer.hpp"

namespace korvath::test {

// An offscreen target of `width` x `height` pixels: RGBA8 colour, 24-bit depth.
class Framebuffer {
public:
    Framebuffer(int width, int height);
    ~Framebuffer();
    Framebuffer(const Framebuffer&) = delete;
    Framebuffer& operator=(const Framebuffer&) = delete;

    // Binds it for drawing and reading, sets the viewport to all of it.
    void bind() const;
    // Clears colour to `rgba` (0..255) and depth to 1.
    void clear(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) const;
    // Pixels, rows from the top of the picture.
    std::vector<std::uint8_t> read_rgba() const;
    // The pixel at column x, row y from the top.
    std::array<int, 4> pixel(int x, int y) const;
    // The depth at column x, row y from the top.
    float depth(int x, int y) const;

    int width() const { return width_; }
    int height() const { return height_; }
    GLuint name() const { return fbo_; }

private:
    int width_, height_;
    GLuint fbo_ = 0, colour_ = 0, depth_ = 0;
};

// A host with a GPU: the program's context. No ImGui of its own.
class GlTestHost final : public Host {
public:
    GlTestHost();
    ~GlTestHost() override;
    bool gpu_available() const override { return true; }
    void request_repaint_after(std::chrono::milliseconds) override {}
    HostClock::time_point now() const override { return HostClock::time_point{}; }
    ImTextureID upload_gui_texture(const Rgba8Image&) override { return nullptr; }
    void release_gui_texture(ImTextureID) override {}
};

// Every GL test: the context current before, GL's error flag clean after.
class GlTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A GL test with a fresh renderer on the depth path the context offers.
class RendererTest : public GlTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::shared_ptr<Renderer> renderer;
};

// A GL test that draws whole frames: its own ImGui context (`width` x `height`, 60 frames a
// second) with the OpenGL3 backend, a host with a renderer, and a target of the same size.
// The caller's ImGui context is current again after the test.
class GuiFrameTest : public GlTest {
protected:
    GuiFrameTest(int width, int height) : width_(width), height_(height) {}
    void SetUp() override;
    void TearDown() override;

    ImGuiContext* previous_ = nullptr;
    ImGuiContext* context_ = nullptr;
    std::unique_ptr<GlTestHost> host_;
    std::unique_ptr<Framebuffer> target_;

private:
    int width_, height_;
};

}  // namespace korvath::test
