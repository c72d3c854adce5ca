/*
 * Builds the OpenGL objects the 3D view draws with and issues the draw calls. At start-up the
 * compiled-in shader text becomes a linked program, which is joined with a sampler and a globals
 * buffer in one Renderer and handed to the host. To draw, a caller makes a SavedGlState, writes
 * the globals, selects a pipeline and then draws meshes under it; the destructor of the saved
 * state puts the GUI's state back. Uniform bindings 0 and 1 and texture units 0 to 5 tie the
 * linking, the drawing and the saving together, so a change to them must be made in each.
 */
#include "render/renderer.hpp"

#include <cstdio>
#include <string>

#include "host.hpp"
#include "render/gl.hpp"
#include "resources.hpp"

namespace korvath {

// ---- GlObject ----

GlObject& GlObject::operator=(GlObject&& other) noexcept {
    // Without this test a self-move would delete the object and then keep its dead name.
    if (this != &other) {
        reset();
        kind_ = other.kind_;
        name_ = other.name_;
        // The source gives up the name, so its destructor deletes nothing.
        other.name_ = 0;
    }
    return *this;
}

void GlObject::reset() {
    if (name_ == 0) return;
    const GLuint name = name_;
    // Cleared before the delete, so a second reset() returns at the top.
    name_ = 0;
    switch (kind_) {
        case Kind::Buffer: glDeleteBuffers(1, &name); break;
        case Kind::Texture: glDeleteTextures(1, &name); break;
        case Kind::VertexArray: glDeleteVertexArrays(1, &name); break;
        case Kind::Sampler: glDeleteSamplers(1, &name); break;
        case Kind::Program: glDeleteProgram(name); break;
    }
}

namespace gl {

GlObject make_vertex_array(const GlObject& vertices, const GlObject& indices) {
    GLuint name = 0;
    glGenVertexArrays(1, &name);
    // Vertex array and array buffer are saved separately because the array buffer binding is not
    // part of a vertex array's state.
    const GLint previous_array = get_int(GL_VERTEX_ARRAY_BINDING);
    const GLint previous_buffer = get_int(GL_ARRAY_BUFFER_BINDING);
    glBindVertexArray(name);
    glBindBuffer(GL_ARRAY_BUFFER, vertices.name());
    // 3 + 3 + 2 + 3 floats make 11 x 4 = 44 bytes.
    constexpr GLsizei stride = sizeof(Vertex);
    glEnableVertexAttribArray(0);
    // Each pointer call records the buffer bound to GL_ARRAY_BUFFER at that moment, so `vertices`
    // has to be bound before it.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(Vertex, pos)));
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(Vertex, normal)));
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(Vertex, uv)));
    glEnableVertexAttribArray(3);
    glVertexAttribPointer(3, 3, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offsetof(Vertex, tangent)));
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices.name());  // part of the new array's state
    // Leaving the new array also brings back the previous array's own index buffer, which is why
    // that binding is not saved above.
    glBindVertexArray(static_cast<GLuint>(previous_array));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous_buffer));
    return GlObject(GlObject::Kind::VertexArray, name);
}

}  // namespace gl

// ---- The shader program ----

namespace {

std::string shader_log(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // GL's length counts the closing null, and is 0 where there is no log. The loop below trims
    // that null and trailing newlines: "bad\n" is reported as 5 and comes back as "bad".
    std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

// The same for the link log, which GL keeps with the program and reads through its own calls.
std::string program_log(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    return log;
}

// The source with `defines` inserted after its first line, where "#version" must stay.
std::string with_defines(std::string_view source, std::string_view defines) {
    const std::size_t eol = source.find('\n');
    // A source of one line has no newline to insert after, so one is added to keep the defines off
    // that line.
    if (eol == std::string_view::npos) return std::string(source) + "\n" + std::string(defines);
    std::string out(source.substr(0, eol + 1));
    out += defines;
    out += "#line 2\n";
    out += source.substr(eol + 1);
    return out;
}

// Compiles one stage and returns its bare GL name, which the caller must delete. On failure the
// shader is deleted here and the error carries its log.
Result<GLuint> compile_stage(GLenum stage, std::string_view name, const std::string& source) {
    const GLuint shader = glCreateShader(stage);
    const char* text = source.c_str();
    const auto length = static_cast<GLint>(source.size());
    glShaderSource(shader, 1, &text, &length);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The log has to be read before the shader is deleted.
        Error e = fail("compiling {}: {}", name, shader_log(shader));
        glDeleteShader(shader);
        return e;
    }
    return shader;
}

// Views the resource's bytes as text without a copy; the length comes from the span, so no closing
// null is needed.
std::string_view resource_text(std::string_view name) {
    const std::span<const std::uint8_t> bytes = resource_bytes(name);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Result<GlObject> build_scene_program(std::string_view vert_name, std::string_view vert_source,
                                     std::string_view frag_name, std::string_view frag_source, bool depth_remap) {
    const std::string_view defines = depth_remap ? "#define KORVATH_DEPTH_REMAP 1\n" : "";
    Result<GLuint> vert = compile_stage(GL_VERTEX_SHADER, vert_name, with_defines(vert_source, defines));
    if (!vert) return vert.failure();
    Result<GLuint> frag = compile_stage(GL_FRAGMENT_SHADER, frag_name, with_defines(frag_source, defines));
    if (!frag) {
        // The vertex shader is a bare name with no owner, so this early return has to delete it.
        glDeleteShader(*vert);
        return frag.failure();
    }
    // From here on the program has an owner, so the failure returns below delete it too.
    GlObject program(GlObject::Kind::Program, glCreateProgram());
    glAttachShader(program.name(), *vert);
    glAttachShader(program.name(), *frag);
    glLinkProgram(program.name());
    // A linked program no longer needs its shaders. Detaching first lets the deletes free them at
    // once; an attached shader would only be marked for deletion.
    glDetachShader(program.name(), *vert);
    glDetachShader(program.name(), *frag);
    glDeleteShader(*vert);
    glDeleteShader(*frag);
    GLint ok = GL_FALSE;
    glGetProgramiv(program.name(), GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) return fail("linking {} and {}: {}", vert_name, frag_name, program_log(program.name()));

    const GLuint p = program.name();
    const GLuint globals = glGetUniformBlockIndex(p, "Globals");
    const GLuint mesh = glGetUniformBlockIndex(p, "MeshUniform");
    // The linker may drop a block the shaders never use, and its index is then invalid. Failing
    // here keeps such an index out of the binding calls below.
    if (globals == GL_INVALID_INDEX || mesh == GL_INVALID_INDEX) {
        return fail("linking {} and {}: the uniform blocks Globals and MeshUniform must both be used", vert_name,
                    frag_name);
    }
    // use_pipeline binds the globals at 0 and draw_gpu_mesh the mesh's buffer at 1, so these
    // numbers must agree.
    glUniformBlockBinding(p, globals, 0);
    glUniformBlockBinding(p, mesh, 1);
    // glUniform1i writes to the program in use, so this one is selected for the loop and the
    // earlier one put back. The units are stored in the program and need setting only once.
    const GLint previous = gl::get_int(GL_CURRENT_PROGRAM);
    glUseProgram(p);
    for (int unit = 0; unit < 6; ++unit) {
        const std::string sampler = "t" + std::to_string(unit);
        glUniform1i(glGetUniformLocation(p, sampler.c_str()), unit);  // -1 (unused) is ignored
    }
    glUseProgram(static_cast<GLuint>(previous));
    return program;
}

// ---- The renderer ----

DepthPath detect_depth_path() {
    // epoxy gives the version as 10 x major + minor, so 45 is GL 4.5. The || binds before the ?:,
    // so either condition selects ClipControl.
    return epoxy_gl_version() >= 45 || epoxy_has_gl_extension("GL_ARB_clip_control") ? DepthPath::ClipControl
                                                                                     : DepthPath::Remap;
}

// Looks for each name anywhere in the text. The search minds upper and lower case, hence both
// spellings of "software"; an empty text matches none and counts as a GPU.
bool is_software_renderer(std::string_view gl_renderer) {
    for (const std::string_view name : {"llvmpipe", "softpipe", "SwiftShader", "GDI Generic", "Software", "software"}) {
        if (gl_renderer.find(name) != std::string_view::npos) return true;
    }
    return false;
}

std::string current_gl_renderer() {
    // glGetString can return null, from which a std::string must not be made.
    const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return text != nullptr ? std::string(text) : std::string();
}

float sampler_anisotropy_for(std::string_view gl_renderer) {
    return is_software_renderer(gl_renderer) ? 1.0f : kSamplerAnisotropy;
}

Result<std::shared_ptr<Renderer>> build_renderer(DepthPath depth, float anisotropy) {
    const int version = epoxy_gl_version();
    // 32 fails here and is reported as "3.2".
    if (version < 33) return fail("OpenGL 3.3 is needed, the context offers {}.{}", version / 10, version % 10);

    Result<GlObject> program = build_scene_program("scene.vert", resource_text("shaders/scene.vert"), "scene.frag",
                                                   resource_text("shaders/scene.frag"), depth == DepthPath::Remap);
    if (!program) return program.failure();

    auto r = std::make_shared<Renderer>();
    r->program = std::move(*program);
    r->depth = depth;
    r->max_texture_size = static_cast<std::uint32_t>(gl::get_int(GL_MAX_TEXTURE_SIZE));
    // The contents stay undefined until the first write_globals.
    r->globals_buffer = gl::make_buffer(nullptr, sizeof(Globals), GL_DYNAMIC_DRAW);

    GLuint sampler = 0;
    glGenSamplers(1, &sampler);
    // Owned from here on; the bare name is still used for the settings below.
    r->sampler = GlObject(GlObject::Kind::Sampler, sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, GL_REPEAT);
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glSamplerParameterf(sampler, GL_TEXTURE_MIN_LOD, 0.0f);
    // A full mip chain of a texture with 32-bit sides has at most 32 levels, so this limit cuts
    // none off.
    glSamplerParameterf(sampler, GL_TEXTURE_MAX_LOD, 32.0f);
    glSamplerParameteri(sampler, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    // A clamp of 1, GL's default, is no anisotropic filtering.
    if (anisotropy > 1.0f && (epoxy_gl_version() >= 46 || epoxy_has_gl_extension("GL_ARB_texture_filter_anisotropic") ||
                              epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic"))) {
        // This query is valid only where the extension or GL 4.6 is present, so it stays inside
        // the test. The smaller value wins: with 8 asked for, a limit of 4 gives 4 and a limit of
        // 16 gives 8.
        GLfloat most = 1.0f;
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &most);
        glSamplerParameterf(sampler, GL_TEXTURE_MAX_ANISOTROPY_EXT, most < anisotropy ? most : anisotropy);
    }
    return r;
}

void create_renderer(Host& host) {
    // Left before the first GL call, as those need a context.
    if (!host.gpu_available()) return;
    Result<std::shared_ptr<Renderer>> renderer =
        build_renderer(detect_depth_path(), sampler_anisotropy_for(current_gl_renderer()));
    if (!renderer) {
        std::fprintf(stderr, "renderer: %s\n", renderer.error().c_str());
        return;
    }
    host.paint_resources().insert(std::move(*renderer));
}

// ---- Drawing ----

void write_globals(const Renderer& renderer, const Globals& globals) {
    gl::write_buffer(renderer.globals_buffer, 0, &globals, sizeof(Globals));
}

// Sets each state outright, off as well as on, since the GUI or the other pipeline may have left
// it either way.
void use_pipeline(const Renderer& renderer, const PipelineState& pipeline) {
    glUseProgram(renderer.program.name());
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // The blended pipeline still tests depth but does not write it, so a see-through surface hides
    // nothing drawn after it.
    glDepthMask(pipeline.depth_write ? GL_TRUE : GL_FALSE);
    glDisable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
    glDisable(GL_STENCIL_TEST);
    if (pipeline.blend) {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        // Alpha has factors of its own so that an opaque target stays opaque: source alpha 0.5
        // over 1 gives 0.5 + 1 x 0.5 = 1, where GL_SRC_ALPHA would give 0.25 + 0.5 = 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    } else {
        glDisable(GL_BLEND);
    }
    // With the Remap path the vertex stage has already moved the depth, and glClipControl may not
    // exist there.
    if (renderer.depth == DepthPath::ClipControl) glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, renderer.globals_buffer.name());
    // A sampler bound to a unit overrides the filtering and wrapping set on the texture itself.
    for (GLuint unit = 0; unit < 6; ++unit) glBindSampler(unit, renderer.sampler.name());
}

// Leaves its bindings in place, with unit 5 active; the caller's SavedGlState undoes them.
void draw_gpu_mesh(const GpuMesh& mesh) {
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, mesh.bind_group.uniform_buffer.name());
    for (GLuint unit = 0; unit < 6; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        const SharedTexture& t = mesh.bind_group.textures[unit];
        // An empty slot binds 0, so the previous mesh's texture does not stay on the unit.
        glBindTexture(GL_TEXTURE_2D, t ? t->texture.name() : 0);
    }
    glBindVertexArray(mesh.vertex_array.name());
    // The vertex array holds the index buffer, so the null pointer means byte offset 0 in it. The
    // count is the mesh's own, as the buffer may have room for more.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(mesh.index_count), GL_UNSIGNED_INT, nullptr);
}

// ---- SavedGlState ----

SavedGlState::SavedGlState(bool clip_control) : clip_control_(clip_control) {
    glGetIntegerv(GL_VIEWPORT, viewport_);
    glGetIntegerv(GL_SCISSOR_BOX, scissor_box_);
    // Without clip control these two queries would be GL errors.
    if (clip_control_) {
        clip_origin_ = gl::get_int(GL_CLIP_ORIGIN);
        clip_depth_ = gl::get_int(GL_CLIP_DEPTH_MODE);
    }
    depth_func_ = gl::get_int(GL_DEPTH_FUNC);
    front_face_ = gl::get_int(GL_FRONT_FACE);
    program_ = gl::get_int(GL_CURRENT_PROGRAM);
    vertex_array_ = gl::get_int(GL_VERTEX_ARRAY_BINDING);
    array_buffer_ = gl::get_int(GL_ARRAY_BUFFER_BINDING);
    uniform_buffer_ = gl::get_int(GL_UNIFORM_BUFFER_BINDING);
    // The indexed bindings are separate from the general one read above.
    for (GLuint i = 0; i < 2; ++i) glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, i, &uniform_binding_[i]);
    // Read before the loop, which changes the active unit to reach each unit's texture and
    // sampler; it is put back after, so saving alters nothing.
    active_texture_ = gl::get_int(GL_ACTIVE_TEXTURE);
    blend_src_rgb_ = gl::get_int(GL_BLEND_SRC_RGB);
    blend_dst_rgb_ = gl::get_int(GL_BLEND_DST_RGB);
    blend_src_alpha_ = gl::get_int(GL_BLEND_SRC_ALPHA);
    blend_dst_alpha_ = gl::get_int(GL_BLEND_DST_ALPHA);
    blend_eq_rgb_ = gl::get_int(GL_BLEND_EQUATION_RGB);
    blend_eq_alpha_ = gl::get_int(GL_BLEND_EQUATION_ALPHA);
    for (GLuint unit = 0; unit < 6; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        textures_[unit] = gl::get_int(GL_TEXTURE_BINDING_2D);
        samplers_[unit] = gl::get_int(GL_SAMPLER_BINDING);
    }
    glActiveTexture(static_cast<GLenum>(active_texture_));
    glGetFloatv(GL_DEPTH_CLEAR_VALUE, &depth_clear_);
    GLboolean mask = GL_FALSE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    depth_mask_ = mask == GL_TRUE;
    scissor_test_ = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    depth_test_ = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    blend_ = glIsEnabled(GL_BLEND) == GL_TRUE;
    cull_ = glIsEnabled(GL_CULL_FACE) == GL_TRUE;
    stencil_ = glIsEnabled(GL_STENCIL_TEST) == GL_TRUE;
}

SavedGlState::~SavedGlState() {
    const auto set = [](GLenum cap, bool on) { on ? glEnable(cap) : glDisable(cap); };
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    glScissor(scissor_box_[0], scissor_box_[1], scissor_box_[2], scissor_box_[3]);
    if (clip_control_) glClipControl(static_cast<GLenum>(clip_origin_), static_cast<GLenum>(clip_depth_));
    glDepthFunc(static_cast<GLenum>(depth_func_));
    glFrontFace(static_cast<GLenum>(front_face_));
    glUseProgram(static_cast<GLuint>(program_));
    glBindVertexArray(static_cast<GLuint>(vertex_array_));
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(array_buffer_));
    for (GLuint i = 0; i < 2; ++i) glBindBufferBase(GL_UNIFORM_BUFFER, i, static_cast<GLuint>(uniform_binding_[i]));
    // glBindBufferBase also overwrites the general uniform buffer binding, so that one is restored
    // after the two indexed ones.
    glBindBuffer(GL_UNIFORM_BUFFER, static_cast<GLuint>(uniform_buffer_));
    for (GLuint unit = 0; unit < 6; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(textures_[unit]));
        glBindSampler(unit, static_cast<GLuint>(samplers_[unit]));
    }
    // Has to follow the loop, which leaves unit 5 active.
    glActiveTexture(static_cast<GLenum>(active_texture_));
    // Colour and alpha were saved apart, as their equations and factors can differ.
    glBlendEquationSeparate(static_cast<GLenum>(blend_eq_rgb_), static_cast<GLenum>(blend_eq_alpha_));
    glBlendFuncSeparate(static_cast<GLenum>(blend_src_rgb_), static_cast<GLenum>(blend_dst_rgb_),
                        static_cast<GLenum>(blend_src_alpha_), static_cast<GLenum>(blend_dst_alpha_));
    glClearDepth(depth_clear_);
    glDepthMask(depth_mask_ ? GL_TRUE : GL_FALSE);
    set(GL_SCISSOR_TEST, scissor_test_);
    set(GL_DEPTH_TEST, depth_test_);
    set(GL_BLEND, blend_);
    set(GL_CULL_FACE, cull_);
    set(GL_STENCIL_TEST, stencil_);
}

}  // namespace korvath
