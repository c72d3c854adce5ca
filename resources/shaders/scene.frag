#version 330 core
// The 3D view's fragment stage: one shader for four kinds of surface, chosen by
// mesh.params.x: 0 flat colour, 1 texture (with optional normal map and alpha test),
// 2 multilayer ground (a colour variation over four splat-weighted detail textures),
// 3 tyre mark. Then sun and sky light, an optional gloss with environment reflection, the
// ground grid and fog. Colours are the stored 8-bit values, never sRGB-decoded.

layout(std140) uniform Globals {
    mat4 view_proj;
    vec4 light_dir;
    vec4 eye;
    vec4 fog;
    vec4 sky;
} globals;

layout(std140) uniform MeshUniform {
    mat4 model;
    vec4 color;
    vec4 params;
    vec4 mult;
    vec4 finish;
} mesh;

// Units 0..5, all sampled through the one "repeat" sampler; slots a mesh does not use hold
// a 1 x 1 white texture.
uniform sampler2D t0;
uniform sampler2D t1;
uniform sampler2D t2;
uniform sampler2D t3;
uniform sampler2D t4;
uniform sampler2D t5;

in VsOut {
    vec3 world;
    vec3 normal;
    vec2 uv;
    vec3 tangent;
} fs_in;

layout(location = 0) out vec4 out_color;

const vec3 kSunColour = vec3(1.0, 0.97, 0.9);

// 1 on a line of the grid of `spacing` metres, 0 elsewhere; the line is about one pixel
// wide at any distance.
float grid_line(vec2 p, float spacing) {
    vec2 q = p / spacing;
    vec2 d = abs(fract(q - 0.5) - 0.5) / fwidth(q);
    return 1.0 - min(min(d.x, d.y), 1.0);
}

void main() {
    // Foliage cards are alpha-tested and carry crown normals on both faces; every other
    // surface lights its back face from behind.
    vec3 n = normalize(fs_in.normal);
    if (!gl_FrontFacing && mesh.params.y < 0.5) n = -n;

    // Every texture is sampled before any branch: implicit derivatives need uniform control
    // flow.
    vec4 c0 = texture(t0, fs_in.uv);
    vec4 c1 = texture(t1, fs_in.uv);
    vec4 d0 = texture(t2, fs_in.uv * mesh.mult.x);
    vec4 d1 = texture(t3, fs_in.uv * mesh.mult.y);
    vec4 d2 = texture(t4, fs_in.uv * mesh.mult.z);
    vec4 d3 = texture(t5, fs_in.uv * mesh.mult.w);

    float mode = mesh.params.x;
    vec4 base;
    if (mode > 0.5 && mode < 1.5) {
        base = c0 * vec4(mesh.color.rgb, 1.0);
        if (mesh.params.y > 0.5 && base.a < 0.5) discard;
        if (mesh.params.w > 0.5) {
            // DirectX-style normal map: green points down the texture.
            vec3 ts = vec3(2.0 * c1.r - 1.0, 1.0 - 2.0 * c1.g, 2.0 * c1.b - 1.0);
            vec3 t = normalize(fs_in.tangent - n * dot(fs_in.tangent, n));
            vec3 b = cross(n, t);
            n = normalize(t * ts.x + b * ts.y + n * ts.z);
        }
    } else if (mode > 2.5) {
        // Tyre mark: u runs across the strip, v carries the mark's strength.
        float across = abs(2.0 * fs_in.uv.x - 1.0);
        float across2 = across * across;
        float edge = 1.0 - across2 * across2;
        float streaks = 0.75 + 0.25 * sin(37.0 * fs_in.uv.x);
        base = vec4(mesh.color.rgb, mesh.color.a * fs_in.uv.y * edge * streaks);
    } else if (mode > 1.5) {
        vec4 w = c1 / max(c1.r + c1.g + c1.b + c1.a, 0.001);
        vec4 detail = d0 * w.r + d1 * w.g + d2 * w.b + d3 * w.a;
        base = vec4(c0.rgb * detail.rgb, 1.0);
    } else {
        base = mesh.color;
    }

    vec3 light = globals.light_dir.xyz;
    float sun = max(dot(n, light), 0.0);
    vec3 ambient = mix(vec3(0.32, 0.30, 0.26), globals.sky.rgb, 0.5 * n.y + 0.5) * 0.62;
    vec3 rgb = base.rgb * (ambient + kSunColour * sun * 0.78);

    float gloss = mesh.finish.x;
    if (gloss > 0.0) {
        float metal = mesh.finish.y;
        vec3 v = normalize(globals.eye.xyz - fs_in.world);
        vec3 r = reflect(-v, n);
        vec3 env;
        if (r.y > 0.0) {
            env = mix(globals.fog.rgb, globals.sky.rgb, sqrt(r.y));
        } else {
            env = mix(vec3(0.18, 0.17, 0.15), globals.fog.rgb, smoothstep(-0.3, 0.0, r.y));
        }
        float facing = 1.0 - max(dot(n, v), 0.0);
        float facing2 = facing * facing;
        float fresnel = 0.04 + 0.96 * facing2 * facing2 * facing;
        vec3 tint = mix(vec3(1.0), base.rgb, metal);
        vec3 h = normalize(light + v);
        float power = exp2(10.0 * gloss + 1.0);
        float spec = dot(n, light) < 0.0 ? 0.0 : pow(max(dot(n, h), 0.0), power) * (power + 8.0) / 25.0;
        rgb = rgb * (1.0 - 0.7 * metal) +
              tint * (env * mix(fresnel, 0.6, metal) * gloss + kSunColour * spec * gloss);
    }

    if (mesh.params.z > 0.5 && globals.sky.a > 0.5) {
        float minor = grid_line(fs_in.world.xz, 10.0);
        float major = grid_line(fs_in.world.xz, 100.0);
        rgb *= (1.0 - 0.18 * minor) * (1.0 - 0.35 * major);
    }

    float f = 1.0 - exp(-distance(fs_in.world, globals.eye.xyz) * globals.fog.a);
    rgb = mix(rgb, globals.fog.rgb, f);
    out_color = vec4(rgb, mesh.finish.w > 0.5 ? base.a * mesh.finish.z : 1.0);
}
