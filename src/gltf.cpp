// glTF 2.0 import over tinygltf. tinygltf parses the JSON and loads buffers and images
// through the callbacks below; everything read out of its buffers afterwards goes through
// checked accessor views, since tinygltf itself does not check views against buffers.
//
// Sections: file guard | reading | node walk | accessors | primitives | materials | model
#include "gltf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "assets.hpp"
#include "export/dds.hpp"
#include "export/track.hpp"
#include "file_io.hpp"
#include "numeric.hpp"
#include "sanitizers.hpp"
#include "siphash.hpp"

namespace korvath {
namespace {

// ---------------------------------------------------------------------------------------
// file guard

// The JSON nesting tinygltf may see: it converts extras and extensions recursively, so a
// deeper document (a few bytes per level) could exhaust the stack.
constexpr int kMaxJsonDepth = 512;

// What the file callbacks may open: files in the model's own folder or below it, named by a
// relative path, and how much of them has been read.
struct FileGuard {
    std::string base;    // the model's folder as tinygltf joins it ("dir", "/")
    std::string prefix;  // the same with a trailing "/"; empty: open nothing
    std::string root;    // the folder resolved (links followed) with a trailing "/"
    std::uint64_t files = 0, bytes = 0;  // read through the guard in this reading

    // A refused file and what the model's message says of it, should the reader give up
    // on the document because of it: `needle` is how the reader's text names the file.
    struct Refusal {
        std::string needle;
        std::string message;
    };
    std::vector<Refusal> refusals;
};

// A URI's first path segment holding ":" names a scheme ("http:", "file:", "C:"), never a
// relative file.
bool has_scheme(std::string_view rel) {
    const std::size_t colon = rel.find(':');
    return colon != std::string_view::npos && colon < rel.find('/');
}

// The file a joined path names, resolved (links followed), when it lies in the model's own
// folder: a URI of "../", "%2e%2e/" or "sub/../../" would otherwise read any file on the
// disk into the model's vertices. tinygltf joins each search folder (the model's, then
// ".") with the percent-decoded URI; only the model's folder and a relative URI pass.
std::optional<std::string> guarded_path(FileGuard* guard, const std::string& joined) {
    if (guard == nullptr || guard->prefix.empty() || !joined.starts_with(guard->prefix)) return std::nullopt;
    const std::string rel = joined.substr(guard->prefix.size());
    if (rel.empty()) return std::nullopt;
    if (rel.front() != '/' && !has_scheme(rel) && !guard->root.empty()) {
        // realpath resolves links and ".." in one go, and fails for what is not there.
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
        if (!real) return std::nullopt;
        std::string path(real.get());
        if (path.starts_with(guard->root)) return path;
    }
    guard->refusals.push_back({"File not found : " + rel, fmt::format("its buffer \"{}\" lies outside the model's folder", rel)});
    return std::nullopt;
}

std::string keep_path(const std::string& path, void*) { return path; }  // no "~" or $VAR expansion

bool guarded_exists(const std::string& path, void* user) {
    const std::optional<std::string> real = guarded_path(static_cast<FileGuard*>(user), path);
    struct stat st {};
    return real && ::stat(real->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool guarded_read(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    auto* guard = static_cast<FileGuard*>(user);
    const std::optional<std::string> real = guarded_path(guard, path);
    if (!real) {
        if (err) *err = "refused: not a file in the model's folder";
        return false;
    }
    // The reader takes the buffers before the images, so a refusal here that ends the
    // reading is a buffer's. Twenty buffers naming one 256 MiB file were 5 GB.
    struct stat st {};
    const std::uint64_t size = ::stat(real->c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::optional<std::string> over;
    if (guard->files >= kMaxModelFiles) {
        over = fmt::format("it has more than {} buffers", kMaxModelFiles);
    } else if (size > kMaxModelFileBytes - guard->bytes) {
        over = fmt::format("its buffers hold more than {} bytes", kMaxModelFileBytes);
    }
    if (over) {
        guard->refusals.push_back({"File read error : " + path + " :", *over});
        if (err) *err = *over;
        return false;
    }
    Result<std::vector<std::uint8_t>> bytes = read_model_file(*real);
    if (!bytes) {
        if (err) *err = bytes.error();
        return false;
    }
    if (bytes->size() > kMaxModelFileBytes - guard->bytes) {  // it grew since
        over = fmt::format("its buffers hold more than {} bytes", kMaxModelFileBytes);
        guard->refusals.push_back({"File read error : " + path + " :", *over});
        if (err) *err = *over;
        return false;
    }
    ++guard->files;
    guard->bytes += bytes->size();
    *out = std::move(bytes).value();
    return true;
}

bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err = "writing is not allowed";
    return false;
}

// ---------------------------------------------------------------------------------------
// reading

// The pictures of one model's reading by their file's bytes: each distinct picture is
// decoded once at most, however many image entries name it (two hundred entries naming one
// cut-short 16384 x 4096 PNG took 200 s to fail) and when the document is read again.
struct Picture {
    bool decoded = false;      // false: the decoder refused it
    std::uint64_t charge = 0;  // its pixel bytes, as the budget counts them
    bool earlier = false;      // its pixels lie in PictureCache::earlier, not in the reading's images
    std::size_t image = 0;     // the image entry holding them
};

struct PictureCache {
    std::map<std::pair<std::size_t, std::size_t>, Picture> seen;  // by (size, hash) of the file
    std::vector<tinygltf::Image> earlier;  // the images of a reading that failed, for the next one
};

struct ImageBudget {
    const tinygltf::Model* model = nullptr;  // being filled: its buffer views are read
    std::uint64_t used = 0;  // pixel bytes decoded or being decoded, at their size in the file
    PictureCache* pictures = nullptr;
};

// Whether a picture of `n` pixel bytes fits what the budget has left; it is counted when it
// does. One that does not spends the rest, so a document of many large pictures costs one
// refusal past the budget at most and no decode at all.
bool charge(ImageBudget& budget, std::uint64_t n) {
    if (budget.used >= kMaxModelImageBytes || n > kMaxModelImageBytes - budget.used) {
        budget.used = kMaxModelImageBytes;
        return false;
    }
    budget.used += n;
    return true;
}

// The picture of `from` in `to`, as load_image leaves it: its sides and format, and
// `pixels` (from's own, copied or moved).
void take_picture(tinygltf::Image& to, const tinygltf::Image& from, std::vector<unsigned char> pixels) {
    to.width = from.width;
    to.height = from.height;
    to.component = from.component;
    to.bits = from.bits;
    to.pixel_type = from.pixel_type;
    to.image = std::move(pixels);
}

// Keeps what a failed reading decoded for the next one: its images, and which of them hold
// which picture. A picture whose entry never reached the images is decoded again.
void keep_for_next_reading(PictureCache& cache, std::vector<tinygltf::Image> images) {
    for (auto it = cache.seen.begin(); it != cache.seen.end();) {
        Picture& p = it->second;
        if (p.decoded && !p.earlier && p.image >= images.size()) {
            it = cache.seen.erase(it);
            continue;
        }
        if (p.decoded) p.earlier = true;
        ++it;
    }
    cache.earlier = std::move(images);
}

// A decoded picture at the size the export writes: one larger on a side is scaled down now,
// once, as the export would scale it (sides first rounded down to multiples of 4), so that
// no per-part copy, normal map or preview texture is made of the full picture. A 16384 x
// 4096 picture shown by eight parts took 68 s and 1.5 GB to load. Smaller pictures are kept
// as they are: their textures are made exactly as before.
Rgba8Image at_export_size(Rgba8Image image) {
    if (image.width <= max_dds_side && image.height <= max_dds_side) return image;
    if (image.width % 4 != 0 || image.height % 4 != 0) image = resize_to_multiple_of_4(image);
    std::optional<Rgba8Image> scaled = scaled_for_dds(image);
    return scaled ? std::move(*scaled) : image;
}

// tinygltf hands an image stored in a buffer view to the loader without checking the view
// against its buffer: the view is checked here before a byte is read. A broken image stays
// empty and the load goes on. A picture's pixels are counted against the budget from its
// header, before it is decoded: one that then fails to decode (cut short, or of too many
// scans) costs what it took.
bool load_image(tinygltf::Image* image, int index, std::string*, std::string*, int, int, const unsigned char* bytes,
                int size, void* user) {
    auto* budget = static_cast<ImageBudget*>(user);
    if (size <= 0 || bytes == nullptr || index < 0) return true;
    if (image->bufferView >= 0) {
        const tinygltf::Model& m = *budget->model;
        if (static_cast<std::size_t>(image->bufferView) >= m.bufferViews.size()) return true;
        const tinygltf::BufferView& view = m.bufferViews[static_cast<std::size_t>(image->bufferView)];
        if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= m.buffers.size()) return true;
        const std::size_t have = m.buffers[static_cast<std::size_t>(view.buffer)].data.size();
        if (view.byteOffset > have || view.byteLength > have - view.byteOffset) return true;
    }
    const std::span<const std::uint8_t> file(bytes, static_cast<std::size_t>(size));
    PictureCache& pictures = *budget->pictures;
    const std::pair<std::size_t, std::size_t> key{
        file.size(), std::hash<std::string_view>{}({reinterpret_cast<const char*>(bytes), file.size()})};
    if (const auto it = pictures.seen.find(key); it != pictures.seen.end()) {
        Picture& p = it->second;
        if (!p.decoded || !charge(*budget, p.charge)) return true;
        if (p.earlier) {
            tinygltf::Image& from = pictures.earlier[p.image];
            take_picture(*image, from, std::move(from.image));
            p.earlier = false;
            p.image = static_cast<std::size_t>(index);
        } else {
            const tinygltf::Image& from = budget->model->images[p.image];
            take_picture(*image, from, from.image);
        }
        return true;
    }
    // What the budget refuses is not remembered: the picture was never tried.
    const Result<ImageSides> sides = image_sides(file, max_image_side);
    if (!sides) {
        pictures.seen.emplace(key, Picture{});
        return true;
    }
    const std::uint64_t n = std::uint64_t{sides->width} * sides->height * 4;
    if (!charge(*budget, n)) return true;
    // A picture that only needs scaling to come down to the export's size is scaled as it
    // is decoded; one with sides off the multiples of 4 is first resampled whole, as before.
    const ReducerFor to_export_size = [](std::uint32_t w, std::uint32_t h) -> std::unique_ptr<RowReducer> {
        if ((w <= max_dds_side && h <= max_dds_side) || w % 4 != 0 || h % 4 != 0) return nullptr;
        return std::make_unique<DdsRowScaler>(w, h);
    };
    Result<Rgba8Image> decoded = decode_image_reduced(file, max_image_side, to_export_size);
    if (!decoded) {
        pictures.seen.emplace(key, Picture{false, n});
        return true;
    }
    pictures.seen.emplace(key, Picture{true, n, false, static_cast<std::size_t>(index)});
    Rgba8Image kept = at_export_size(std::move(decoded).value());
    image->width = static_cast<int>(kept.width);
    image->height = static_cast<int>(kept.height);
    image->component = 4;
    image->bits = 8;
    image->pixel_type = TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE;
    image->image = std::move(kept.pixels);
    return true;
}

// What reading a document's JSON may cost at most. The reader holds the whole parse tree
// (a slot per value, a map node per member) while it makes its own records of it: each
// element of a top-level list a record of up to 2 KB (an empty material, "{}", is one), in
// a list that grows by doubling, so up to three times that while it grows; each value
// under "extras" and "extensions" a generic value of 152 bytes; each text a copy or two. A
// few bytes of text thus ask for kilobytes: 32 M zeros in a one-triangle model's "extras"
// (a 64 MB file) took 6.5 GB and 83 s to read.
struct JsonCost {
    bool too_deep = false;    // nests more than kMaxJsonDepth levels
    std::uint64_t bytes = 0;  // the reading's memory, bounded from above
};

constexpr std::uint64_t kJsonElement = 64;   // the tree's slot, grown lists, a record's number
constexpr std::uint64_t kJsonMember = 128;   // a member: the slot in a map node with its key
constexpr std::uint64_t kJsonGeneric = sizeof(tinygltf::Value) + 256;  // under extras or extensions
constexpr std::uint64_t kJsonContainer = 64;                           // a list's or map's own block
constexpr std::uint64_t kJsonTextCopies = 3;  // a text's bytes: in the tree, in its record, decoded
constexpr std::uint64_t kJsonGrowth = 3;      // a list's old and doubled blocks while it grows

// The record a map in the top-level list `key` becomes (a key written with an escape may be
// any of them); 0 for a list the reader does not read.
std::uint64_t json_record_bytes(std::string_view key, bool escaped) {
    static constexpr std::pair<std::string_view, std::uint64_t> records[] = {
        {"accessors", sizeof(tinygltf::Accessor)},     {"animations", sizeof(tinygltf::Animation)},
        {"buffers", sizeof(tinygltf::Buffer)},         {"bufferViews", sizeof(tinygltf::BufferView)},
        {"cameras", sizeof(tinygltf::Camera)},         {"images", sizeof(tinygltf::Image)},
        {"materials", sizeof(tinygltf::Material)},     {"meshes", sizeof(tinygltf::Mesh)},
        {"nodes", sizeof(tinygltf::Node)},             {"samplers", sizeof(tinygltf::Sampler)},
        {"scenes", sizeof(tinygltf::Scene)},           {"skins", sizeof(tinygltf::Skin)},
        {"textures", sizeof(tinygltf::Texture)},
    };
    std::uint64_t largest = 0;
    for (const auto& [name, bytes] : records) {
        if (name == key) return kJsonGrowth * bytes;
        largest = std::max(largest, bytes);
    }
    return escaped ? kJsonGrowth * largest : 0;
}

// A map in any other list: a record inside a record (a primitive, an animation's channel or
// sampler), or under the document's own extensions a light, the one record made of one.
constexpr std::uint64_t kJsonPart =
    kJsonGrowth * std::max({sizeof(tinygltf::Primitive), sizeof(tinygltf::AnimationChannel),
                            sizeof(tinygltf::AnimationSampler), sizeof(tinygltf::Light)});

// The most the JSON of a file of `bytes` bytes may cost: a small multiple of the file, and
// never less than a model of ordinary JSON needs.
constexpr std::uint64_t kJsonCostFloor = std::uint64_t{256} << 20;
std::uint64_t json_cost_limit(std::uint64_t bytes) { return std::max(kJsonCostFloor, 4 * bytes); }

// One pass over the text, strings skipped, nothing kept but the open lists and maps, ended
// as soon as the cost passes `limit`. A key written with an escape counts as "extras" (the
// reader could read it as such).
JsonCost json_reading_cost(std::string_view text, std::uint64_t limit) {
    struct Open {
        bool map = false;
        bool generic = false;       // under extras or extensions
        std::uint64_t records = 0;  // a list whose maps become records of this size
    };
    std::vector<Open> open;
    JsonCost cost;
    bool key_next = false;             // the next text is a member's key
    bool member = false;               // the next value is a member's
    bool member_generic = false;       // ... under extras or extensions
    std::uint64_t member_records = 0;  // ... a top-level list of records of this size
    // The cost of a value starting here; `container`: a list or a map.
    const auto value = [&](bool container, bool map) {
        const bool generic = member ? member_generic : !open.empty() && open.back().generic;
        std::uint64_t c = generic ? kJsonGeneric : member ? kJsonMember : kJsonElement;
        if (container) c += kJsonContainer;
        // A map in a list is a record, of the list's kind or one inside one.
        if (map && !member && !open.empty() && !open.back().map) {
            c += open.back().records != 0 ? open.back().records : kJsonPart;
        }
        cost.bytes += c;
        const Open opened{map, generic, container && !map && member ? member_records : 0};
        member = false;
        return opened;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case ' ': case '\t': case '\n': case '\r': case ':': break;
            case '"': {
                std::size_t end = i + 1;
                bool escaped = false;
                while (end < text.size() && text[end] != '"') {
                    if (text[end] == '\\') {
                        escaped = true;
                        ++end;
                    }
                    ++end;
                }
                const std::string_view body = text.substr(i + 1, std::min(end, text.size()) - i - 1);
                if (key_next) {
                    key_next = false;
                    member = true;
                    member_generic = open.back().generic || escaped || body == "extras" || body == "extensions";
                    member_records = open.size() == 1 ? json_record_bytes(body, escaped) : 0;
                } else {
                    value(false, false);
                }
                cost.bytes += kJsonTextCopies * body.size();
                i = end;
                break;
            }
            case '[':
            case '{':
                if (cost.bytes > limit) return cost;
                open.push_back(value(true, c == '{'));
                if (open.size() > static_cast<std::size_t>(kMaxJsonDepth)) {
                    cost.too_deep = true;
                    return cost;
                }
                key_next = c == '{';
                break;
            case ']':
            case '}':
                if (!open.empty()) open.pop_back();
                key_next = false;
                break;
            case ',':
                if (cost.bytes > limit) return cost;
                key_next = !open.empty() && open.back().map;
                break;
            default: {
                // A number or a word: one value, to the next delimiter.
                value(false, false);
                constexpr std::string_view delimiters = ",]} \t\n\r:\"";
                while (i + 1 < text.size() && delimiters.find(text[i + 1]) == std::string_view::npos) ++i;
            }
        }
    }
    return cost;
}

bool is_glb(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
}

// The JSON text of a document: a GLB's first chunk (as far as the bytes reach), or all.
std::string_view json_text(std::span<const std::uint8_t> bytes) {
    const auto* chars = reinterpret_cast<const char*>(bytes.data());
    if (!is_glb(bytes)) return {chars, bytes.size()};
    if (bytes.size() < 20) return {};
    std::uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 12, 4);
    return {chars + 20, std::min<std::size_t>(length, bytes.size() - 20)};
}

// tinygltf's error text as one line.
std::string reader_error(std::string err) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    std::string out;
    for (char c : err) {
        if (c == '\n') {
            out += "; ";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out.empty() ? std::string("not a valid glTF document") : out;
}

// Whether tinygltf reads an image entry without failing the whole document. It fails it
// for an entry that is no object, has both or neither of "uri" and "bufferView", a "uri"
// that is no text or a data URI whose payload decodes to nothing, or a "bufferView" that is
// no integer or names a view, or a view's buffer, that does not exist.
bool reader_takes_image(const nlohmann::json& image, const nlohmann::json& root) {
    if (!image.is_object()) return false;
    const auto uri = image.find("uri");
    const auto view = image.find("bufferView");
    if ((uri == image.end()) == (view == image.end())) return false;
    if (view != image.end()) {
        if (!view->is_number_integer()) return false;
        const int index = static_cast<int>(view->get<std::int64_t>());  // as the reader narrows it
        if (index == -1) return true;                                    // read as no view at all
        const auto views = root.find("bufferViews");
        if (index < 0 || views == root.end() || !views->is_array() || std::size_t(index) >= views->size()) return false;
        const nlohmann::json& v = (*views)[std::size_t(index)];
        const auto buffer = v.is_object() ? v.find("buffer") : v.end();
        if (!v.is_object() || buffer == v.end() || !buffer->is_number_integer()) return true;  // the view's own fault
        const auto buffers = root.find("buffers");
        const auto b = static_cast<std::size_t>(static_cast<int>(buffer->get<std::int64_t>()));
        return buffers != root.end() && buffers->is_array() && b < buffers->size();
    }
    if (!uri->is_string()) return false;
    const std::string& text = uri->get_ref<const std::string&>();
    for (const std::string_view header :
         {"data:application/octet-stream;base64,", "data:image/jpeg;base64,", "data:image/png;base64,",
          "data:image/bmp;base64,", "data:image/gif;base64,", "data:text/plain;base64,",
          "data:application/gltf-buffer;base64,"}) {
        if (!text.starts_with(header)) continue;
        // The reader decodes up to the first "=" or other character outside base64; fewer
        // than two such characters decode to nothing.
        std::size_t n = 0;
        for (std::size_t i = header.size(); i < text.size() && n < 2; ++i, ++n) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (!(std::isalnum(c) || c == '+' || c == '/')) break;
        }
        return n >= 2;
    }
    return true;
}

// An integer member of a JSON object as tinygltf reads it (narrowed to int), else `absent`.
int reader_int(const nlohmann::json& object, const char* key, int absent) {
    if (!object.is_object()) return absent;
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? static_cast<int>(it->get<std::int64_t>()) : absent;
}

// Whether tinygltf reads a primitive without failing the whole document: it fails it for
// an index accessor that does not exist or has no view that exists.
bool reader_takes_primitive(const nlohmann::json& primitive, const nlohmann::json& root) {
    const int indices = reader_int(primitive, "indices", -1);
    if (indices <= -1) return true;
    const auto accessors = root.find("accessors");
    if (accessors == root.end() || !accessors->is_array() || std::size_t(indices) >= accessors->size()) return false;
    const int view = reader_int((*accessors)[std::size_t(indices)], "bufferView", -1);
    const auto views = root.find("bufferViews");
    return view >= 0 && views != root.end() && views->is_array() && std::size_t(view) < views->size();
}

// The JSON text with every part tinygltf would fail the whole document for replaced: a
// broken image by one naming a URI that is never opened, a primitive with a broken index
// accessor by one of points without indices, which the import leaves out. None when there
// is no such part.
std::optional<std::string> json_without_refused_parts(std::string_view text) {
    nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    bool replaced = false;
    if (const auto images = root.find("images"); images != root.end() && images->is_array()) {
        for (nlohmann::json& image : *images) {
            if (reader_takes_image(image, root)) continue;
            image = nlohmann::json{{"uri", "unreadable:"}};
            replaced = true;
        }
    }
    if (const auto meshes = root.find("meshes"); meshes != root.end() && meshes->is_array()) {
        for (nlohmann::json& mesh : *meshes) {
            const auto primitives = mesh.is_object() ? mesh.find("primitives") : mesh.end();
            if (!mesh.is_object() || primitives == mesh.end() || !primitives->is_array()) continue;
            for (nlohmann::json& primitive : *primitives) {
                if (reader_takes_primitive(primitive, root)) continue;
                primitive.erase("indices");
                primitive["mode"] = TINYGLTF_MODE_POINTS;
                replaced = true;
            }
        }
    }
    if (!replaced) return std::nullopt;
    return root.dump();
}

// A binary glTF with its JSON chunk replaced by `json` and everything after it kept.
std::optional<std::vector<std::uint8_t>> glb_with_json(std::span<const std::uint8_t> bytes, std::string json) {
    if (bytes.size() < 20) return std::nullopt;
    std::uint32_t length = 0, json_length = 0;
    std::memcpy(&length, bytes.data() + 8, 4);
    std::memcpy(&json_length, bytes.data() + 12, 4);
    // The same framing: a length past the bytes stays refused.
    if (length > bytes.size() || length < 20 || json_length > length - 20) return std::nullopt;
    const std::size_t end = length;
    while (json.size() % 4 != 0) json += ' ';
    const std::span<const std::uint8_t> rest = bytes.subspan(20 + json_length, end - 20 - json_length);
    if (json.size() > UINT32_MAX - 20 - rest.size()) return std::nullopt;
    const auto new_json_length = static_cast<std::uint32_t>(json.size());
    const auto new_length = static_cast<std::uint32_t>(20 + json.size() + rest.size());
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + 20);
    std::memcpy(out.data() + 8, &new_length, 4);
    std::memcpy(out.data() + 12, &new_json_length, 4);
    out.insert(out.end(), json.begin(), json.end());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Whether a binary glTF's BIN chunk, when it has one, ends within the length its header
// gives. tinygltf checks the chunk's length without its own 8-byte header, so a chunk that
// claims those 8 bytes more would have it read past the end of the bytes.
bool glb_bin_chunk_fits(std::span<const std::uint8_t> bytes) {
    if (!is_glb(bytes) || bytes.size() < 20) return true;  // the reader refuses what it cannot read
    std::uint32_t length = 0, json_length = 0;
    std::memcpy(&length, bytes.data() + 8, 4);
    std::memcpy(&json_length, bytes.data() + 12, 4);
    const std::uint64_t bin_at = 20 + std::uint64_t{json_length};
    if (length > bytes.size() || bin_at + 8 > length) return true;  // no BIN chunk, or refused by the reader
    std::uint32_t bin_length = 0;
    std::memcpy(&bin_length, bytes.data() + bin_at, 4);
    return bin_at + 8 + bin_length <= length;
}

Result<GltfDocument> read_with_tinygltf(std::span<const std::uint8_t> bytes, FileGuard& guard, PictureCache& pictures) {
    if (!glb_bin_chunk_fits(bytes)) return fail("BIN Chunk data length exceeds the GLB size.");
    auto model = std::make_shared<tinygltf::Model>();
    ImageBudget budget{model.get(), 0, &pictures};
    tinygltf::TinyGLTF reader;
    reader.SetImageLoader(&load_image, &budget);
    guard.files = 0;
    guard.bytes = 0;
    guard.refusals.clear();
    reader.SetFsCallbacks({&guarded_exists, &keep_path, &guarded_read, &refuse_write, &guard});
    std::string err, warn;
    const std::string& base = guard.base;
    const auto size = static_cast<unsigned int>(bytes.size());
    const bool ok = is_glb(bytes)
                        ? reader.LoadBinaryFromMemory(model.get(), &err, &warn, bytes.data(), size, base)
                        : reader.LoadASCIIFromString(model.get(), &err, &warn,
                                                     reinterpret_cast<const char*>(bytes.data()), size, base);
    if (!ok) {
        keep_for_next_reading(pictures, std::move(model->images));
        for (const FileGuard::Refusal& r : guard.refusals) {
            if (err.find(r.needle) != std::string::npos) return Error{r.message};
        }
        return Error{reader_error(std::move(err))};
    }
    return GltfDocument(std::move(model));
}

Result<GltfDocument> parse_document(std::span<const std::uint8_t> bytes, FileGuard guard) {
    if (bytes.size() > kMaxModelFileBytes) {
        return fail("file of {} bytes is larger than allowed ({} bytes)", bytes.size(), kMaxModelFileBytes);
    }
    const std::uint64_t limit = json_cost_limit(bytes.size());
    const JsonCost cost = json_reading_cost(json_text(bytes), limit);
    if (cost.too_deep) return fail("its JSON nests more than {} levels deep", kMaxJsonDepth);
    if (cost.bytes > limit) return fail("its JSON would take more than {} MiB to read", limit >> 20);
    PictureCache pictures;
    Result<GltfDocument> doc = read_with_tinygltf(bytes, guard, pictures);
    if (doc) return doc;
    // A broken image or primitive must not cost the whole model, but tinygltf gives up on
    // a few kinds of them: those are replaced and the document read once more, with the
    // pictures the first reading decoded.
    std::optional<std::string> json = json_without_refused_parts(json_text(bytes));
    if (!json) return doc;
    if (!is_glb(bytes)) {
        return read_with_tinygltf({reinterpret_cast<const std::uint8_t*>(json->data()), json->size()}, guard, pictures);
    }
    std::optional<std::vector<std::uint8_t>> glb = glb_with_json(bytes, std::move(*json));
    return glb ? read_with_tinygltf(*glb, guard, pictures) : doc;
}

// ---------------------------------------------------------------------------------------
// accessors

// A checked view of an accessor's elements in its buffer.
struct AccessorView {
    const std::uint8_t* data = nullptr;  // first element
    std::size_t count = 0;
    std::size_t stride = 0;
    int component = 0;
};

// The elements of `view` from `first` on.
AccessorView block_of(const AccessorView& view, std::size_t first) {
    return {view.data + first * view.stride, view.count - first, view.stride, view.component};
}

std::size_t component_bytes(int component) {
    switch (component) {
        case TINYGLTF_COMPONENT_TYPE_BYTE:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
        case TINYGLTF_COMPONENT_TYPE_SHORT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
        case TINYGLTF_COMPONENT_TYPE_INT:
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
        case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
        default: return 0;
    }
}

// The accessor `index` when it is dense, of `type` with a component of the given kinds,
// and lies wholly within its view and buffer.
std::optional<AccessorView> accessor_view(const tinygltf::Model& doc, int index, int type,
                                          std::initializer_list<int> components) {
    if (index < 0 || static_cast<std::size_t>(index) >= doc.accessors.size()) return std::nullopt;
    const tinygltf::Accessor& a = doc.accessors[static_cast<std::size_t>(index)];
    if (a.sparse.isSparse || a.type != type) return std::nullopt;
    if (std::find(components.begin(), components.end(), a.componentType) == components.end()) return std::nullopt;
    if (a.bufferView < 0 || static_cast<std::size_t>(a.bufferView) >= doc.bufferViews.size()) return std::nullopt;
    const tinygltf::BufferView& view = doc.bufferViews[static_cast<std::size_t>(a.bufferView)];
    if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= doc.buffers.size()) return std::nullopt;
    const std::vector<unsigned char>& buffer = doc.buffers[static_cast<std::size_t>(view.buffer)].data;

    const std::uint64_t elem = component_bytes(a.componentType) * static_cast<std::uint64_t>(type == TINYGLTF_TYPE_SCALAR ? 1 : type);
    const std::uint64_t stride = view.byteStride != 0 ? view.byteStride : elem;
    if (stride < elem) return std::nullopt;
    if (view.byteOffset > buffer.size() || view.byteLength > buffer.size() - view.byteOffset) return std::nullopt;
    if (a.count == 0) return AccessorView{nullptr, 0, stride, a.componentType};
    std::uint64_t end = 0;
    if (!checked_mul(a.count - 1, stride, end) || __builtin_add_overflow(end, elem, &end) ||
        __builtin_add_overflow(end, std::uint64_t{a.byteOffset}, &end) || end > view.byteLength) {
        return std::nullopt;
    }
    return AccessorView{buffer.data() + view.byteOffset + a.byteOffset, a.count, stride, a.componentType};
}

// One float of a buffer, read straight into a register (a copy into a local array goes
// through the stack and back).
inline float load_f32(const std::uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

inline Vec3 load_vec3(const std::uint8_t* p) { return {load_f32(p), load_f32(p + 4), load_f32(p + 8)}; }

inline Vec3 read_vec3(const AccessorView& v, std::size_t i) { return load_vec3(v.data + i * v.stride); }

// Each component that is not a finite number becomes 0.
inline Vec2 finite_or_zero(Vec2 t) { return {std::isfinite(t.x) ? t.x : 0.0f, std::isfinite(t.y) ? t.y : 0.0f}; }

inline Vec2 read_uv(const AccessorView& v, std::size_t i) {
    const std::uint8_t* p = v.data + i * v.stride;
    switch (v.component) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return {p[0] / 255.0f, p[1] / 255.0f};
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t s[2];
            std::memcpy(s, p, sizeof s);
            return {s[0] / 65535.0f, s[1] / 65535.0f};
        }
        default: return finite_or_zero(Vec2(load_f32(p), load_f32(p + 4)));
    }
}

inline std::uint32_t read_index(const AccessorView& v, std::size_t i) {
    const std::uint8_t* p = v.data + i * v.stride;
    switch (v.component) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return p[0];
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            std::uint16_t s;
            std::memcpy(&s, p, sizeof s);
            return s;
        }
        default: {
            std::uint32_t u;
            std::memcpy(&u, p, sizeof u);
            return u;
        }
    }
}

std::optional<AccessorView> attribute(const tinygltf::Model& doc, const tinygltf::Primitive& prim,
                                      const char* name, int type, std::initializer_list<int> components) {
    const auto it = prim.attributes.find(name);
    if (it == prim.attributes.end()) return std::nullopt;
    return accessor_view(doc, it->second, type, components);
}

// What one primitive reads: positions, optional normals and uvs, indices.
struct PrimitiveViews {
    AccessorView pos;
    std::optional<AccessorView> normal;
    std::optional<AccessorView> uv;
    std::optional<AccessorView> indices;  // none: 0, 1, 2, ...
    std::size_t index_count = 0;
};

std::optional<PrimitiveViews> primitive_views(const tinygltf::Primitive& prim, const tinygltf::Model& doc) {
    if (prim.mode != TINYGLTF_MODE_TRIANGLES) return std::nullopt;
    std::optional<AccessorView> pos =
        attribute(doc, prim, "POSITION", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
    if (!pos) return std::nullopt;
    PrimitiveViews v{*pos, std::nullopt, std::nullopt, std::nullopt, pos->count};
    v.normal = attribute(doc, prim, "NORMAL", TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT});
    if (v.normal && v.normal->count < pos->count) v.normal.reset();
    v.uv = attribute(doc, prim, "TEXCOORD_0", TINYGLTF_TYPE_VEC2,
                     {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                      TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT});
    if (v.uv && v.uv->count < pos->count) v.uv.reset();
    if (prim.indices >= 0) {
        v.indices = accessor_view(doc, prim.indices, TINYGLTF_TYPE_SCALAR,
                                  {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                                   TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT});
        if (!v.indices) return std::nullopt;
        v.index_count = v.indices->count;
    }
    return v;
}

// Vertices a primitive may produce at most.
std::uint64_t primitive_vertex_bound(const PrimitiveViews& v) {
    return v.normal ? std::max<std::uint64_t>(v.pos.count, v.index_count) : v.index_count;
}

// ---------------------------------------------------------------------------------------
// materials

const tinygltf::Image* texture_image(const tinygltf::Model& doc, int texture) {
    if (texture < 0 || static_cast<std::size_t>(texture) >= doc.textures.size()) return nullptr;
    const int source = doc.textures[static_cast<std::size_t>(texture)].source;
    if (source < 0 || static_cast<std::size_t>(source) >= doc.images.size()) return nullptr;
    const tinygltf::Image& image = doc.images[static_cast<std::size_t>(source)];
    if (image.bits != 8 || (image.component != 3 && image.component != 4)) return nullptr;
    if (image.width <= 0 || image.height <= 0) return nullptr;
    const std::uint64_t pixels = std::uint64_t(image.width) * std::uint64_t(image.height);
    if (image.image.size() < pixels * 4 && !(image.component == 3 && image.image.size() >= pixels * 3)) return nullptr;
    return &image;
}

Rgba8Image to_rgba(const tinygltf::Image& image) {
    Rgba8Image out;
    out.width = static_cast<std::uint32_t>(image.width);
    out.height = static_cast<std::uint32_t>(image.height);
    const std::size_t n = std::size_t{out.width} * out.height;
    if (image.component == 4) {
        out.pixels.assign(image.image.begin(), image.image.begin() + static_cast<std::ptrdiff_t>(n * 4));
        return out;
    }
    out.pixels.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        out.pixels[i * 4] = image.image[i * 3];
        out.pixels[i * 4 + 1] = image.image[i * 3 + 1];
        out.pixels[i * 4 + 2] = image.image[i * 3 + 2];
        out.pixels[i * 4 + 3] = 255;
    }
    return out;
}

std::uint8_t scale_channel(std::uint8_t value, double factor) {
    const double scaled = std::round(static_cast<double>(value) * factor);
    return static_cast<std::uint8_t>(clamp_lenient(scaled, 0.0, 255.0));
}

// Bytes of the mip chain of a w x h texture: the 3D view uploads one per texture name.
std::uint64_t mip_chain_bytes(std::uint64_t w, std::uint64_t h) {
    std::uint64_t bytes = 0;
    for (;;) {
        bytes += w * h * 4;
        if (w == 1 && h == 1) return bytes;
        w = std::max<std::uint64_t>(w / 2, 1);
        h = std::max<std::uint64_t>(h / 2, 1);
    }
}

// The pixels `make` gives for image `image` (document index `index`) as a normal map or
// with `factor`: made once per cache, each use counted against the model's budget with the
// editor's own copy; none when that does not fit. Made each time without a cache.
template <class Make>
SharedImage texture_pixels(GltfPixelCache* cache, const tinygltf::Image& image, std::size_t index, bool normal_map,
                           const std::array<double, 4>& factor, const Make& make) {
    if (cache == nullptr) return make();
    // The factor by its bits: any number, NaN included, is a key.
    std::array<std::uint64_t, 4> bits{};
    for (std::size_t k = 0; k < 4; ++k) bits[k] = std::bit_cast<std::uint64_t>(factor[k]);
    const auto key = std::make_tuple(index, normal_map, bits);
    const auto it = cache->made.find(key);
    // The sides resize_to_multiple_of_4 gives.
    const std::uint64_t w = std::max<std::uint64_t>(std::uint64_t(image.width) / 4 * 4, 4);
    const std::uint64_t h = std::max<std::uint64_t>(std::uint64_t(image.height) / 4 * 4, 4);
    const std::uint64_t cost = mip_chain_bytes(w, h) + (it == cache->made.end() ? w * h * 4 : 0);
    if (cache->bytes > kMaxModelTextureBytes || cost > kMaxModelTextureBytes - cache->bytes) return nullptr;
    cache->bytes += cost;
    if (it != cache->made.end()) return it->second;
    SharedImage made = make();
    cache->made.emplace(key, made);
    return made;
}

SingleMaterial primitive_material(std::string_view id, std::size_t mesh_index, const tinygltf::Material& m,
                                  const tinygltf::Model& doc, GltfPixelCache* cache) {
    std::array<double, 4> factor{1.0, 1.0, 1.0, 1.0};
    const std::vector<double>& f = m.pbrMetallicRoughness.baseColorFactor;
    for (std::size_t k = 0; k < 4 && k < f.size(); ++k) factor[k] = f[k];
    auto index_of = [&](const tinygltf::Image* image) { return static_cast<std::size_t>(image - doc.images.data()); };

    SingleMaterial out;
    SharedImage colour;
    if (const tinygltf::Image* image = texture_image(doc, m.pbrMetallicRoughness.baseColorTexture.index)) {
        colour = texture_pixels(cache, *image, index_of(image), false, factor, [&] {
            Rgba8Image rgba = to_rgba(*image);
            if (factor != std::array<double, 4>{1.0, 1.0, 1.0, 1.0}) {
                for (std::size_t i = 0; i < rgba.pixels.size(); ++i) {
                    rgba.pixels[i] = scale_channel(rgba.pixels[i], factor[i % 4]);
                }
            }
            return std::make_shared<const Rgba8Image>(resize_to_multiple_of_4(rgba));
        });
    }
    if (colour) {
        out.colour = TextureRef{gltf_texture_name(id, mesh_index, ""), std::move(colour), false};
    } else {
        constexpr float gamma = 0.45454544f;
        out.colour = solid_colour_texture(Vec4(std::pow(static_cast<float>(factor[0]), gamma),
                                               std::pow(static_cast<float>(factor[1]), gamma),
                                               std::pow(static_cast<float>(factor[2]), gamma), 1.0f));
    }
    if (const tinygltf::Image* image = texture_image(doc, m.normalTexture.index)) {
        SharedImage normal = texture_pixels(cache, *image, index_of(image), true, {1.0, 1.0, 1.0, 1.0}, [&] {
            Rgba8Image rgba = to_rgba(*image);
            for (std::size_t i = 1; i < rgba.pixels.size(); i += 4) rgba.pixels[i] = 255 - rgba.pixels[i];
            return std::make_shared<const Rgba8Image>(resize_to_multiple_of_4(rgba));
        });
        if (normal) out.normal = TextureRef{gltf_texture_name(id, mesh_index, "_nm"), std::move(normal), false};
    }
    out.alpha_test = m.alphaMode == "MASK" || m.alphaMode == "BLEND";
    return out;
}

// ---------------------------------------------------------------------------------------
// primitives

// Outputs that are filtered or reordered as they are made (indices of other widths, faceted
// vertices) are made a block at a time in a buffer on the stack, which stays in the
// first-level cache, and each block is appended whole: the vector's memory is written once,
// never zero-filled first, and the source is read once.
constexpr std::size_t kBlockBytes = 16384;

// Appends what `fill(block, first, n)` makes of elements first .. first + n - 1, in blocks of
// at most `N`; `fill` returns how many of the block's elements it kept.
template <class T, std::size_t N, class Fill, class Alloc>
void append_in_blocks(std::vector<T, Alloc>& out, std::size_t count, Fill&& fill) {
    static_assert(std::is_trivially_copyable_v<T> && N * sizeof(T) <= kBlockBytes);
    // Raw storage: the elements are made by `fill`, so nothing is zeroed in advance.
    alignas(T) unsigned char storage[N * sizeof(T)];
    T* const block = std::launder(reinterpret_cast<T*>(storage));
    for (std::size_t first = 0; first < count; first += N) {
        const std::size_t n = std::min(N, count - first);
        const std::size_t kept = fill(block, first, n);
        out.insert(out.end(), block, block + kept);
    }
}

// Wider vectors where the processor has them: the same code compiled twice, the wider one
// chosen when the program starts on a processor that has it. Not under ThreadSanitizer: the
// choice runs while the loader relocates the program, before the sanitizer's runtime is up,
// and its instrumented code crashes there.
#if defined(__x86_64__) && !defined(KORVATH_THREAD_SANITIZER)
#define KORVATH_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define KORVATH_WIDE_VECTORS
#endif

// Whether any of `count` 32-bit indices at `bytes` names a position at or past `n`. For a
// large mesh this check costs as much as copying the indices, so: 32 at a time in the
// compiler's portable vectors, compared as signed numbers with the sign bit flipped (the
// unsigned order), which every SIMD unit has, into four accumulators so that no comparison
// waits for the one before.
KORVATH_WIDE_VECTORS
bool any_index_at_or_past(const std::uint8_t* bytes, std::size_t count, std::size_t n) {
    if (count == 0 || n > UINT32_MAX) return false;
    if (n == 0) return true;
    using I32x8 = std::int32_t __attribute__((vector_size(32)));
    constexpr std::int32_t flip = std::numeric_limits<std::int32_t>::min();
    const auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(n - 1) ^ 0x80000000u);
    const I32x8 flips = {flip, flip, flip, flip, flip, flip, flip, flip};
    const I32x8 lasts = {last, last, last, last, last, last, last, last};
    I32x8 a{}, b{}, c{}, d{};
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const std::uint8_t* p = bytes + i * 4;
        I32x8 x0, x1, x2, x3;
        std::memcpy(&x0, p, sizeof x0);
        std::memcpy(&x1, p + 32, sizeof x1);
        std::memcpy(&x2, p + 64, sizeof x2);
        std::memcpy(&x3, p + 96, sizeof x3);
        a |= (x0 ^ flips) > lasts;
        b |= (x1 ^ flips) > lasts;
        c |= (x2 ^ flips) > lasts;
        d |= (x3 ^ flips) > lasts;
    }
    const I32x8 any = a | b | c | d;
    bool stray = false;
    for (std::size_t k = 0; k < 8; ++k) stray = stray || any[k] != 0;
    for (; i < count; ++i) {
        std::uint32_t x;
        std::memcpy(&x, bytes + i * 4, sizeof x);
        stray = stray || x >= n;
    }
    return stray;
}

// Indices per block: whole triangles, so a block never splits one.
constexpr std::size_t kIndexBlock = kBlockBytes / sizeof(std::uint32_t) / 3 * 3;

// The primitive's indices (0, 1, 2, ... without an accessor), complete triangles only, each
// naming a position below `n`, second and third corner swapped on a mirroring transform.
std::vector<std::uint32_t> whole_triangles(const PrimitiveViews& v, std::size_t n, bool mirrored) {
    const std::size_t count = v.index_count - v.index_count % 3;
    if (count == 0) return {};
    // The usual large mesh: packed 32-bit indices, all in range, on a node that does not
    // mirror. They are checked where they lie and taken over with one bulk copy.
    if (v.indices && !mirrored && v.indices->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT &&
        v.indices->stride == 4 && reinterpret_cast<std::uintptr_t>(v.indices->data) % alignof(std::uint32_t) == 0 &&
        !any_index_at_or_past(v.indices->data, count, n)) {
        // The buffer was filled by copying bytes into it, which creates the 32-bit numbers
        // they represent (an implicit-lifetime type); the vector copies them as bytes.
        const std::uint32_t* from = std::launder(reinterpret_cast<const std::uint32_t*>(v.indices->data));
        return std::vector<std::uint32_t>(from, from + count);
    }
    // Otherwise block by block: each is read, checked, filtered and turned before it is
    // appended.
    std::vector<std::uint32_t> idx;
    idx.reserve(count);
    append_in_blocks<std::uint32_t, kIndexBlock>(idx, count, [&](std::uint32_t* block, std::size_t first, std::size_t k) {
        if (!v.indices) {
            for (std::size_t i = 0; i < k; ++i) block[i] = static_cast<std::uint32_t>(first + i);
        } else if (v.indices->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT && v.indices->stride == 4) {
            std::memcpy(block, v.indices->data + first * 4, k * 4);
        } else if (v.indices->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT && v.indices->stride == 2) {
            const std::uint8_t* from = v.indices->data + first * 2;
            for (std::size_t i = 0; i < k; ++i) {
                std::uint16_t s;
                std::memcpy(&s, from + i * 2, sizeof s);
                block[i] = s;
            }
        } else {
            for (std::size_t i = 0; i < k; ++i) block[i] = read_index(*v.indices, first + i);
        }
        std::size_t kept = k;
        if (any_index_at_or_past(reinterpret_cast<const std::uint8_t*>(block), k, n)) {
            kept = 0;
            for (std::size_t t = 0; t < k; t += 3) {
                if (block[t] < n && block[t + 1] < n && block[t + 2] < n) {
                    block[kept] = block[t];
                    block[kept + 1] = block[t + 1];
                    block[kept + 2] = block[t + 2];
                    kept += 3;
                }
            }
        }
        if (mirrored) {
            for (std::size_t t = 0; t < kept; t += 3) std::swap(block[t + 1], block[t + 2]);
        }
        return kept;
    });
    return idx;
}

// Vertices per block.
constexpr std::size_t kVertexBlock = kBlockBytes / sizeof(Vertex);

// Whether any of the first `count` elements of `view`, of `components` floats each, has one
// that is not a finite number (its exponent bits all ones: infinity or NaN). Packed, the
// floats are read 32 at a time in the compiler's portable vectors, into four accumulators
// so that no test waits for the one before: where they lie, the check costs a fraction of a
// sum over the made vertices, whose every step waits for the one before it.
KORVATH_WIDE_VECTORS
bool any_float_not_finite(const AccessorView& view, std::size_t count, std::size_t components) {
    constexpr std::uint32_t e = 0x7f800000u;
    const auto bad = [](std::uint32_t bits) { return static_cast<std::uint32_t>((bits & e) == e); };
    std::uint32_t stray = 0;
    if (view.stride != components * 4) {
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t k = 0; k < components; ++k) {
                std::uint32_t bits;
                std::memcpy(&bits, view.data + i * view.stride + k * 4, sizeof bits);
                stray |= bad(bits);
            }
        }
        return stray != 0;
    }
    using U32x8 = std::uint32_t __attribute__((vector_size(32)));
    using I32x8 = std::int32_t __attribute__((vector_size(32)));
    const U32x8 exponent = {e, e, e, e, e, e, e, e};
    I32x8 a{}, b{}, c{}, d{};
    const std::size_t floats = count * components;
    std::size_t i = 0;
    for (; i + 32 <= floats; i += 32) {
        const std::uint8_t* p = view.data + i * 4;
        U32x8 x0, x1, x2, x3;
        std::memcpy(&x0, p, sizeof x0);
        std::memcpy(&x1, p + 32, sizeof x1);
        std::memcpy(&x2, p + 64, sizeof x2);
        std::memcpy(&x3, p + 96, sizeof x3);
        a |= (x0 & exponent) == exponent;
        b |= (x1 & exponent) == exponent;
        c |= (x2 & exponent) == exponent;
        d |= (x3 & exponent) == exponent;
    }
    const I32x8 any = a | b | c | d;
    for (std::size_t k = 0; k < 8; ++k) stray |= static_cast<std::uint32_t>(any[k] != 0);
    for (; i < floats; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, view.data + i * 4, sizeof bits);
        stray |= bad(bits);
    }
    return stray != 0;
}

// 0 for a position of finite components, NaN when one is infinite or NaN (x - x is exactly
// that): summed over the vertices as they are made, the check costs a few additions where
// the position already sits in registers, and no pass of its own over the model (a pass
// over the made vertices was a sixth of a large model's load).
inline float nan_unless_finite(Vec3 p) { return (p.x - p.x) + (p.y - p.y) + (p.z - p.z); }

}  // namespace

// ---------------------------------------------------------------------------------------
// file guard

Result<std::vector<std::uint8_t>> read_model_file(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno_message(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_message(errno);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxModelFileBytes) {
        return fail("file of {} bytes is larger than allowed ({} bytes)", size, kMaxModelFileBytes);
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_message(errno);
        }
        if (n == 0) break;  // the file shrank meanwhile: what was there
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// ---------------------------------------------------------------------------------------
// reading

Result<GltfDocument> read_gltf_document(const GltfSource& source) {
    try {
        if (const auto* bytes = std::get_if<std::span<const std::uint8_t>>(&source)) {
            return parse_document(*bytes, FileGuard{});
        }
        const std::filesystem::path& path = std::get<std::filesystem::path>(source);
        Result<std::vector<std::uint8_t>> bytes = read_model_file(path);
        if (!bytes) return std::move(bytes).take_error();
        std::string folder = path.parent_path().string();
        if (folder.empty()) folder = ".";
        std::string prefix = folder.ends_with('/') ? folder : folder + '/';
        std::string root;
        if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free); real) {
            root = real.get();
            if (!root.ends_with('/')) root += '/';
        }
        return parse_document(*bytes, FileGuard{std::move(folder), std::move(prefix), std::move(root), 0, 0, {}});
    } catch (const std::exception& e) {
        return fail("the reader failed: {}", e.what());
    } catch (...) {
        return fail("the reader failed");
    }
}

const tinygltf::Scene* gltf_scene(const tinygltf::Model& doc) {
    if (doc.defaultScene >= 0 && static_cast<std::size_t>(doc.defaultScene) < doc.scenes.size()) {
        return &doc.scenes[static_cast<std::size_t>(doc.defaultScene)];
    }
    return doc.scenes.empty() ? nullptr : &doc.scenes.front();
}

// ---------------------------------------------------------------------------------------
// node walk

std::vector<GltfWalkEntry> gltf_root_nodes(const tinygltf::Scene& scene) {
    std::vector<GltfWalkEntry> out;
    out.reserve(scene.nodes.size());
    for (int node : scene.nodes) out.push_back({node, Mat4(1.0f)});
    return out;
}

Mat4 gltf_local_transform(const tinygltf::Node& node) {
    if (node.matrix.size() == 16) {
        Mat4 m;
        for (int k = 0; k < 16; ++k) glm::value_ptr(m)[k] = static_cast<float>(node.matrix[static_cast<std::size_t>(k)]);
        return m;
    }
    Mat4 m(1.0f);
    if (node.translation.size() == 3) {
        m = glm::translate(m, Vec3(static_cast<float>(node.translation[0]), static_cast<float>(node.translation[1]),
                                   static_cast<float>(node.translation[2])));
    }
    if (node.rotation.size() == 4) {
        const Quat q(static_cast<float>(node.rotation[3]), static_cast<float>(node.rotation[0]),
                     static_cast<float>(node.rotation[1]), static_cast<float>(node.rotation[2]));
        m = m * glm::mat4_cast(q);
    }
    if (node.scale.size() == 3) {
        m = glm::scale(m, Vec3(static_cast<float>(node.scale[0]), static_cast<float>(node.scale[1]),
                               static_cast<float>(node.scale[2])));
    }
    return m;
}

// ---------------------------------------------------------------------------------------
// primitives

namespace {

// The part of a primitive whose views are read: import_gltf_meshes past its checks. `stray`
// becomes 1 when a made position is not a finite number.
ModelMesh make_part(std::string_view id, std::size_t mesh_index, const tinygltf::Primitive& primitive,
                    const PrimitiveViews& v, const Mat4& world, const tinygltf::Model& doc, GltfPixelCache* pixels,
                    std::uint32_t& stray) {
    // Inverse transpose of the upper 3 x 3 from its cofactors: a singular transform gives
    // non-finite normals, which become (0, 1, 0) below.
    const glm::mat3 w3(world);
    const float det = glm::determinant(w3);
    const glm::mat3 cof(glm::cross(w3[1], w3[2]), glm::cross(w3[2], w3[0]), glm::cross(w3[0], w3[1]));
    const Affine place = affine(world);
    const Affine turn_normal = affine(Mat4(cof / det));
    const bool mirrored = det < 0.0f;
    const bool identity = world == Mat4(1.0f);  // most nodes: the arithmetic is skipped

    const std::size_t n = v.pos.count;
    std::vector<std::uint32_t> tris = whole_triangles(v, n, mirrored);
    ModelMesh out;
    MeshData& mesh = out.mesh;
    if (v.normal) {
        // One loop per kind of uv and per kind of transform, each holding copies of what it
        // reads: the loop asks nothing of the accessors, and its stores cannot be taken for
        // writes to the transforms, which would have them read again for every vertex.
        const std::uint8_t* const pos = v.pos.data;
        const std::size_t pos_stride = v.pos.stride;
        const std::uint8_t* const nrm = v.normal->data;
        const std::size_t nrm_stride = v.normal->stride;
        // Vertices first .. first + k - 1 into `to`; the sum of nan_unless_finite over the
        // placed positions (0 unplaced, whose floats are checked where they lie).
        const auto fill = [=](Vertex* to, std::size_t first, std::size_t k, auto placed, auto uv_at) {
            float bad = 0.0f;
            for (std::size_t i = first; i < first + k; ++i) {
                Vec3 p = load_vec3(pos + i * pos_stride), normal = load_vec3(nrm + i * nrm_stride);
                if constexpr (decltype(placed)::value) {
                    p = place.point(p);
                    normal = turn_normal.vector(normal);
                    bad += nan_unless_finite(p);
                }
                *to++ = Vertex{p, unit_or_up(normal), uv_at(i, p), Vec3(1.0f, 0.0f, 0.0f)};
            }
            return bad;
        };
        const auto xz = [](std::size_t, Vec3 p) { return Vec2(p.x, p.z); };
        const auto float_uv = [uv = v.uv ? v.uv->data : nullptr, stride = v.uv ? v.uv->stride : 0](std::size_t i, Vec3) {
            const std::uint8_t* p = uv + i * stride;
            return Vec2(load_f32(p), load_f32(p + 4));
        };
        const auto other_uv = [uv = v.uv.value_or(AccessorView{})](std::size_t i, Vec3) { return read_uv(uv, i); };
        const bool uv_floats = v.uv && v.uv->component == TINYGLTF_COMPONENT_TYPE_FLOAT;
        // A block at a time, straight into the list (resize leaves it unwritten). The floats
        // of a block that went into its vertices unchanged (unplaced positions, float uvs)
        // are then checked for NaN and infinities where they lie, while the loop has just
        // brought them into the first-level cache: the check reads no memory of its own and
        // the loop only copies them.
        float bad = 0.0f;
        const auto build = [&](auto placed) {
            mesh.vertices.resize(n);
            for (std::size_t first = 0; first < n; first += kVertexBlock) {
                const std::size_t k = std::min(kVertexBlock, n - first);
                Vertex* const to = mesh.vertices.data() + first;
                if (!v.uv) {
                    bad += fill(to, first, k, placed, xz);
                } else if (uv_floats) {
                    bad += fill(to, first, k, placed, float_uv);
                } else {
                    bad += fill(to, first, k, placed, other_uv);
                }
                if constexpr (!decltype(placed)::value) {
                    stray |= static_cast<std::uint32_t>(any_float_not_finite(block_of(v.pos, first), k, 3));
                }
                // A NaN or infinite uv would reach the kn5's vertices: it becomes 0, as the
                // normals' become up, rather than refusing a model that only looks odd.
                if (uv_floats && any_float_not_finite(block_of(*v.uv, first), k, 2)) {
                    for (std::size_t j = 0; j < k; ++j) to[j].uv = finite_or_zero(to[j].uv);
                }
            }
        };
        if (identity) {
            build(std::false_type{});
        } else {
            build(std::true_type{});
        }
        stray |= static_cast<std::uint32_t>(!(bad == 0.0f));
        mesh.indices = std::move(tris);
    } else {
        auto uv_of = [&](std::size_t i, Vec3 p) { return v.uv ? read_uv(*v.uv, i) : Vec2(p.x, p.z); };
        const Vec3 tangent(1.0f, 0.0f, 0.0f);
        std::vector<Vec3> positions;
        positions.reserve(n);
        append_in_blocks<Vec3, kBlockBytes / sizeof(Vec3)>(positions, n, [&](Vec3* block, std::size_t first, std::size_t k) {
            for (std::size_t j = 0; j < k; ++j) block[j] = place.point(read_vec3(v.pos, first + j));
            return k;
        });
        // Three corners of their own per triangle, so a block holds whole triangles.
        constexpr std::size_t corners = kVertexBlock / 3 * 3;
        mesh.vertices.reserve(tris.size());
        float bad = 0.0f;
        append_in_blocks<Vertex, corners>(mesh.vertices, tris.size(), [&](Vertex* block, std::size_t first, std::size_t k) {
            for (std::size_t j = 0; j < k; j += 3) {
                const std::uint32_t* corner = tris.data() + first + j;
                const Vec3 a = positions[corner[0]], b = positions[corner[1]], c = positions[corner[2]];
                bad += nan_unless_finite(a) + nan_unless_finite(b) + nan_unless_finite(c);
                const Vec3 normal = unit_or_up(glm::cross(b - a, c - a));
                for (std::size_t m = 0; m < 3; ++m) {
                    const Vec3 p = positions[corner[m]];
                    block[j + m] = Vertex{p, normal, uv_of(corner[m], p), tangent};
                }
            }
            return k;
        });
        stray |= static_cast<std::uint32_t>(!(bad == 0.0f));
        mesh.indices.reserve(tris.size());
        append_in_blocks<std::uint32_t, kIndexBlock>(mesh.indices, tris.size(), [](std::uint32_t* block, std::size_t first, std::size_t k) {
            for (std::size_t i = 0; i < k; ++i) block[i] = static_cast<std::uint32_t>(first + i);
            return k;
        });
    }

    const bool has_material = primitive.material >= 0 && static_cast<std::size_t>(primitive.material) < doc.materials.size();
    const std::size_t material_index = has_material ? static_cast<std::size_t>(primitive.material) : 0;
    static const tinygltf::Material default_material;
    const tinygltf::Material& material = has_material ? doc.materials[material_index] : default_material;
    out.name = !material.name.empty() && has_material ? material.name : fmt::format("mat{}", material_index);
    out.material = primitive_material(id, mesh_index, material, doc, pixels);
    return out;
}

}  // namespace

std::optional<ModelMesh> import_gltf_meshes(std::string_view id, std::size_t mesh_index,
                                            const tinygltf::Primitive& primitive, const Mat4& world,
                                            const tinygltf::Model& doc, GltfPixelCache* pixels) {
    const std::optional<PrimitiveViews> views = primitive_views(primitive, doc);
    if (!views || primitive_vertex_bound(*views) > kMaxModelVertices || views->index_count > kMaxModelVertices) {
        return std::nullopt;
    }
    std::uint32_t stray = 0;
    return make_part(id, mesh_index, primitive, *views, world, doc, pixels, stray);
}

GltfPartImport::GltfPartImport(std::string_view id, const tinygltf::Model& doc) : id_(id), doc_(doc) {}

Result<std::optional<ModelMesh>> GltfPartImport::part(std::size_t mesh_index, const tinygltf::Primitive& primitive,
                                                      const Mat4& world) {
    const std::optional<PrimitiveViews> views = primitive_views(primitive, doc_);
    if (!views) return std::optional<ModelMesh>();
    // Counted before the part is made: a mesh instanced by a million nodes is refused
    // before it takes the memory.
    vertices_ += primitive_vertex_bound(*views);
    indices_ += views->index_count;
    if (vertices_ > kMaxModelVertices || indices_ > kMaxModelVertices) {
        return fail("it has more than {} vertices", kMaxModelVertices);
    }
    std::uint32_t stray = 0;
    ModelMesh made = make_part(id_, mesh_index, primitive, *views, world, doc_, &pixels_, stray);
    // A NaN or infinite position, or a transform that overflows floats (a matrix entry of
    // 1e39, nested scales of 1e38), would reach the scene, the checks, the drive and the
    // export.
    if (stray != 0) return Error{"it has vertices that are not finite numbers"};
    return std::optional<ModelMesh>(std::move(made));
}

// ---------------------------------------------------------------------------------------
// model

Result<PropModel> load_gltf_model(const GltfSource& source, std::string_view id) {
    const bool from_file = std::holds_alternative<std::filesystem::path>(source);
    try {
        Result<GltfDocument> read = read_gltf_document(source);
        if (!read) {
            if (!from_file) return std::move(read).take_error();
            return fail("Could not load model {}: {}", id, read.error());
        }
        const tinygltf::Model& doc = **read;
        const tinygltf::Scene* scene = gltf_scene(doc);
        if (scene == nullptr) return fail("Could not load model {}: no scene", id);

        auto model = std::make_shared<PropModelData>();
        std::vector<GltfWalkEntry> stack = gltf_root_nodes(*scene);
        std::vector<bool> seen(doc.nodes.size(), false);
        GltfPartImport parts(id, doc);
        while (!stack.empty()) {
            const GltfWalkEntry entry = stack.back();
            stack.pop_back();
            if (entry.node < 0 || static_cast<std::size_t>(entry.node) >= doc.nodes.size()) continue;
            const auto node_index = static_cast<std::size_t>(entry.node);
            if (seen[node_index]) continue;  // a cycle, or a node with a second parent
            seen[node_index] = true;
            const tinygltf::Node& node = doc.nodes[node_index];
            const Mat4 world = entry.parent * gltf_local_transform(node);
            for (int child : node.children) {
                if (child >= 0 && static_cast<std::size_t>(child) < seen.size() && !seen[static_cast<std::size_t>(child)]) {
                    stack.push_back({child, world});
                }
            }
            if (node.mesh < 0 || static_cast<std::size_t>(node.mesh) >= doc.meshes.size()) continue;
            for (const tinygltf::Primitive& prim : doc.meshes[static_cast<std::size_t>(node.mesh)].primitives) {
                Result<std::optional<ModelMesh>> mesh = parts.part(model->meshes.size(), prim, world);
                if (!mesh) return fail("Could not load model {}: {}", id, mesh.error());
                if (*mesh) model->meshes.push_back(std::move(**mesh));
            }
        }
        if (model->meshes.empty()) return fail("Could not load model {}: it has no triangle meshes", id);
        return PropModel(std::move(model));
    } catch (const std::exception& e) {
        return fail("Could not load model {}: {}", id, e.what());
    } catch (...) {
        return fail("Could not load model {}: the reader failed", id);
    }
}

std::string gltf_texture_name(std::string_view id, std::size_t mesh_index, std::string_view suffix) {
    const std::optional<std::string> stem = file_stem(id);
    std::vector<std::uint8_t> bytes(id.begin(), id.end());
    bytes.push_back(0xFF);
    const auto hash = static_cast<std::uint32_t>(siphash13(bytes));
    return fmt::format("{}_{:08x}_{}{}", sanitize_file_name(stem ? *stem : std::string(id)), hash, mesh_index, suffix);
}

}  // namespace korvath
