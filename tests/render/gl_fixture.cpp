/*
 * Implements an offscreen target that tests draw into and read back, and the fixtures that prepare
 * GL around each test. The fixtures build on one another: GlTest makes the context current and
 * empties the error flags, and the derived ones then add a renderer or a whole ImGui setup.
 * TearDown releases those additions first and checks the error flag last, so a GL error raised
 * during release also fails the test.
 */
#include "render/gl_fixture.hpp"

#include <array>

#include <imgui_impl_opengl3.h>

namespace korvath::test {

Framebuffer::Framebuffer(int width, int height) : width_(width), height_(height) {
    // The GL calls below need a current context, and a Framebuffer may be the first thing to ask
    // for one.
    gl_window();
    glGenRenderbuffers(1, &colour_);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glGenRenderbuffers(1, &depth_);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    bind();
}

Framebuffer::~Framebuffer() {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &colour_);
    glDeleteRenderbuffers(1, &depth_);
}

void Framebuffer::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, width_, height_);
}

void Framebuffer::clear(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) const {
    bind();
    // glClear obeys the scissor box and the write masks, so state left by an earlier draw could
    // keep part of the target from being cleared.
    glDisable(GL_SCISSOR_TEST);
    glDepthMask(GL_TRUE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

std::vector<std::uint8_t> Framebuffer::read_rgba() const {
    bind();
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(width_) * height_ * 4);
    // A row of 4-byte pixels is a multiple of 4 at any width, so GL adds no padding and the buffer
    // size above is exact.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // GL's rows run from the bottom.
    std::vector<std::uint8_t> out(rows.size());
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    for (int y = 0; y < height_; ++y) {
        // Flips the picture: with a height of 3, output row 0 comes from GL row 2 and row 2 from
        // GL row 0.
        std::copy_n(rows.data() + static_cast<std::size_t>(height_ - 1 - y) * stride, stride,
                    out.data() + static_cast<std::size_t>(y) * stride);
    }
    return out;
}

std::array<int, 4> Framebuffer::pixel(int x, int y) const {
    bind();
    std::array<std::uint8_t, 4> p{};
    // Same flip for one pixel: in a target 64 high, y = 0 reads GL row 63.
    glReadPixels(x, height_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return {p[0], p[1], p[2], p[3]};
}

float Framebuffer::depth(int x, int y) const {
    bind();
    // Outside the 0..1 depth range, so a read that wrote nothing stands out.
    float d = -1.0f;
    glReadPixels(x, height_ - 1 - y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
    return d;
}

GlTestHost::GlTestHost() : Host([] {}) { gl_window(); }

GlTestHost::~GlTestHost() {
    close_repaint_signal();
    paint_resources().clear();  // the renderer's GL objects go while the context is current
}

void GlTest::SetUp() {
    gl_window();
    // GL can hold several error flags and returns one per call, so this loops until none is left;
    // errors from before the test are not charged to it.
    while (glGetError() != GL_NO_ERROR) {
    }
}

void GlTest::TearDown() { EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "GL error flag after the test"; }

void RendererTest::SetUp() {
    GlTest::SetUp();
    auto made = build_renderer(detect_depth_path());
    // On failure this returns from SetUp, so the result is unwrapped just when it holds a
    // renderer.
    ASSERT_TRUE(made.ok()) << made.error();
    renderer = std::move(*made);
}

void RendererTest::TearDown() {
    // Released before the base TearDown so that its GL clean-up falls under the error check.
    renderer.reset();
    GlTest::TearDown();
}

void GuiFrameTest::SetUp() {
    GlTest::SetUp();
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing a settings file, which would carry window layout from
    // one run to the next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(width_), static_cast<float>(height_));
    io.DeltaTime = 1.0f / 60.0f;
    // The backend stores its state in the current ImGui context, so that context has to be set by
    // now.
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330"));
    host_ = std::make_unique<GlTestHost>();
    create_renderer(*host_);
    ASSERT_NE(host_->paint_resources().find<Renderer>(), nullptr);
    target_ = std::make_unique<Framebuffer>(width_, height_);
}

void GuiFrameTest::TearDown() {
    // Undoes SetUp in reverse: target and host first, then the backend while its ImGui context
    // still exists, then that context.
    target_.reset();
    host_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
    GlTest::TearDown();
}

}  // namespace korvath::test
