#version 330 core
// The 3D view's vertex stage: every mesh of the scene, the car and the tyre marks.
// Positions are placed by the mesh's model matrix; normals and tangents turn with its
// upper-left 3 x 3 (meshes are never scaled unevenly, so no inverse transpose is needed).
//
// The CPU camera maps depth to 0..1. With glClipControl(GL_ZERO_TO_ONE) that reaches the
// depth buffer as it is; without it the renderer defines KORVATH_DEPTH_REMAP and z is moved
// into GL's -w..w here, which lands on the same window depth.

layout(std140) uniform Globals {
    mat4 view_proj;
    vec4 light_dir;  // xyz towards the sun
    vec4 eye;        // xyz camera position, w 1
    vec4 fog;        // rgb horizon colour, a density per metre
    vec4 sky;        // rgb sky colour, a ground-grid switch
} globals;

layout(std140) uniform MeshUniform {
    mat4 model;
    vec4 color;
    vec4 params;  // mode, alpha test, grid, normal map
    vec4 mult;    // detail tilings of t2..t5
    vec4 finish;  // gloss, metalness, opacity, blended
} mesh;

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 uv;
layout(location = 3) in vec3 tangent;

out VsOut {
    vec3 world;
    vec3 normal;
    vec2 uv;
    vec3 tangent;
} vs_out;

void main() {
    vec3 world = (mesh.model * vec4(position, 1.0)).xyz;
    mat3 rotation = mat3(mesh.model);
    gl_Position = globals.view_proj * vec4(world, 1.0);
#ifdef KORVATH_DEPTH_REMAP
    gl_Position.z = 2.0 * gl_Position.z - gl_Position.w;
#endif
    vs_out.world = world;
    vs_out.normal = rotation * normal;
    vs_out.uv = uv;
    vs_out.tangent = rotation * tangent;
}
