// Paints the material library's compiled-in images: 20 seamless colour JPEGs (1024 x 1024)
// with a normal-map JPEG each (512 x 512, DirectX style: green points down the texture),
// and three RGBA PNGs (1024 x 1024) whose alpha cuts out leaves, needles and fence wire.
//
//   korvath_material_images <output folder>
//
// Every picture is a function of texture coordinates (u, v) on the unit torus built from
// tiling value noise (fractal sums of octaves) and tiling cellular noise (Worley's F1/F2
// distances to jittered feature points), so it repeats without seams. Each painter also
// returns a height; the normal map is the height field's slope. The output is the same on
// every run and machine.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image_codec.hpp"
#include "noise.hpp"

namespace korvath {
namespace {

constexpr int colour_size = 1024;
constexpr int normal_size = 512;
constexpr float pi = 3.14159265358979f;

struct Colour {
    float r = 0, g = 0, b = 0;
};

Colour operator*(Colour c, float k) { return {c.r * k, c.g * k, c.b * k}; }
Colour operator+(Colour a, Colour b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
Colour mix(Colour a, Colour b, float t) { return a * (1.0f - t) + b * t; }

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float smooth(float e0, float e1, float x) { return smoothstep01((x - e0) / (e1 - e0)); }

// What a painter returns for one point: colour in 0..255 (sRGB), height in texels (its
// slope makes the normal map), coverage for the cut-out PNGs.
struct Sample {
    Colour colour;
    float height = 0.0f;
    float alpha = 1.0f;
};

// ---- Noise on the unit torus ----

std::uint32_t mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float unit(std::uint32_t h) { return float(h >> 8) / 16777216.0f; }

// Value noise of `period` lattice cells across the tile, seeded.
float vnoise(float u, float v, int period, std::uint32_t seed) {
    return tiling_value_noise(u * float(period), v * float(period), period, mix32(seed));
}

// Fractal sum of `octaves` octaves from `period` cells upward, normalised to 0..1.
float fbm(float u, float v, int period, int octaves, std::uint32_t seed, float gain = 0.5f) {
    float sum = 0.0f, amp = 1.0f, norm = 0.0f;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * vnoise(u, v, period << o, seed + std::uint32_t(o) * 7919u);
        norm += amp;
        amp *= gain;
    }
    return sum / norm;
}

// Visits the jittered feature points (one per cell of an n x m grid wrapping around the
// tile) in the 3 x 3 cells around (u, v): visit(dx, dy, hash), with (dx, dy) from the point
// to the sample in cells.
template <class Visit>
void for_nearby_points(float u, float v, int n, int m, std::uint32_t seed, Visit&& visit) {
    const float x = u * float(n), y = v * float(m);
    const int cx = int(std::floor(x)), cy = int(std::floor(y));
    const std::uint32_t salt = mix32(seed);
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            const int gx = cx + i, gy = cy + j;
            const std::uint32_t wx = std::uint32_t(((gx % n) + n) % n), wy = std::uint32_t(((gy % m) + m) % m);
            const std::uint32_t h = mix32(wx * 73856093u ^ wy * 19349663u ^ salt);
            visit(x - (float(gx) + unit(h)), y - (float(gy) + unit(h * 0x9e3779b9u)), h);
        }
    }
}

struct Cell {
    float f1 = 1e9f, f2 = 1e9f;  // distances to the nearest and second feature point, in cells
    std::uint32_t id = 0;        // hash of the nearest point's cell
    float dx = 0, dy = 0;        // from the nearest feature point to the sample, in cells
};

// Cellular noise over an n x m grid of cells; `sx`, `sy` stretch distances (2 squeezes
// shapes to half their size along that axis).
Cell worley(float u, float v, int n, int m, std::uint32_t seed, float sx = 1.0f, float sy = 1.0f) {
    Cell out;
    for_nearby_points(u, v, n, m, seed, [&](float dx, float dy, std::uint32_t h) {
        const float d = std::sqrt(dx * sx * dx * sx + dy * sy * dy * sy);
        if (d < out.f1) {
            out.f2 = out.f1;
            out.f1 = d;
            out.id = h;
            out.dx = dx;
            out.dy = dy;
        } else if (d < out.f2) {
            out.f2 = d;
        }
    });
    return out;
}

// Shapes around the feature points of an n x n grid: shape(dx, dy, id) for each point
// within `reach` (at most one cell) of the sample; the covering result of highest priority
// wins, so shapes overlap across cell borders.
struct Hit {
    bool covered = false;
    float priority = -1.0f;
    Sample sample;
};

template <class Shape>
Hit scatter(float u, float v, int n, float reach, std::uint32_t seed, Shape&& shape) {
    Hit best;
    for_nearby_points(u, v, n, n, seed, [&](float dx, float dy, std::uint32_t h) {
        if (dx * dx + dy * dy > reach * reach) return;
        const Hit hit = shape(dx, dy, h);
        if (hit.covered && hit.priority > best.priority) best = hit;
    });
    return best;
}

// A direction drawn from a hash: one of 1024 around the circle (a table, to spare the trig).
struct Dir {
    float c, s;
};
Dir direction(std::uint32_t h) {
    static const std::vector<Dir> table = [] {
        std::vector<Dir> t(1024);
        for (int i = 0; i < 1024; ++i) t[std::size_t(i)] = {std::cos(float(i) * pi / 512.0f), std::sin(float(i) * pi / 512.0f)};
        return t;
    }();
    return table[h >> 22];
}

// Distance-like measure of (dx, dy) from a streak through the origin along d:
// 1 at `length` along it or `width` across it.
float streak(float dx, float dy, Dir d, float length, float width) {
    const float along = dx * d.c + dy * d.s;
    const float across = -dx * d.s + dy * d.c;
    return std::sqrt((along / length) * (along / length) + (across / width) * (across / width));
}

// ---- Painters ----

using Painter = std::function<Sample(float u, float v)>;

// Asphalt: stones of the aggregate in a darker binder, a few light quartz chips, patches.
Painter asphalt(Colour base, std::uint32_t seed) {
    return [=](float u, float v) {
        const Cell c = worley(u, v, 110, 110, seed);
        const float stone = 1.0f - smooth(0.25f, 0.55f, c.f1);
        const float shade = unit(c.id);
        const float grain = fbm(u, v, 128, 3, seed + 1);
        const float patch = fbm(u, v, 4, 3, seed + 2);
        float k = 0.72f + 0.22f * grain + stone * (0.18f + 0.4f * shade);
        if (shade > 0.985f) k += stone * 0.35f;  // quartz
        k *= 0.88f + 0.24f * patch;
        return Sample{base * k, stone * 2.5f + grain * 1.5f};
    };
}

// Concrete: smooth grey with fine grain, small air pores and faint stains.
Painter concrete(Colour base, std::uint32_t seed) {
    return [=](float u, float v) {
        const float grain = fbm(u, v, 128, 3, seed);
        const float stain = fbm(u, v, 4, 4, seed + 1);
        const Cell pore = worley(u, v, 90, 90, seed + 2);
        const float hole = unit(pore.id) > 0.75f ? 1.0f - smooth(0.08f, 0.16f, pore.f1) : 0.0f;
        const float k = (0.9f + 0.12f * grain) * (0.9f + 0.18f * stain) * (1.0f - 0.35f * hole);
        return Sample{base * k, grain * 1.0f - hole * 3.0f};
    };
}

// Grass: blades as short streaks in random directions over mottled green, dry patches.
Painter grass(Colour dark, Colour light, Colour dry, std::uint32_t seed) {
    return [=](float u, float v) {
        float blade = 0.0f, top = 0.0f;
        for (int layer = 0; layer < 2; ++layer) {
            const Hit hit = scatter(u, v, 70 + 40 * layer, 0.9f, seed + std::uint32_t(layer), [](float dx, float dy, std::uint32_t id) {
                const float d = streak(dx, dy, direction(id), 0.9f, 0.09f);
                Hit h;
                h.covered = d < 1.0f;
                h.priority = 1.0f - d;
                h.sample.height = unit(mix32(id));
                return h;
            });
            if (hit.covered && hit.priority > 0.0f) {
                blade = std::max(blade, smooth(0.0f, 0.5f, hit.priority));
                top = std::max(top, hit.sample.height * (0.5f + 0.2f * float(layer)));
            }
        }
        const float mottle = fbm(u, v, 16, 4, seed + 5);
        const float dryness = smooth(0.55f, 0.8f, fbm(u, v, 4, 3, seed + 6));
        Colour c = mix(dark, light, clamp01(0.2f + 0.45f * mottle + 0.6f * blade * top));
        c = mix(c, dry, dryness * 0.5f);
        return Sample{c * (0.72f + 0.28f * blade), blade * 3.0f + mottle * 2.0f};
    };
}

// Gravel: rounded pebbles of varied tones and sizes over finer grit.
Painter gravel(Colour stone, Colour gap, float variety, std::uint32_t seed) {
    return [=](float u, float v) {
        const float grit = fbm(u, v, 256, 2, seed + 1);
        Colour col = gap * (0.75f + 0.5f * grit);
        float h = grit;
        // Large pebbles first; smaller ones fill the gaps between them.
        for (int layer = 0; layer < 2; ++layer) {
            const Cell c = worley(u, v, layer == 0 ? 40 : 90, layer == 0 ? 40 : 90, seed + 7 * std::uint32_t(layer));
            const float radius = 0.36f + 0.16f * unit(mix32(c.id + 3u));
            const float r = std::min(c.f1 / radius, 1.0f);
            const float cover = (1.0f - smooth(0.85f, 1.0f, r)) * smooth(0.0f, 0.06f, c.f2 - c.f1);
            if (cover <= 0.0f) continue;
            const float dome = std::sqrt(1.0f - r * r);
            const float tone = unit(c.id);
            const float hue = unit(mix32(c.id)) - 0.5f;
            Colour s = stone * (0.7f + 0.5f * tone) +
                       Colour{hue * variety * 44.0f, hue * variety * 22.0f, -hue * variety * 12.0f};
            // Lit from the upper left; the rim darkens where the pebble curves away.
            const float lit = 0.7f + 0.45f * clamp01(0.55f - 0.9f * (c.dx + c.dy)) * dome;
            col = mix(col, s * lit * (0.92f + 0.16f * grit), cover);
            h = std::max(h, (layer == 0 ? 7.0f : 4.0f) * dome * cover);
        }
        return Sample{col, h};
    };
}

// Sand: fine grain with wind ripples across the tile.
Painter sand(Colour base, std::uint32_t seed) {
    return [=](float u, float v) {
        const float warp = fbm(u, v, 4, 3, seed);
        const float ripple = 0.5f + 0.5f * std::sin(2.0f * pi * (v * 14.0f + u * 2.0f + warp * 1.5f));
        const float grain = fbm(u, v, 256, 2, seed + 1);
        const float patch = fbm(u, v, 8, 3, seed + 2);
        const float k = (0.92f + 0.08f * ripple) * (0.88f + 0.2f * grain) * (0.94f + 0.12f * patch);
        return Sample{base * k, ripple * 2.0f + grain};
    };
}

// Dirt: brown earth in clumps and crumbs, damp patches and a few small stones.
Painter dirt(Colour base, std::uint32_t seed) {
    return [=](float u, float v) {
        const float clump = fbm(u, v, 16, 4, seed);
        const float crumb = fbm(u, v, 128, 2, seed + 3);
        const float damp = smooth(0.5f, 0.75f, fbm(u, v, 4, 3, seed + 1));
        const Cell c = worley(u, v, 36, 36, seed + 2);
        const float radius = 0.12f + 0.12f * unit(mix32(c.id + 3u));
        const float pebble = unit(c.id) > 0.82f ? 1.0f - smooth(radius * 0.7f, radius, c.f1) : 0.0f;
        Colour col = base * (0.72f + 0.45f * clump) * (0.82f + 0.3f * crumb);
        col = mix(col, col * 0.7f, damp);
        const Colour stone = Colour{122, 108, 90} * (0.75f + 0.35f * unit(mix32(c.id)));
        col = mix(col, stone * (0.8f + 0.3f * clamp01(0.5f - 2.0f * (c.dx + c.dy))), pebble);
        return Sample{col, clump * 4.0f + crumb * 2.0f + pebble * 3.0f};
    };
}

// Forest floor: dark soil under fallen leaves and needles.
Painter forest_floor(std::uint32_t seed) {
    static constexpr Colour leaf_tones[4] = {{120, 70, 30}, {150, 100, 45}, {90, 55, 30}, {110, 95, 50}};
    return [=](float u, float v) {
        const float soil = fbm(u, v, 16, 4, seed);
        Colour col = Colour{58, 44, 30} * (0.7f + 0.5f * soil);
        float h = soil * 2.0f;
        for (int layer = 0; layer < 3; ++layer) {
            const Hit hit = scatter(u, v, 24 + 10 * layer, 0.9f, seed + 10 + std::uint32_t(layer), [](float dx, float dy, std::uint32_t id) {
                const bool needle = unit(mix32(id)) < 0.35f;
                const float d = needle ? streak(dx, dy, direction(id), 0.9f, 0.025f)
                                       : streak(dx, dy, direction(id), 0.45f, 0.28f);
                Hit out;
                out.covered = d < 1.0f;
                out.priority = unit(mix32(id + 4u));
                const Colour tone = needle ? Colour{125, 92, 56} : leaf_tones[id % 4];
                out.sample.colour = tone * (0.75f + 0.35f * unit(mix32(id + 3u))) * (0.85f + 0.15f * (1.0f - d));
                out.sample.height = 1.0f - d * d;
                return out;
            });
            if (hit.covered) {
                col = hit.sample.colour * (0.8f + 0.1f * float(layer));
                h = 2.0f + float(layer) + hit.sample.height;
            }
        }
        return Sample{col, h};
    };
}

// Rock: weathered grey stone, its cracks wandering and fading, with sparse lichen.
Painter rock(std::uint32_t seed) {
    return [=](float u, float v) {
        const float body = fbm(u, v, 8, 6, seed, 0.55f);
        const float wu = fbm(u, v, 4, 3, seed + 3) - 0.5f, wv = fbm(u, v, 4, 3, seed + 4) - 0.5f;
        const Cell c = worley(u + 0.12f * wu, v + 0.12f * wv, 6, 6, seed + 1);
        const float fade = smooth(0.35f, 0.6f, fbm(u, v, 8, 2, seed + 5));
        const float crack = (1.0f - smooth(0.0f, 0.035f, c.f2 - c.f1)) * fade;
        const float lichen = smooth(0.66f, 0.72f, fbm(u, v, 16, 3, seed + 2));
        Colour col = Colour{124, 121, 114} * (0.55f + 0.75f * body) * (0.9f + 0.2f * unit(c.id));
        col = mix(col, Colour{148, 146, 96}, lichen * 0.55f);
        col = mix(col, Colour{44, 42, 40}, crack * 0.85f);
        return Sample{col, body * 16.0f - crack * 5.0f};
    };
}

// Layered rock: sedimentary bands, wavy across the tile, each of its own tone.
Painter rock_layered(std::uint32_t seed) {
    const Colour bands[5] = {{158, 128, 96}, {126, 104, 82}, {176, 156, 124}, {138, 112, 88}, {110, 92, 76}};
    return [=](float u, float v) {
        const float warp = fbm(u, v, 4, 3, seed) - 0.5f;
        const float t = v * float(24) + warp * 3.0f + 0.6f * std::sin(2.0f * pi * u * 2.0f);
        const float fl = std::floor(t);
        constexpr int layers = 24;  // whole bands per tile, so the tile wraps
        const std::uint32_t band = mix32(std::uint32_t(((int(fl) % layers) + layers) % layers) ^ seed);
        const float f = t - fl;
        const float lip = smooth(0.0f, 0.12f, f) * (1.0f - 0.3f * smooth(0.8f, 1.0f, f));
        const float grain = fbm(u, v, 64, 3, seed + 1);
        Colour col = bands[band % 5] * (0.8f + 0.3f * grain) * (0.7f + 0.3f * lip);
        return Sample{col, lip * 5.0f + grain * 3.0f};
    };
}

// Galvanised steel: crystalline spangles of varied brightness with fine rolling streaks.
Painter galvanised(std::uint32_t seed) {
    return [=](float u, float v) {
        const Cell c = worley(u, v, 14, 14, seed);
        const float spangle = unit(c.id);
        const float streak = vnoise(u * 1.0f, v * 1.0f, 256, seed + 1) * 0.5f + fbm(u, v, 4, 2, seed + 2) * 0.5f;
        const float brushed = tiling_value_noise_xz(u * 8.0f, v * 512.0f, 8, 512, mix32(seed + 3));
        const float k = 0.86f + 0.12f * spangle + 0.05f * streak + 0.04f * brushed;
        return Sample{Colour{160, 164, 168} * k, spangle * 0.6f + brushed * 0.4f};
    };
}

// Corrugated steel sheet: 16 ridges across the tile, lit from one side, a little grime.
Painter corrugated(std::uint32_t seed) {
    return [=](float u, float v) {
        const float phase = 2.0f * pi * u * 16.0f;
        const float slope = std::cos(phase);
        const float grime = smooth(0.45f, 0.9f, fbm(u * 4.0f, v, 2, 4, seed)) * (0.5f + 0.5f * v);
        const float speck = fbm(u, v, 128, 2, seed + 1);
        Colour col = Colour{142, 147, 150} * (0.78f + 0.22f * (0.5f + 0.5f * slope)) * (0.95f + 0.1f * speck);
        col = mix(col, Colour{110, 95, 80}, grime * 0.35f);
        return Sample{col, 8.0f * std::sin(phase) + speck * 0.5f};
    };
}

// Rubber: near black with a fine, slightly glossy grain.
Painter rubber(std::uint32_t seed) {
    return [=](float u, float v) {
        const float grain = fbm(u, v, 128, 3, seed);
        const float wear = fbm(u, v, 8, 3, seed + 1);
        return Sample{Colour{30, 30, 32} * (0.8f + 0.35f * grain + 0.2f * wear), grain * 1.5f};
    };
}

// White paint: bright and even, with faint brush strokes and specks.
Painter white_paint(std::uint32_t seed) {
    return [=](float u, float v) {
        const float brush = tiling_value_noise_xz(u * 64.0f, v * 4.0f, 64, 4, mix32(seed)) * 0.5f +
                            tiling_value_noise_xz(u * 256.0f, v * 8.0f, 256, 8, mix32(seed + 1)) * 0.5f;
        const float speck = fbm(u, v, 256, 2, seed + 2);
        return Sample{Colour{234, 234, 229} * (0.95f + 0.04f * brush + 0.03f * speck), brush * 0.8f};
    };
}

// Pine bark: long reddish plates split by deep vertical furrows, flaking in layers.
Painter bark_pine(std::uint32_t seed) {
    return [=](float u, float v) {
        const float warp = fbm(u, v, 4, 3, seed) - 0.5f;
        const Cell c = worley(u + warp * 0.04f, v, 12, 3, seed + 1);
        const float width = 0.1f + 0.12f * fbm(u, v, 16, 2, seed + 3);
        const float furrow = 1.0f - smooth(0.0f, width, c.f2 - c.f1);
        const float flake = fbm(u, v, 32, 4, seed + 2);
        // Thin scales across each plate.
        const float scale = tiling_value_noise_xz(u * 32.0f, v * 128.0f, 32, 128, mix32(seed + 4));
        Colour plate = mix(Colour{112, 66, 42}, Colour{166, 108, 72}, clamp01(unit(c.id) * 0.6f + flake * 0.6f - 0.1f));
        plate = plate * (0.82f + 0.25f * scale);
        const Colour col = mix(plate, Colour{36, 24, 18}, furrow);
        return Sample{col * (0.85f + 0.2f * flake), (1.0f - furrow) * 10.0f + flake * 3.0f + scale * 1.5f};
    };
}

// Birch bark: white with dark horizontal lenticels and grey patches.
Painter bark_birch(std::uint32_t seed) {
    return [=](float u, float v) {
        const Cell c = worley(u, v, 9, 40, seed, 1.0f, 6.0f);
        const float dash = unit(c.id) > 0.45f ? 1.0f - smooth(0.2f, 0.3f, c.f1) : 0.0f;
        const float patch = smooth(0.55f, 0.75f, fbm(u, v, 4, 4, seed + 1));
        const float grain = fbm(u, v, 64, 3, seed + 2);
        Colour col = Colour{222, 218, 208} * (0.93f + 0.08f * grain);
        col = mix(col, Colour{120, 118, 112}, patch * 0.5f);
        col = mix(col, Colour{42, 38, 34}, dash);
        return Sample{col, -dash * 3.0f + grain};
    };
}

// Broad leaves: pointed ovals with a midrib in three overlapping layers; the gaps are cut.
Painter leaves(std::uint32_t seed) {
    return [=](float u, float v) {
        Sample out{Colour{62, 100, 40}, 0.0f, 0.0f};
        for (int layer = 0; layer < 3; ++layer) {
            const Hit hit = scatter(u, v, 8 + 3 * layer, 0.48f, seed + std::uint32_t(layer), [](float dx, float dy, std::uint32_t id) {
                Hit h;
                const Dir d = direction(id);
                const float along = dx * d.c + dy * d.s;
                const float across = -dx * d.s + dy * d.c;
                const float s = along / 0.95f + 0.5f;  // 0 at the stalk, 1 at the tip
                if (s <= 0.0f || s >= 1.0f) return h;
                const float half = 0.24f * std::pow(std::sin(pi * s), 0.8f) * (1.0f - 0.35f * s);
                if (std::abs(across) >= half) return h;
                const float tone = unit(mix32(id));
                const float side = across / half;
                Colour col = mix(Colour{44, 80, 26}, Colour{106, 148, 54}, tone);
                const float rib = 1.0f - smooth(0.0f, 0.012f, std::abs(across));
                const float vein = 1.0f - smooth(0.0f, 0.08f, std::abs(std::sin((s * 7.0f - std::abs(side)) * pi)));
                col = mix(col, col * 1.3f, std::max(rib * 0.7f, vein * 0.15f)) * (0.88f + 0.12f * side);
                h.covered = true;
                h.priority = unit(mix32(id + 5u));
                h.sample = Sample{col, (1.0f - side * side) * 2.0f, 1.0f};
                return h;
            });
            if (hit.covered) {
                out = hit.sample;
                out.colour = out.colour * (0.8f + 0.12f * float(layer));
                out.height += 3.0f * float(layer);
            }
        }
        return out;
    };
}

// Pine needles: tufts of thin needles fanning out from twig tips, two layers.
Painter needles(std::uint32_t seed) {
    return [=](float u, float v) {
        Sample out{Colour{40, 70, 36}, 0.0f, 0.0f};
        for (int layer = 0; layer < 2; ++layer) {
            const Hit hit = scatter(u, v, 15 + 6 * layer, 0.95f, seed + std::uint32_t(layer), [](float dx, float dy, std::uint32_t id) {
                Hit h;
                const float r = std::sqrt(dx * dx + dy * dy);
                const float reach = 0.6f + 0.35f * unit(id);
                if (r > reach || r < 0.01f) return h;
                const Dir main = direction(id);
                const float cosine = (dx * main.c + dy * main.s) / r;
                if (cosine < -0.2f) return h;  // a tuft fans out to one side
                constexpr int spokes = 30;
                const float ang = std::atan2(dy, dx) / (2.0f * pi) * float(spokes) + unit(mix32(id)) * 10.0f;
                const long spoke = std::lround(ang);
                const std::uint32_t needle = mix32(id ^ std::uint32_t(spoke) * 2654435761u);
                // Needles of uneven length, some missing.
                const float own = reach * (0.55f + 0.45f * unit(needle)) * (0.6f + 0.4f * clamp01(cosine + 0.2f));
                if (r > own || unit(mix32(needle + 3u)) < 0.15f) return h;
                const float off = (ang - float(spoke)) * 2.0f * pi / float(spokes) * r;  // cells across
                const float width = 0.009f * (1.0f - r / own) + 0.004f;
                if (std::abs(off) > width) return h;
                const float shade = 1.0f - std::abs(off) / width;
                h.covered = true;
                h.priority = unit(mix32(id + 5u));
                h.sample = Sample{mix(Colour{26, 56, 28}, Colour{76, 114, 54}, unit(mix32(needle + 7u))) * (0.65f + 0.4f * shade),
                                  shade, 1.0f};
                return h;
            });
            if (hit.covered) {
                out = hit.sample;
                out.height += 2.0f * float(layer);
            }
        }
        return out;
    };
}

// Catch fence: galvanised wire woven in diamonds, 32 across the tile.
Painter fence_wire() {
    return [](float u, float v) {
        constexpr float cells = 32.0f;
        const float a = (u + v) * cells, b = (u - v) * cells;
        const float da = std::abs(a - std::round(a)), db = std::abs(b - std::round(b));
        const float d = std::min(da, db) * 1024.0f / cells / std::sqrt(2.0f);  // pixels from the wire's axis
        constexpr float half = 1.8f;
        if (d > half) return Sample{Colour{150, 152, 155}, 0.0f, 0.0f};
        const float round_shade = std::sqrt(1.0f - (d / half) * (d / half));
        return Sample{Colour{170, 173, 177} * (0.55f + 0.5f * round_shade), 2.0f * round_shade, 1.0f};
    };
}

// ---- Rendering and output ----

struct Job {
    std::string name;
    Painter paint;
    bool png = false;          // cut-out RGBA PNG without normal map, else JPEG with one
    float normal_strength = 1;  // scales the height field's slope
};

std::vector<Job> jobs() {
    return {
        {"asphalt_dark", asphalt({52, 52, 55}, 11), false, 0.6f},
        {"asphalt_grey", asphalt({92, 92, 94}, 12), false, 0.6f},
        {"concrete", concrete({152, 152, 147}, 13), false, 0.5f},
        {"grass", grass({34, 60, 22}, {98, 130, 50}, {130, 124, 64}, 14), false, 0.5f},
        {"grass_lush", grass({22, 58, 18}, {64, 118, 36}, {80, 110, 44}, 15), false, 0.5f},
        {"grass_bright", grass({64, 104, 30}, {150, 180, 68}, {170, 160, 80}, 16), false, 0.5f},
        {"gravel", gravel({178, 158, 122}, {86, 74, 58}, 1.0f, 17), false, 0.35f},
        {"gravel_grey", gravel({142, 142, 140}, {66, 66, 66}, 0.25f, 18), false, 0.35f},
        {"sand", sand({206, 184, 140}, 19), false, 0.4f},
        {"dirt", dirt({112, 84, 58}, 20), false, 0.5f},
        {"forest_floor", forest_floor(21), false, 0.4f},
        {"rock", rock(22), false, 0.25f},
        {"rock_layered", rock_layered(23), false, 0.4f},
        {"concrete_beige", concrete({184, 168, 138}, 24), false, 0.5f},
        {"metal", galvanised(25), false, 0.4f},
        {"steel_corrugated", corrugated(26), false, 0.25f},
        {"rubber", rubber(27), false, 0.5f},
        {"paint_white", white_paint(28), false, 0.4f},
        {"bark_pine", bark_pine(29), false, 0.3f},
        {"bark_birch", bark_birch(30), false, 0.4f},
        {"foliage_broad", leaves(31), true, 0},
        {"foliage_pine", needles(32), true, 0},
        {"fence", fence_wire(), true, 0},
    };
}

std::uint8_t to_byte(float v) { return std::uint8_t(std::clamp(std::lround(v), 0l, 255l)); }

// Normal map of a wrapping height field (box-filtered down by 2), DirectX style.
Rgba8Image normal_map(const std::vector<float>& height, int size, float strength) {
    const int n = size / 2;
    std::vector<float> h(std::size_t(n) * n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const auto at = [&](int xx, int yy) { return height[std::size_t(yy) * size + xx]; };
            h[std::size_t(y) * n + x] =
                0.25f * (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1));
        }
    }
    Rgba8Image out = filled_image(std::uint32_t(n), std::uint32_t(n), 128, 128, 255, 255);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const auto at = [&](int xx, int yy) { return h[std::size_t((yy + n) % n) * n + std::size_t((xx + n) % n)]; };
            // Heights are in full-size texels; one texel here spans two of them.
            const float dx = (at(x + 1, y) - at(x - 1, y)) * 0.25f * strength;
            const float dy = (at(x, y + 1) - at(x, y - 1)) * 0.25f * strength;
            const float len = std::sqrt(dx * dx + dy * dy + 1.0f);
            std::uint8_t* p = &out.pixels[(std::size_t(y) * n + x) * 4];
            p[0] = to_byte((-dx / len * 0.5f + 0.5f) * 255.0f);
            p[1] = to_byte((-dy / len * 0.5f + 0.5f) * 255.0f);  // green points down the texture
            p[2] = to_byte((1.0f / len * 0.5f + 0.5f) * 255.0f);
        }
    }
    return out;
}

bool write_file(const std::string& path, const Result<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) {
        std::fprintf(stderr, "encoding %s: %s\n", path.c_str(), bytes.error().c_str());
        return false;
    }
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::perror(("creating " + tmp).c_str());
        return false;
    }
    const bool written = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
    if (std::fclose(f) != 0 || !written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::perror(("writing " + path).c_str());
        return false;
    }
    return true;
}

// One image being painted: bands of rows are painted by any thread; whoever paints the
// last band encodes and writes the files.
struct Canvas {
    std::once_flag allocated;  // pixels are allocated when the first band starts
    Rgba8Image colour;
    std::vector<float> height;
    std::atomic<int> bands_left{0};
};

constexpr int band_rows = 64;

void paint_band(const Job& job, Canvas& canvas, int band) {
    constexpr int n = colour_size;
    for (int y = band * band_rows; y < (band + 1) * band_rows; ++y) {
        for (int x = 0; x < n; ++x) {
            // Pixel centres, so that the tile's wrap falls between the last and first pixel.
            const Sample s = job.paint((float(x) + 0.5f) / float(n), (float(y) + 0.5f) / float(n));
            std::uint8_t* p = &canvas.colour.pixels[(std::size_t(y) * n + x) * 4];
            p[0] = to_byte(s.colour.r);
            p[1] = to_byte(s.colour.g);
            p[2] = to_byte(s.colour.b);
            p[3] = to_byte(s.alpha * 255.0f);
            canvas.height[std::size_t(y) * n + x] = s.height;
        }
    }
}

bool write_images(const Job& job, const Canvas& canvas, const std::string& dir) {
    const std::string base = dir + "/" + job.name;
    if (job.png) return write_file(base + ".png", encode_png(canvas.colour));
    static_assert(normal_size * 2 == colour_size);
    return write_file(base + ".jpg", encode_jpeg(canvas.colour, 88, true)) &&
           write_file(base + "_nm.jpg",
                      encode_jpeg(normal_map(canvas.height, colour_size, job.normal_strength), 92, false));
}

bool paint_all(const std::string& dir) {
    const std::vector<Job> all = jobs();
    constexpr int bands = colour_size / band_rows;
    std::vector<Canvas> canvases(all.size());
    for (Canvas& c : canvases) c.bands_left = bands;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    const auto worker = [&] {
        for (std::size_t item = next++; item < all.size() * bands; item = next++) {
            const std::size_t i = item / bands;
            Canvas& c = canvases[i];
            std::call_once(c.allocated, [&c] {
                c.colour = filled_image(colour_size, colour_size, 0, 0, 0, 255);
                c.height.resize(std::size_t(colour_size) * colour_size);
            });
            paint_band(all[i], c, int(item % bands));
            if (--c.bands_left == 0) {
                if (!write_images(all[i], c, dir)) ok = false;
                c.colour = {};  // written: give the memory back
                c.height = {};
            }
        }
    };
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
    for (auto& th : pool) th.join();
    return ok;
}

}  // namespace
}  // namespace korvath

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    return korvath::paint_all(argv[1]) ? 0 : 1;
}
