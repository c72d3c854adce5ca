#pragma once
// The renderer's own GL helpers (only its sources and the GL tests include this: libepoxy's
// header is large). Every helper leaves the bindings it touches as it found them, so that
// uploads between ImGui::Render() and the GUI's draw never disturb the GUI backend.

#include <cstddef>
#include <cstdint>

#include <epoxy/gl.h>

#include "render/renderer.hpp"

namespace korvath::gl {

inline GLint get_int(GLenum what) {
    GLint v = 0;
    glGetIntegerv(what, &v);
    return v;
}

// A buffer with `bytes` bytes of first contents (null: undefined contents). Made through the
// copy-write target, which no vertex array or draw reads.
inline GlObject make_buffer(const void* data, std::size_t bytes, GLenum usage) {
    GLuint name = 0;
    glGenBuffers(1, &name);
    const GLint previous = get_int(GL_COPY_WRITE_BUFFER_BINDING);
    glBindBuffer(GL_COPY_WRITE_BUFFER, name);
    glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(bytes), data, usage);
    glBindBuffer(GL_COPY_WRITE_BUFFER, static_cast<GLuint>(previous));
    return GlObject(GlObject::Kind::Buffer, name);
}

// Writes `bytes` bytes at `offset` of the buffer.
inline void write_buffer(const GlObject& buffer, std::size_t offset, const void* data, std::size_t bytes) {
    const GLint previous = get_int(GL_COPY_WRITE_BUFFER_BINDING);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.name());
    glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
    glBindBuffer(GL_COPY_WRITE_BUFFER, static_cast<GLuint>(previous));
}

// The first `bytes` bytes of the buffer mapped for writing (null when the driver refuses).
// Another thread may fill them; the UI thread unmaps.
inline void* map_for_write(const GlObject& buffer, std::size_t bytes) {
    const GLint previous = get_int(GL_COPY_WRITE_BUFFER_BINDING);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.name());
    void* data = glMapBufferRange(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), GL_MAP_WRITE_BIT);
    glBindBuffer(GL_COPY_WRITE_BUFFER, static_cast<GLuint>(previous));
    return data;
}

// Ends the buffer's mapping; false when the driver lost what was written (write it again).
inline bool unmap(const GlObject& buffer) {
    const GLint previous = get_int(GL_COPY_WRITE_BUFFER_BINDING);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer.name());
    const bool kept = glUnmapBuffer(GL_COPY_WRITE_BUFFER) == GL_TRUE;
    glBindBuffer(GL_COPY_WRITE_BUFFER, static_cast<GLuint>(previous));
    return kept;
}

// A vertex array reading the 44-byte Vertex layout (locations 0..3: position, normal, uv,
// tangent) from `vertices` and its indices from `indices`.
GlObject make_vertex_array(const GlObject& vertices, const GlObject& indices);

}  // namespace korvath::gl
