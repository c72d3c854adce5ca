#pragma once
// A small kn5 reader for tests: parses a whole file back into plain records, checking every
// length against the bytes left, and fails when anything follows the last node.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mesh.hpp"
#include "result.hpp"
#include "vec.hpp"

namespace korvath::test {

struct ReadKn5Texture {
    std::uint32_t active = 0;
    std::string name;
    std::vector<std::uint8_t> bytes;
};

struct ReadKn5Property {
    std::string name;
    float value = 0.0f;
    bool vectors_zero = false;  // the 36 bytes after the value are all 0
};

struct ReadKn5Sampler {
    std::string name;
    std::uint32_t slot = 0;
    std::string texture;
};

struct ReadKn5Material {
    std::string name;
    std::string shader;
    std::uint8_t blend_mode = 0;
    std::uint8_t alpha_tested = 0;
    std::uint32_t depth_mode = 0;
    std::vector<ReadKn5Property> properties;
    std::vector<ReadKn5Sampler> samplers;
};

// A dummy (class 1) or mesh (class 2) node; the mesh fields stay empty for a dummy.
struct ReadKn5Node {
    std::uint32_t node_class = 0;
    std::string name;
    std::uint32_t children = 0;
    std::uint8_t active = 0;
    std::array<float, 16> transform{};  // dummies only
    std::uint8_t casts_shadows = 0, visible = 0, transparent = 0;
    VertexList vertices;
    std::vector<std::uint16_t> indices;
    std::uint32_t material = 0, layer = 0;
    float lod_in = 0.0f, lod_out = 0.0f;
    Vec3 sphere_centre{0.0f};
    float sphere_radius = 0.0f;
    std::uint8_t renderable = 0;
};

struct ReadKn5 {
    std::string magic;
    std::uint32_t version = 0;
    std::uint32_t extra = 0;
    std::vector<ReadKn5Texture> textures;
    std::vector<ReadKn5Material> materials;
    std::vector<ReadKn5Node> nodes;  // depth first, the root first
};

// Errors: "kn5 ends at byte {} while reading {}", "unknown node class {} at byte {}",
// "{} bytes after the last node".
Result<ReadKn5> read_kn5(std::span<const std::uint8_t> bytes);

}  // namespace korvath::test
