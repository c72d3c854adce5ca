/*
 * Parses a kn5 byte span front to back into plain records. read_kn5 moves one Cursor through the
 * header, textures, materials and node tree, and the order of the reads is the file layout, so no
 * two of them can be swapped. The Cursor keeps the first error and turns later reads into no-ops
 * that yield zeros or empty values, so several fields can be read in a row before failure is
 * tested. Numbers are copied as raw bytes, so the host must use the file's byte order.
 */
#include "export/kn5_reader.hpp"

#include <algorithm>
#include <cstring>

namespace korvath::test {
namespace {

// at_ never exceeds bytes_.size(), because take advances it only after the length check, so left()
// cannot wrap below zero. The span is borrowed: the bytes must outlive the Cursor.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t at() const { return at_; }
    std::size_t left() const { return bytes_.size() - at_; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // Copies n bytes into `out`, or records where the file ended.
    bool take(void* out, std::size_t n, const char* what) {
        if (failed()) return false;
        if (n > left()) {
            ended(what);
            return false;
        }
        // An empty vector may hand over a null pointer, which memcpy must not receive even for
        // zero bytes.
        if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
        at_ += n;
        return true;
    }

    void ended(const char* what) {
        if (!failed()) error_ = fmt::format("kn5 ends at byte {} while reading {}", bytes_.size(), what);
    }

    template <class T>
    T get(const char* what) {
        // Value-initialised, so a failed read gives zero: a count read past the end becomes 0 and
        // its loop does not run.
        T v{};
        take(&v, sizeof(T), what);
        return v;
    }

    std::string string(const char* what) {
        const auto n = get<std::uint32_t>(what);
        // Checked before the string is allocated, so a length of 0xFFFFFFFF in a short file costs
        // no 4 GB buffer. After an earlier failure, ended leaves the first message in place.
        if (failed() || n > left()) {
            ended(what);
            return {};
        }
        std::string s(n, '\0');
        take(s.data(), n, what);
        return s;
    }

    // A u32 count of items of type T, read into a vector sized only after the bytes are
    // known to be there.
    template <class T>
    std::vector<T> list(const char* what) {
        const auto n = get<std::uint32_t>(what);
        if (failed()) return {};
        // Widened to 64 bits so the product cannot wrap where size_t has 32: 0x80000001 items of 2
        // bytes would come out as 2.
        if (std::uint64_t{n} * sizeof(T) > left()) {
            ended(what);
            return {};
        }
        std::vector<T> out(n);
        take(out.data(), n * sizeof(T), what);
        return out;
    }

    void fail_with(std::string message) {
        if (!failed()) error_ = std::move(message);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::string error_;
};

// Appends one node and then recurses into its children, which gives depth-first order with a
// parent ahead of its children.
void read_node(Cursor& c, std::vector<ReadKn5Node>& nodes, int depth) {
    const std::size_t start = c.at();
    ReadKn5Node n;
    n.node_class = c.get<std::uint32_t>("a node class");
    if (c.failed()) return;
    // The class decides which fields follow, so an unknown one cannot be skipped over.
    if (n.node_class != 1 && n.node_class != 2) {
        c.fail_with(fmt::format("unknown node class {} at byte {}", n.node_class, start));
        return;
    }
    n.name = c.string("a node name");
    n.children = c.get<std::uint32_t>("a child count");
    n.active = c.get<std::uint8_t>("a node's active flag");
    if (n.node_class == 1) {
        c.take(n.transform.data(), 64, "a transform");
    } else {
        n.casts_shadows = c.get<std::uint8_t>("a mesh's flags");
        n.visible = c.get<std::uint8_t>("a mesh's flags");
        n.transparent = c.get<std::uint8_t>("a mesh's flags");
        // The bytes land directly in Vertex objects, so the memory layout of Vertex must equal the
        // file's vertex record.
        const std::vector<Vertex> vertices = c.list<Vertex>("vertices");
        n.vertices.assign(vertices.begin(), vertices.end());
        n.indices = c.list<std::uint16_t>("indices");
        n.material = c.get<std::uint32_t>("a mesh material");
        n.layer = c.get<std::uint32_t>("a mesh layer");
        n.lod_in = c.get<float>("LOD in");
        n.lod_out = c.get<float>("LOD out");
        c.take(&n.sphere_centre, 12, "a sphere centre");
        n.sphere_radius = c.get<float>("a sphere radius");
        n.renderable = c.get<std::uint8_t>("a renderable flag");
    }
    if (c.failed()) return;
    const std::uint32_t children = n.children;
    nodes.push_back(std::move(n));
    // The root has depth 0, so depths 0 to 64 pass and 65 fails, which bounds the recursion.
    if (depth > 64) {
        c.fail_with("nodes nested too deep");
        return;
    }
    // The child count is not compared with the bytes left; a count that is too large ends at the
    // first failed read.
    for (std::uint32_t i = 0; i < children && !c.failed(); ++i) read_node(c, nodes, depth + 1);
}

}  // namespace

// The magic, version and header word are stored as read, and comparing them is left to the caller.
Result<ReadKn5> read_kn5(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    ReadKn5 f;
    f.magic.resize(6);
    c.take(f.magic.data(), 6, "the magic");
    f.version = c.get<std::uint32_t>("the version");
    f.extra = c.get<std::uint32_t>("the header word");
    const auto textures = c.get<std::uint32_t>("the texture count");
    for (std::uint32_t i = 0; i < textures && !c.failed(); ++i) {
        ReadKn5Texture t;
        t.active = c.get<std::uint32_t>("a texture's active flag");
        t.name = c.string("a texture name");
        t.bytes = c.list<std::uint8_t>("texture data");
        f.textures.push_back(std::move(t));
    }
    const auto materials = c.get<std::uint32_t>("the material count");
    for (std::uint32_t i = 0; i < materials && !c.failed(); ++i) {
        ReadKn5Material m;
        m.name = c.string("a material name");
        m.shader = c.string("a shader name");
        m.blend_mode = c.get<std::uint8_t>("a blend mode");
        m.alpha_tested = c.get<std::uint8_t>("an alpha-tested flag");
        m.depth_mode = c.get<std::uint32_t>("a depth mode");
        const auto props = c.get<std::uint32_t>("a property count");
        for (std::uint32_t k = 0; k < props && !c.failed(); ++k) {
            ReadKn5Property p;
            p.name = c.string("a property name");
            p.value = c.get<float>("a property value");
            std::uint8_t rest[36];
            c.take(rest, 36, "a property's vectors");
            // Tests bytes, not floats, so a stored -0.0f counts as nonzero because of its sign
            // bit.
            p.vectors_zero = std::all_of(std::begin(rest), std::end(rest), [](std::uint8_t b) { return b == 0; });
            m.properties.push_back(std::move(p));
        }
        const auto samplers = c.get<std::uint32_t>("a sampler count");
        for (std::uint32_t k = 0; k < samplers && !c.failed(); ++k) {
            ReadKn5Sampler s;
            s.name = c.string("a sampler name");
            s.slot = c.get<std::uint32_t>("a sampler slot");
            s.texture = c.string("a sampler texture");
            m.samplers.push_back(std::move(s));
        }
        f.materials.push_back(std::move(m));
    }
    read_node(c, f.nodes, 0);
    // Tested before the leftover bytes, so a stopped parse reports its own cause, and the partly
    // filled records are dropped.
    if (c.failed()) return Error{c.error()};
    if (c.left() > 0) return fail("{} bytes after the last node", c.left());
    return f;
}

}  // namespace korvath::test
