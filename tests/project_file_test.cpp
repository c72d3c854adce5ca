/*
 * Checks that a document survives being written as text and read back, that faulty text fails with
 * an exact message, and that saving a file is all or nothing. write_doc_text and parse_doc_text
 * are tested on fixed texts and on documents from DocGenerator; load_doc_bytes is tested for its
 * encoding and raster layer checks. The disk tests then run save_doc_file and load_doc_file, where
 * a save writes a temporary file beside the target and renames it into place. Where a document may
 * hold NaN, or fields that are not written, the tests compare texts instead of documents.
 */
#include "project_file.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_size_limit.hpp"
#include "temp_dir.hpp"

namespace korvath {
namespace {

namespace fs = std::filesystem;

// Puts the line break between entries, not after the last. Whether one is due is told by the text
// so far being non-empty, so the first entry must not be empty.
std::string crlf(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) {
        if (!out.empty()) out += "\r\n";
        out += l;
    }
    return out;
}

// A failed write is reported here and yields an empty text, so the calling test goes on without
// dereferencing a failed result.
std::string text_of(const Doc& d) {
    Result<std::string> t = write_doc_text(d);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
}

// Gives success a text too, so an unexpected success shows up in EXPECT_EQ as a plain mismatch.
std::string error_message(const Status& s) { return s.ok() ? std::string("(no error)") : s.error(); }

// The message of a failed result without its "{line}:{column}: " place.
std::string message_of(const Result<Doc>& r) {
    if (r.ok()) return "(read without error)";
    const std::string& e = r.error();
    // Colons inside a place are followed by digits, so the first colon with a space after it ends
    // the place: in "3:5-3:9: Unexpected ..." that is the fourth colon. A message without a place
    // is returned whole.
    const std::size_t colon = e.find(": ");
    return colon == std::string::npos ? e : e.substr(colon + 2);
}

// ---------------------------------------------------------------------------------------
// Golden text

TEST(ProjectFileText, DefaultDocumentIsTheThirtySevenLines) {
    // Pins the bytes of a new document: four spaces per level, a comma after the last entry of
    // each record, CRLF between lines and none after the closing parenthesis.
    const std::string expected = crlf({
        "(",
        "    meta: (",
        "        name: \"My Track\",",
        "        author: \"\",",
        "        country: \"\",",
        "        city: \"\",",
        "        description: \"\",",
        "        tags: [],",
        "        version: \"1.0\",",
        "    ),",
        "    roads: [],",
        "    terrain: Flat,",
        "    pits: 8,",
        "    props: [],",
        "    trees: (",
        "        per_ha: 0.0,",
        "        seed: 1,",
        "        mix: (0.5, 0.35, 0.15),",
        "    ),",
        "    sculpt: None,",
        "    ground: (\"grass\", \"gravel\", \"dirt\", \"rock\"),",
        "    paint: None,",
        "    tree_density: None,",
        "    furniture: (",
        "        start_gantry: true,",
        "        braking_boards: true,",
        "        corner_signs: true,",
        "        marshal_posts: true,",
        "        pit_wall: true,",
        "        pit_signs: true,",
        "    ),",
        "    bridges: [],",
        "    layouts: [],",
        "    images: [],",
        "    auto_billboards: false,",
        "    night: None,",
        ")",
    });
    // Guards the expected text itself: 37 lines with 36 breaks of two bytes each. An accidental
    // edit above fails here, before it can be taken for a change in the writer.
    ASSERT_EQ(expected.size(), 753u);
    const std::string text = text_of(default_doc());
    EXPECT_EQ(text, expected);
    const Result<Doc> back = parse_doc_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, default_doc());
}

TEST(ProjectFileText, LayoutExamples) {
    Doc d = default_doc();
    Road road;
    road.closed = true;
    road.profile.bridge_lifts.push_back(BridgeLift{10.0f, 5.0f, 8.0f, 20.0f, 0.0f});  // never written
    d.roads.push_back(road);
    d.terrain = TerrainReal{{45.6156, 9.2811}, 800.0f};
    SculptGrid sculpt;
    sculpt.origin = {-8.0f, -8.0f};
    sculpt.spacing = 16.0f;
    sculpt.nx = 2;
    sculpt.nz = 2;
    sculpt.data = {0.0f, 0.5f, -1.25f, 0.0f};
    d.sculpt = make_layer(sculpt);
    // One full weight per node, each for a different material, so swapped nodes or swapped weights
    // show up when the layer is read back.
    PaintGrid paint{{0.0f, 0.0f}, 2.0f, 2, 2, {{255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}}};
    d.paint = make_layer(paint);
    Layout layout;
    layout.shortcuts = {2};
    d.layouts.push_back(layout);
    Style style;
    // Only the right side is set. The left one must come out with its defaults, which the text
    // below spells out in full.
    style.right = Side{Verge::PaintedRed, 1.5f, Barrier::Armco, 0.5f};
    // The road was copied into the document above, so the point goes into d.roads[0]; adding it to
    // the local road would have no effect.
    d.roads[0].points.push_back(CtrlPt{{12.5f, 0.0f, -40.0f}, 12.0f, -2.5f, style});
    const std::string text = text_of(d);

    // A barrier of None is written r#None, as an enum value, while an optional without a value is
    // plain None. The reader needs the two kept apart.
    const std::string road_text = crlf({
        "    roads: [",
        "        (",
        "            kind: Main,",
        "            closed: true,",
        "            points: [",
        "                (",
        "                    pos: (12.5, 0.0, -40.0),",
        "                    width: 12.0,",
        "                    bank_deg: -2.5,",
        "                    style: Some((",
        "                        left: (",
        "                            verge: Grass,",
        "                            verge_m: 8.0,",
        "                            barrier: r#None,",
        "                            asphalt_m: 3.0,",
        "                        ),",
        "                        right: (",
        "                            verge: PaintedRed,",
        "                            verge_m: 1.5,",
        "                            barrier: Armco,",
        "                            asphalt_m: 0.5,",
        "                        ),",
        "                        kerb: RedWhite,",
        "                        kerb_raised: false,",
        "                        kerb_shape: Flat,",
        "                    )),",
        "                ),",
        "            ],",
        "            profile: (",
        "                kerbs: true,",
        "                verge_m: 8.0,",
        "                wall: false,",
        "                style: None,",
        "                asphalt: \"asphalt_dark\",",
        "                paint: (",
        "                    edge_lines: true,",
        "                    start_line: true,",
        "                    grid_boxes: true,",
        "                ),",
        "                runoff: None,",
        "                join_track: true,",
        "            ),",
        "        ),",
        "    ],",
        "    terrain: Real(",
        "        center: (",
        "            lat: 45.6156,",
        "            lon: 9.2811,",
        "        ),",
        "        size_m: 800.0,",
        "    ),",
    });
    // An optional layer is wrapped as Some((...)), the inner parentheses being the record itself.
    // Each value of data gets a line of its own, in stored order.
    const std::string sculpt_text = crlf({
        "    sculpt: Some((",
        "        origin: (-8.0, -8.0),",
        "        spacing: 16.0,",
        "        nx: 2,",
        "        nz: 2,",
        "        data: [",
        "            0.0,",
        "            0.5,",
        "            -1.25,",
        "            0.0,",
        "        ],",
        "    )),",
    });
    const std::string layout_text = crlf({
        "    layouts: [",
        "        (",
        "            name: \"\",",
        "            shortcuts: [",
        "                2,",
        "            ],",
        "            start_m: 0.0,",
        "            pits: 8,",
        "            pit_lane: true,",
        "        ),",
        "    ],",
    });
    // The excerpts are searched for rather than compared with the whole text, so other parts of
    // the document may change without touching this test. The indentation at their start is still
    // part of the match.
    EXPECT_NE(text.find(road_text), std::string::npos) << text;
    EXPECT_NE(text.find(sculpt_text), std::string::npos);
    EXPECT_NE(text.find("            (255, 0, 0, 0),\r\n            (0, 255, 0, 0),"), std::string::npos);
    EXPECT_NE(text.find(layout_text), std::string::npos);

    const Result<Doc> back = parse_doc_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back->roads[0].profile.bridge_lifts.empty());
    // The bridge lifts are not written, so they are cleared from the copy before the two documents
    // are compared.
    Doc expected = d;
    expected.roads[0].profile.bridge_lifts.clear();
    EXPECT_EQ(*back, expected);
    // The node (1, 1) of the paint layer carries the weights of the fourth material.
    EXPECT_EQ(back->paint->data[1 + 1 * back->paint->nx], (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    // Layers read back are held by fresh handles of their own.
    EXPECT_EQ(back->sculpt.use_count(), 1);
    EXPECT_EQ(back->paint.use_count(), 1);
}

// ---------------------------------------------------------------------------------------
// Round trips of generated documents

class DocGenerator {
public:
    // One random engine drives everything, so a seed gives the same document each time within a
    // build. Adding or removing a single draw shifts all values after it. The same seed with the
    // other non_finite setting gives a different document, since that flag changes how many
    // numbers are drawn.
    explicit DocGenerator(std::uint64_t seed, bool non_finite) : rng_(seed), non_finite_(non_finite) {}

    // Braced lists are evaluated from left to right, which fixes the order of draws for most
    // records. Optional parts follow a coin toss, so across the seeds both the present and the
    // absent form occur.
    Doc doc() {
        Doc d;
        d.meta = Meta{text(), text(), text(), text(), text(), list(4, [&] { return text(); }), text()};
        d.roads = list(3, [&] { return road(); });
        if (coin()) d.terrain = TerrainReal{{f64(), f64()}, f32()};
        // Takes the low 32 bits and so covers the full range of the type, not just plausible
        // counts. The tree seed below uses all 64 bits for the same reason.
        d.pits = static_cast<std::uint32_t>(rng_());
        d.props = list(3, [&] { return prop(); });
        d.trees = Trees{f32(), rng_(), {f32(), f32(), f32()}};
        if (coin()) d.sculpt = make_layer(grid<float>([&] { return f32(); }));
        d.ground = {text(), text(), text(), text()};
        if (coin()) {
            d.paint = make_layer(grid<std::array<std::uint8_t, 4>>([&] {
                return std::array<std::uint8_t, 4>{byte(), byte(), byte(), byte()};
            }));
        }
        if (coin()) d.tree_density = make_layer(grid<std::uint8_t>([&] { return byte(); }));
        d.furniture = Furniture{coin(), coin(), coin(), coin(), coin(), coin()};
        d.bridges = list(2, [&] { return Bridge{{f32(), f32()}, {f32(), f32()}, f32()}; });
        d.layouts = list(2, [&] {
            return Layout{text(), list(3, [&] { return std::uint64_t{rng_()}; }), f32(),
                          static_cast<std::uint32_t>(rng_()), coin()};
        });
        // The data is any text, not real image content. The reader creates a string of its own, so
        // equality of the two documents has to compare the contents and not the pointers.
        d.images = list(2, [&] { return PackedImage{text(), text(), std::make_shared<const std::string>(text())}; });
        d.auto_billboards = coin();
        if (coin()) d.night = Night{f32()};
        return d;
    }

private:
    bool coin() { return rng_() & 1u; }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }
    template <class E>
    E pick(int count) {
        // Expects enumerators numbered from 0 without gaps and a count that matches their number.
        // A new enumerator stays untested until the counts passed by the callers are raised.
        return static_cast<E>(rng_() % static_cast<std::uint64_t>(count));
    }

    template <class Make>
    std::vector<std::invoke_result_t<Make&>> list(int max, Make&& make) {
        // Sizes run from 0 to max inclusive, so empty lists come up regularly.
        std::vector<std::invoke_result_t<Make&>> out(rng_() % static_cast<std::uint64_t>(max + 1));
        for (auto& v : out) v = make();
        return out;
    }

    // One draw in four takes a special value, such as the signed zeros, the largest finite values
    // or the smallest denormal. Another quarter gives infinities and NaNs when they are allowed.
    // The rest are random bit patterns, which reach all magnitudes evenly where a uniform range
    // would hardly ever give tiny numbers.
    float f32() {
        const float specials[] = {0.0f, -0.0f, 1.0f, 0.1f, 1e-7f, 3.90625f,
                                  std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min()};
        // Both signs of NaN are included, because the text has to keep the sign as well.
        const float non_finite[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
        switch (rng_() % 4) {
        case 0: return specials[rng_() % std::size(specials)];
        case 1:
            if (non_finite_) return non_finite[rng_() % 4];
            [[fallthrough]];
        default: {
            float f;
            // Patterns with all exponent bits set are infinity or NaN, 1 in 256 of them, and are
            // drawn again. Without this the equality test would fail, as NaN equals nothing.
            do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
            while (!std::isfinite(f));
            return f;
        }
        }
    }

    double f64() {
        // When the flag is off the test stops before drawing, so no number is used up here.
        if (non_finite_ && rng_() % 4 == 0) return -std::numeric_limits<double>::quiet_NaN();
        double d;
        do d = std::bit_cast<double>(rng_());
        while (!std::isfinite(d));
        // Half of the values are one ordinary short decimal, the others use the full precision of
        // a random pattern.
        return rng_() % 2 ? d : 45.6156;
    }

    // Texts of every kind of character the escaping treats apart.
    std::string text() {
        // Holds what an escaping writer must tell apart: quotes, backslash, control characters,
        // combining and zero-width characters, private and unassigned code points, and also braces
        // and comment marks, which must stay plain text inside quotes.
        static const char32_t pool[] = {'a', 'Z', ' ', '"', '\'', '\\', '\0', '\t', '\n', '\r', 0x7, 0x7F,
                                        0x85, 0xA0, 0xAD, 0xE9, 0x416, 0x301, 0x200B, 0x200D, 0x200F,
                                        0x2028, 0xFE0F, 0xFEFF, 0xE000, 0xF0000, 0x378, 0xFFFF, 0xFF9E,
                                        0x6F22, 0x1F3C1, 0x10FFFF, '{', '}', '/', '*', '#'};
        std::string out;
        const std::uint64_t n = rng_() % 8;
        for (std::uint64_t i = 0; i < n; ++i) {
            char32_t c = pool[rng_() % std::size(pool)];
            // A quarter of the characters come from the whole range above ASCII. Surrogates are
            // drawn again, since UTF-8 has no valid form for them.
            if (rng_() % 4 == 0) {
                do c = static_cast<char32_t>(0x80 + rng_() % (0x110000 - 0x80));
                while (c >= 0xD800 && c <= 0xDFFF);
            }
            append_utf8(out, c);
        }
        return out;
    }


    std::optional<Style> style() {
        if (coin()) return std::nullopt;
        // A lambda, so that left and right get separate draws instead of two copies of one side.
        const auto side = [&] {
            return Side{pick<Verge>(9), f32(), pick<Barrier>(6), f32()};
        };
        return Style{side(), side(), pick<KerbStyle>(4), coin(), pick<KerbShape>(4)};
    }

    Road road() {
        Road r;
        r.kind = pick<RoadKind>(3);
        r.closed = coin();
        r.points = list(4, [&] { return CtrlPt{{f32(), f32(), f32()}, f32(), f32(), style()}; });
        // The empty braces at the end are the bridge lifts. They must stay empty: the writer drops
        // them, and a filled list would make the document read back unequal.
        r.profile = Profile{coin(), f32(), coin(), style(), text(), Paint{coin(), coin(), coin()},
                            coin() ? std::optional<Runoff>(Runoff{pick<Verge>(9), f32(), f32()}) : std::nullopt,
                            coin(), {}};
        return r;
    }

    Prop prop() {
        // Quat is called with parentheses, where the order of evaluating arguments is left open.
        // Which draw lands in which component may differ between compilers, so a seed need not
        // give the same rotations everywhere.
        return Prop{text(), {f32(), f32(), f32()}, Quat(f32(), f32(), f32(), f32()), {f32(), f32(), f32()}, coin(),
                    coin() ? std::optional<std::string>(text()) : std::nullopt};
    }

    template <class T, class Node>
    Grid<T> grid(Node&& node) {
        // Sizes are 2 to 4 nodes a side and the data matches nx * nz, but spacing and origin are
        // arbitrary. A zero or negative spacing fails the layer checks, so generated documents go
        // through parse_doc_text and not load_doc_bytes.
        Grid<T> g;
        g.origin = {f32(), f32()};
        g.spacing = f32();
        g.nx = 2 + rng_() % 3;
        g.nz = 2 + rng_() % 3;
        g.data.resize(g.nx * g.nz);
        for (T& v : g.data) v = node();
        return g;
    }

    std::mt19937_64 rng_;
    bool non_finite_;
};

TEST(ProjectFileText, GeneratedDocumentsReadBackEqual) {
    for (std::uint64_t seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE(seed);
        // The flag is off because the comparison below needs values that equal themselves.
        const Doc d = DocGenerator(seed, false).doc();
        const std::string text = text_of(d);
        const Result<Doc> back = parse_doc_text(text);
        ASSERT_TRUE(back.ok()) << back.error();
        // A plain truth check: a failure shows the seed from the trace, which is enough to build
        // the document again.
        EXPECT_TRUE(*back == d);
    }
}

TEST(ProjectFileText, NonFiniteFloatsWriteTheSameTextAgain) {
    for (std::uint64_t seed = 0; seed < 150; ++seed) {
        SCOPED_TRACE(seed);
        const std::string text = text_of(DocGenerator(seed, true).doc());
        const Result<Doc> back = parse_doc_text(text);
        ASSERT_TRUE(back.ok()) << back.error();
        // NaN compares unequal to itself, so the second text is compared with the first. This is
        // also the stricter check for signed zeros, which are equal as numbers but differ as text.
        EXPECT_EQ(text_of(*back), text);
    }
}

// ---------------------------------------------------------------------------------------
// What the reader takes beyond what the writer writes

// The smallest document that reads, with `extra` entries after the two required keys.
std::string minimal(std::string_view extra = "") {
    // An empty extra leaves ", )" at the end, which reads as a trailing comma. The entries land
    // after roads, so an error in them is met when the required keys have already been read.
    return fmt::format("(meta: (name: \"n\", author: \"\", country: \"\", city: \"\"), roads: [], {})", extra);
}

// The document that minimal() stands for: apart from the name it equals the default one, including
// the version, which the text leaves out.
Doc minimal_doc() {
    Doc d = default_doc();
    d.meta.name = "n";
    return d;
}

TEST(ProjectFileReader, TakesOtherSpellingsOfTheSameDocument) {
    Doc rich = DocGenerator(11, false).doc();
    const std::string text = text_of(rich);
    // Carriage returns are dropped and each line is laid out anew. That leaves the document
    // unchanged only because line breaks inside quoted texts are escaped; a raw one would be
    // altered here and the comparison would fail.
    std::string lf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') continue;
        lf += text[i];
        // Re-indent with tabs and put a comment at the end of every line.
        if (text[i] == '\n') {
            while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            // The nested comment must be skipped as a whole. A reader that stopped at the first
            // closing mark would trip over the second one.
            lf += "\t/* c /* nested */ */\t";
        }
    }
    // The trailer ends without a line break, so a line comment must also end with the input.
    const Result<Doc> relaid = parse_doc_text("// header comment\n" + lf + "\n// trailer");
    ASSERT_TRUE(relaid.ok()) << relaid.error();
    EXPECT_TRUE(*relaid == rich);

    // Covers several freedoms at once: a type attribute, named records, keys in another order, a
    // raw identifier as key, a whole number for a float and a trailing comma in a tuple. The
    // unknown keys version, editor and license are skipped, even where the value is a nested
    // structure.
    const std::string shuffled = R"(
        #![type = "korvath"]
        Doc(
            night: Some(Night(every_m: 45.0)),
            roads: [Road(points: [CtrlPt(bank_deg: 1.0, pos: Vec3(1.0, 2.0, 3.0), width: 8)], closed: false, kind: Pit)],
            version: 3, editor: (x: 1, y: [1, 2], z: {"a": 'b'}),
            r#pits: 12,
            meta: Meta(city: "c", country: "", author: "a", name: "n", license: "none"),
            ground: ("a", "b", "c", "d",),
        )
    )";
    const Result<Doc> d = parse_doc_text(shuffled);
    ASSERT_TRUE(d.ok()) << d.error();
    Doc expected = minimal_doc();
    expected.meta.author = "a";
    expected.meta.city = "c";
    expected.night = Night{45.0f};
    expected.pits = 12;
    expected.ground = {"a", "b", "c", "d"};
    // The text gives this road no profile, so the one a new Road starts with is what the reader
    // must fill in.
    Road road;
    road.kind = RoadKind::Pit;
    road.points.push_back(CtrlPt{{1.0f, 2.0f, 3.0f}, 8.0f, 1.0f, std::nullopt});
    expected.roads.push_back(road);
    EXPECT_EQ(*d, expected);
}

TEST(ProjectFileReader, MissingKeysTakeTheirDefaults) {
    {
        SCOPED_TRACE("smallest file");
        const Result<Doc> d = parse_doc_text(minimal());
        ASSERT_TRUE(d.ok()) << d.error();
        EXPECT_EQ(*d, minimal_doc());
        EXPECT_EQ(d->meta.version, "1.0");
    }
    Doc expected = minimal_doc();
    Road road;
    road.closed = true;
    // Some(()) means a style is present with all its defaults, which differs from having no style
    // at all.
    CtrlPt empty_style{{0.0f, 0.0f, 0.0f}, 1.0f, 0.0f, Style{}};
    CtrlPt partial_style = empty_style;
    partial_style.style->kerb_shape = KerbShape::Sausage;
    partial_style.style->left.verge = Verge::Sand;
    road.points = {empty_style, partial_style};
    road.profile.paint.grid_boxes = false;
    road.profile.runoff = Runoff{};
    expected.roads = {road};
    expected.trees.seed = 7;
    expected.furniture.pit_wall = false;
    // The 5.0 is the default clearance, as the text names just at and over.
    expected.bridges = {Bridge{{1.0f, 2.0f}, {0.0f, 1.0f}, 5.0f}};
    expected.layouts = {Layout{}, Layout{"short", {}, 0.0f, 8, true}};
    expected.night = Night{};
    expected.pits = 3;
    // An empty version that is written down is kept. Only a version that is absent becomes "1.0",
    // as the smallest file above shows.
    expected.meta.version = "";
    const std::string text = fmt::format(
        "(meta: (name: \"n\", author: \"\", country: \"\", city: \"\", version: \"\"), pits: 3, roads: [(kind: Main, "
        "closed: true, points: [(pos: (0, 0, 0), width: 1, bank_deg: 0, style: Some(())), (pos: (0, 0, 0), width: 1, "
        "bank_deg: 0, style: Some((kerb_shape: Sausage, left: (verge: Sand))))], profile: (paint: (grid_boxes: "
        "false), runoff: Some(())))], trees: (seed: 7), furniture: (pit_wall: false), bridges: [(at: (1, 2), over: "
        "(0, 1))], layouts: [(), (name: \"short\")], night: Some(Night()))");
    const Result<Doc> d = parse_doc_text(text);
    ASSERT_TRUE(d.ok()) << d.error();
    EXPECT_EQ(*d, expected);
}

TEST(ProjectFileReader, RecordErrors) {
    struct Row {
        const char* name;
        std::string text;
        const char* message;
    };
    // The shared start of a road, still without points, so that the rows can add a list of their
    // own or leave it out to provoke the error.
    const std::string road = "kind: Main, closed: true";
    // The helpers nest: style builds a point, point builds a road and roads builds the document. A
    // row then holds just the faulty part, and everything around it is valid, so the message can
    // come from that part alone.
    const auto roads = [](std::string_view r) {
        return fmt::format("(meta: (name: \"\", author: \"\", country: \"\", city: \"\"), roads: [{}])", r);
    };
    const auto point = [&](std::string_view p) { return roads(fmt::format("({}, points: [{}])", road, p)); };
    const auto style = [&](std::string_view s) {
        return point(fmt::format("(pos: (0, 0, 0), width: 1, bank_deg: 0, style: Some(({})))", s));
    };
    const auto prop = [&](std::string_view p) { return minimal(fmt::format("props: [{}]", p)); };
    // Lacks the rotation, as most prop rows vary it or leave it out.
    const std::string prop_base = "model: \"m\", pos: (0, 0, 0), scale: (1, 1, 1), solid: true";
    const auto grid = [&](std::string_view key, std::string_view g) {
        return minimal(fmt::format("{}: Some(({}))", key, g));
    };
    // Lacks data, so that each row can supply its own cells or repeat a key first.
    const std::string grid_base = "origin: (0, 0), spacing: 1, nx: 2, nz: 2";
    const char* barrier_list = "expected one of `None`, `Concrete`, `Armco`, `Tyres`, `Fence`, or `WallAndFence` instead";
    // Kept in a named string because a row stores only a pointer to its characters; it must
    // outlive the table and so has to stand above it.
    const std::string barrier_some =
        fmt::format("Unexpected variant named `Some` in enum `Barrier`, {}", barrier_list);
    // The rows fix which fault is named when there are several. Of two absent keys, the one
    // declared first is reported: a road without kind and points names kind. A repeated key is
    // reported as soon as it is met, before absent ones. Tuples that are too short give a length
    // message, while a surplus element gives "Expected closing `)`", because the reader stops
    // after the length it knows.
    const Row rows[] = {
        // The document record
        {"empty record", "()", "Unexpected missing field named `meta` in `Doc`"},
        {"named empty record", "Doc()", "Unexpected missing field named `meta` in `Doc`"},
        {"no roads", "(meta: (name: \"\", author: \"\", country: \"\", city: \"\"))",
         "Unexpected missing field named `roads` in `Doc`"},
        {"wrong record name", "doc()", "Expected struct `Doc` but found `doc`"},
        {"negative pits", minimal("pits: -1"), "Integer is out of bounds"},
        {"fractional pits", minimal("pits: 8.5"), "Expected comma"},
        {"three ground materials", minimal("ground: (\"a\", \"b\", \"c\")"),
         "Expected an array of length 4 but found 3 elements instead"},
        {"five ground materials", minimal("ground: (\"a\", \"b\", \"c\", \"d\", \"e\")"), "Expected closing `)`"},
        {"ground as a list", minimal("ground: [\"a\", \"b\", \"c\", \"d\"]"), "Expected opening `(`"},
        {"sculpt after None", minimal("sculpt: None, sculpt: None"), "Unexpected duplicate field named `sculpt` in `Doc`"},
        {"bare night", minimal("night: (every_m: 45.0)"), "Expected option"},
        {"number for a boolean", minimal("auto_billboards: 1"), "Expected boolean"},
        {"second record", minimal() + " ()", "Non-whitespace trailing characters"},
        {"cut after the key meta", "(meta:", "Expected opening `(` for struct `Meta`"},
        // Metadata and terrain
        {"meta without author and city", "(meta: (name: \"\", country: \"\"), roads: [])",
         "Unexpected missing field named `author` in `Meta`"},
        {"meta without city", "(meta: (name: \"\", author: \"\", country: \"\"), roads: [])",
         "Unexpected missing field named `city` in `Meta`"},
        {"tags as a text", "(meta: (name: \"\", author: \"\", country: \"\", city: \"\", tags: \"a\"), roads: [])",
         "Expected opening `[`"},
        {"tags twice", "(meta: (name: \"\", author: \"\", country: \"\", city: \"\", tags: [], tags: []), roads: [])",
         "Unexpected duplicate field named `tags` in `Meta`"},
        {"lower-case terrain", minimal("terrain: flat"),
         "Unexpected variant named `flat` in enum `TerrainSrc`, expected either `Flat` or `Real` instead"},
        {"quoted terrain", minimal("terrain: \"Flat\""), "Expected identifier"},
        {"Real without body", minimal("terrain: Real"), "Expected opening `(`"},
        {"empty Real", minimal("terrain: Real()"), "Unexpected missing field named `center` in `Real`"},
        {"Real without size", minimal("terrain: Real(center: (lat: 1.5, lon: 2.0))"),
         "Unexpected missing field named `size_m` in `Real`"},
        {"size twice", minimal("terrain: Real(size_m: 1, size_m: 2)"), "Unexpected duplicate field named `size_m` in `Real`"},
        {"centre without lat", minimal("terrain: Real(center: (lon: 2.0), size_m: 1)"),
         "Unexpected missing field named `lat` in `LatLon`"},
        {"centre of another name", minimal("terrain: Real(center: Point(lat: 1.0, lon: 2.0), size_m: 1)"),
         "Expected struct `LatLon` but found `Point`"},
        // Roads, points, profiles
        {"road without kind and points", roads("(closed: true)"), "Unexpected missing field named `kind` in `Road`"},
        {"road without closed and points", roads("(kind: Main)"), "Unexpected missing field named `closed` in `Road`"},
        {"road without points", roads("(" + road + ")"), "Unexpected missing field named `points` in `Road`"},
        {"lower-case kind", roads("(kind: pit)"),
         "Unexpected variant named `pit` in enum `RoadKind`, expected one of `Main`, `Pit`, or `Shortcut` instead"},
        {"profile None", roads("(" + road + ", points: [], profile: None)"), "Expected struct `Profile` but found `None`"},
        {"paint None", roads("(" + road + ", points: [], profile: (paint: None))"), "Expected struct `Paint` but found `None`"},
        {"runoff None twice", roads("(" + road + ", points: [], profile: (runoff: None, runoff: None))"),
         "Unexpected duplicate field named `runoff` in `Profile`"},
        {"point without pos", point("(width: 1, bank_deg: 0)"), "Unexpected missing field named `pos` in `CtrlPt`"},
        {"point with only pos", point("(pos: (0, 0, 0))"), "Unexpected missing field named `width` in `CtrlPt`"},
        {"style None then Some", point("(pos: (0, 0, 0), width: 1, bank_deg: 0, style: None, style: Some(()))"),
         "Unexpected duplicate field named `style` in `CtrlPt`"},
        {"duplicate before missing", roads("(closed: true, points: [(pos: (0, 0, 0), width: 1, width: 2)])"),
         "Unexpected duplicate field named `width` in `CtrlPt`"},
        {"position of one number", point("(pos: (1.0), width: 1, bank_deg: 0)"),
         "Expected a sequence of 3 f32 values but found one element instead"},
        // Styles
        {"barrier Some", style("left: (barrier: Some(Armco))"), barrier_some.c_str()},
        {"lower-case verge", style("left: (verge: grass)"),
         "Unexpected variant named `grass` in enum `Verge`, expected one of `Grass`, `Gravel`, `Sand`, `Runoff`, "
         "`Dirt`, `PaintedRed`, `PaintedGreen`, `AsphaltGravel`, or `Astroturf` instead"},
        {"side given a run-off", style("left: Runoff(scale: 1)"), "Expected struct `Side` but found `Runoff`"},
        {"side given None", style("right: None"), "Expected struct `Side` but found `None`"},
        {"kerb twice", style("kerb: RedWhite, kerb: BlueWhite"), "Unexpected duplicate field named `kerb` in `Style`"},
        {"unknown kerb shape", style("kerb_shape: Round"),
         "Unexpected variant named `Round` in enum `KerbShape`, expected one of `Flat`, `Raised`, `Sausage`, or "
         "`Baguette` instead"},
        // Trees and furniture
        {"mix of two", minimal("trees: (mix: (0.5, 0.5))"), "Expected an array of length 3 but found 2 elements instead"},
        {"empty mix", minimal("trees: (mix: ())"), "Expected an array of length 3 but found zero elements instead"},
        {"mix of four", minimal("trees: (mix: (0.1, 0.2, 0.3, 0.4))"), "Expected closing `)`"},
        {"mix as a list", minimal("trees: (mix: [0.1, 0.2, 0.3])"), "Expected opening `(`"},
        {"switch twice", minimal("furniture: (corner_signs: true, corner_signs: false)"),
         "Unexpected duplicate field named `corner_signs` in `Furniture`"},
        // Props
        {"prop without rot", prop("(" + prop_base + ")"), "Unexpected missing field named `rot` in `Prop`"},
        {"prop without pos and solid", prop("(model: \"m\", rot: (0, 0, 0, 1), scale: (1, 1, 1))"),
         "Unexpected missing field named `pos` in `Prop`"},
        {"rotation of three", prop("(" + prop_base + ", rot: (0.0, 0.0, 1.0))"),
         "Expected a sequence of 4 f32 values but found 3 elements instead"},
        {"empty rotation", prop("(" + prop_base + ", rot: ())"),
         "Expected a sequence of 4 f32 values but found zero elements instead"},
        {"rotation of five", prop("(" + prop_base + ", rot: (0, 0, 0, 1, 0))"), "Expected closing `)`"},
        {"rotation without parentheses", prop("(" + prop_base + ", rot: 1.0)"), "Expected opening `(` for struct `Quat`"},
        {"rotation of another name", prop("(" + prop_base + ", rot: Vec4(0, 0, 0, 1))"),
         "Expected struct `Quat` but found `Vec4`"},
        {"image twice", prop("(" + prop_base + ", rot: (0, 0, 0, 1), image: None, image: Some(\"a\"))"),
         "Unexpected duplicate field named `image` in `Prop`"},
        {"bare image", prop("(" + prop_base + ", rot: (0, 0, 0, 1), image: \"a\")"), "Expected option"},
        {"number for a prop", prop("5"), "Expected opening `(` for struct `Prop`"},
        // Raster layers
        {"grid without spacing and data", grid("sculpt", "origin: (0, 0), nx: 2, nz: 2"),
         "Unexpected missing field named `spacing` in `Grid`"},
        {"empty grid", grid("sculpt", ""), "Unexpected missing field named `origin` in `Grid`"},
        {"nx twice", grid("sculpt", grid_base + ", nx: 2, data: []"), "Unexpected duplicate field named `nx` in `Grid`"},
        {"paint cell of three", grid("paint", grid_base + ", data: [(1, 2, 3)]"),
         "Expected an array of length 4 but found 3 elements instead"},
        {"paint cell of five", grid("paint", grid_base + ", data: [(1, 2, 3, 4, 5)]"), "Expected closing `)`"},
        {"paint weight of 256", grid("paint", grid_base + ", data: [(1, 2, 3, 256)]"), "Integer is out of bounds"},
        {"negative density", grid("tree_density", grid_base + ", data: [-1]"), "Integer is out of bounds"},
        {"grid of another name", minimal("sculpt: Some(Layer(" + grid_base + ", data: []))"),
         "Expected struct `Grid` but found `Layer`"},
        {"quoted grid key", grid("sculpt", "\"origin\": (0, 0)"), "Expected identifier"},
        // Images, night lighting
        {"image without name", minimal("images: [(id: \"i\", data: \"\")]"),
         "Unexpected missing field named `name` in `PackedImage`"},
        {"image without keys", minimal("images: [()]"), "Unexpected missing field named `id` in `PackedImage`"},
        {"image data twice", minimal("images: [(id: \"\", name: \"\", data: \"\", data: \"\")]"),
         "Unexpected duplicate field named `data` in `PackedImage`"},
        {"every_m twice", minimal("night: Some((every_m: 1, every_m: 2))"),
         "Unexpected duplicate field named `every_m` in `Night`"},
        // Layouts and bridges
        {"bridge without at and over", minimal("bridges: [(clearance_m: 1)]"),
         "Unexpected missing field named `at` in `Bridge`"},
        {"bridge without over", minimal("bridges: [(at: (0, 0))]"), "Unexpected missing field named `over` in `Bridge`"},
        {"bridge at of three", minimal("bridges: [(at: (0, 0, 0), over: (0, 1))]"), "Expected closing `)`"},
        {"bridge at of one", minimal("bridges: [(at: (0), over: (0, 1))]"),
         "Expected a sequence of 2 f32 values but found one element instead"},
        {"layout named Bridge", minimal("layouts: [Bridge(at: (0, 0))]"), "Expected struct `Layout` but found `Bridge`"},
        {"layout pits twice", minimal("layouts: [(pits: 1, pits: 2)]"), "Unexpected duplicate field named `pits` in `Layout`"},
        {"negative shortcut", minimal("layouts: [(shortcuts: [-1])]"), "Integer is out of bounds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The place is cut off here, so the rows need no line and column numbers; WholeErrorTexts
        // checks the places.
        EXPECT_EQ(message_of(parse_doc_text(row.text)), row.message) << row.text;
    }
}

TEST(ProjectFileReader, WholeErrorTexts) {
    EXPECT_EQ(parse_doc_text("").error(), "1:1: Expected opening `(` for struct `Doc`");
    // A byte order mark is not skipped. It stands where the opening parenthesis should be and
    // gives the same error as an empty text.
    EXPECT_EQ(parse_doc_text("\xef\xbb\xbf" + minimal()).error(), "1:1: Expected opening `(` for struct `Doc`");
    // The place spans the repeated key: pits starts at column 5 of the third line and ends before
    // column 9. A CRLF counts as one line break, otherwise the line number would be higher.
    const std::string twice = "(\r\n    pits: 8,\r\n    pits: 8,\r\n)";
    EXPECT_EQ(parse_doc_text(twice).error(), "3:5-3:9: Unexpected duplicate field named `pits` in `Doc`");
    // Once the record is open the text is merely unfinished, which gives another message than
    // input that never starts a record.
    EXPECT_EQ(message_of(parse_doc_text("Doc(")), "Unexpected end of input");
}

TEST(ProjectFileReader, HeaderExtensions) {
    // Without the extension the same entry fails with "Expected option", as the "bare night" row
    // shows.
    const Result<Doc> implicit = parse_doc_text("#![enable(implicit_some)]\n" + minimal("night: (every_m: 30.0)"));
    ASSERT_TRUE(implicit.ok()) << implicit.error();
    EXPECT_EQ(implicit->night, Night{30.0f});
    // With this extension the fields stand directly inside Some, without the record's own
    // parentheses.
    const std::string unwrap = "#![enable(unwrap_variant_newtypes)]\n";
    const Result<Doc> bare = parse_doc_text(unwrap + minimal("night: Some(every_m: 30.0)"));
    ASSERT_TRUE(bare.ok()) << bare.error();
    EXPECT_EQ(bare->night, Night{30.0f});
    // The extension takes the short form as the only one: Night is then read as a key, and the
    // parenthesis after it stands where a colon is due.
    EXPECT_EQ(message_of(parse_doc_text(unwrap + minimal("night: Some(Night(every_m: 30.0))"))), "Expected colon");
    const std::string kerb_twice =
        "(meta: (name: \"\", author: \"\", country: \"\", city: \"\"), roads: [(kind: Main, closed: true, points: "
        "[(pos: (0, 0, 0), width: 1, bank_deg: 0, style: Some(kerb: RedWhite, kerb: BlueWhite))])])";
    // The name in the message is that of the enclosing record, CtrlPt and not Style, since the
    // unwrapped fields have no record name of their own.
    EXPECT_EQ(message_of(parse_doc_text(unwrap + kerb_twice)), "Unexpected duplicate field named `kerb` in `CtrlPt`");
    EXPECT_EQ(message_of(parse_doc_text("#![enable(explicit_struct_names)]\n" + minimal())),
              "Expected the explicit struct name `Doc`, but none was found");
    // Extension names are case-sensitive, and an unknown one fails the load instead of being
    // ignored.
    EXPECT_EQ(message_of(parse_doc_text("#![enable(Implicit_Some)]\n" + minimal())), "Unknown extension `Implicit_Some`");
}

// ---------------------------------------------------------------------------------------
// Layer checks

TEST(ProjectFileLayers, DamagedLayersFailTheLoad) {
    // The number of values is passed apart from nx and nz, so that a row can make the two
    // disagree.
    const auto sculpt = [](std::uint64_t nx, std::uint64_t nz, std::size_t values, float spacing, Vec2 origin) {
        return make_layer(SculptGrid{origin, spacing, nx, nz, std::vector<float>(values, 0.5f)});
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        Doc doc;
        const char* message;  // nullptr: loads
    };
    std::vector<Row> rows;
    // Each row starts from a fresh default document and changes it, so damage does not carry over
    // from one row to the next.
    const auto add = [&](const char* name, auto&& change, const char* message) {
        Doc d = default_doc();
        change(d);
        rows.push_back(Row{name, d, message});
    };
    add("no layers", [](Doc&) {}, nullptr);
    add("well-formed layers", [&](Doc& d) {
        d.sculpt = sculpt(2, 3, 6, 1.0f, {0, 0});
        // {4, {255, 0, 0, 0}} means four copies of one cell, as the number 4 cannot be a cell
        // itself. For the density layer a list like {1, 2, 3, 4} gives the four values, which is
        // why the six copies below use parentheses.
        d.paint = make_layer(PaintGrid{{0, 0}, 2.0f, 2, 2, {4, {255, 0, 0, 0}}});
        d.tree_density = make_layer(DensityGrid{{-5, 5}, 0.5f, 3, 2, std::vector<std::uint8_t>(6, 9)});
    }, nullptr);
    // Two nodes a side is the least that loads: here the data matches 1 * 2, so the size alone is
    // at fault.
    add("sculpt nx 1", [&](Doc& d) { d.sculpt = sculpt(1, 2, 2, 1.0f, {0, 0}); }, "the sculpt data in this file is damaged");
    add("sculpt 3 x 3 with 8 values", [&](Doc& d) { d.sculpt = sculpt(3, 3, 8, 1.0f, {0, 0}); },
        "the sculpt data in this file is damaged");
    add("sculpt empty", [&](Doc& d) { d.sculpt = sculpt(0, 0, 0, 1.0f, {0, 0}); }, "the sculpt data in this file is damaged");
    add("sculpt NaN spacing", [&](Doc& d) { d.sculpt = sculpt(2, 2, 4, nan, {0, 0}); }, "the sculpt data in this file is damaged");
    add("sculpt negative spacing", [&](Doc& d) { d.sculpt = sculpt(2, 2, 4, -1.0f, {0, 0}); },
        "the sculpt data in this file is damaged");
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would match the empty data. The size
    // check must notice the overflow instead of trusting the product.
    add("sculpt count past 64 bits", [&](Doc& d) { d.sculpt = sculpt(std::uint64_t{1} << 32, std::uint64_t{1} << 32, 0, 1.0f, {0, 0}); },
        "the sculpt data in this file is damaged");
    // The x part is finite here, so a check that looks at one coordinate only would let this pass.
    add("sculpt NaN origin z", [&](Doc& d) { d.sculpt = sculpt(2, 2, 4, 1.0f, {0, nan}); }, "the sculpt data in this file is damaged");
    add("paint one value short", [](Doc& d) { d.paint = make_layer(PaintGrid{{0, 0}, 2.0f, 2, 2, {3, {255, 0, 0, 0}}}); },
        "the ground paint data in this file is damaged");
    add("density spacing 0", [](Doc& d) { d.tree_density = make_layer(DensityGrid{{0, 0}, 0.0f, 2, 2, {1, 2, 3, 4}}); },
        "the tree density data in this file is damaged");
    add("density infinite origin", [&](Doc& d) { d.tree_density = make_layer(DensityGrid{{inf, 0}, 1.0f, 2, 2, {1, 2, 3, 4}}); },
        "the tree density data in this file is damaged");
    // Layers are checked in a fixed order: sculpt, paint, tree density. The first damaged one
    // gives the message, and the next row repeats this for the remaining two.
    add("all three damaged", [&](Doc& d) {
        d.sculpt = sculpt(1, 1, 1, 1.0f, {0, 0});
        d.paint = make_layer(PaintGrid{{0, 0}, 0.0f, 2, 2, {}});
        d.tree_density = make_layer(DensityGrid{{0, 0}, 0.0f, 2, 2, {}});
    }, "the sculpt data in this file is damaged");
    add("paint and density damaged", [](Doc& d) {
        d.paint = make_layer(PaintGrid{{0, 0}, 0.0f, 2, 2, {}});
        d.tree_density = make_layer(DensityGrid{{0, 0}, 0.0f, 2, 2, {}});
    }, "the ground paint data in this file is damaged");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The damage travels through the text: the writer puts out even broken layers, NaN
        // included, and it is the load that refuses them.
        const Result<Doc> loaded = load_doc_bytes(text_of(row.doc));
        if (row.message) {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error(), row.message);
        } else {
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            // Equality is possible because the rows that load hold no NaN.
            EXPECT_EQ(*loaded, row.doc);
        }
    }
}

TEST(ProjectFileLayers, InvalidUtf8IsRefused) {
    // In turn: a stray byte after a valid document, a two-byte sequence cut short, an encoded
    // surrogate, a value above 0x10FFFF and an overlong form. Several are no documents either, so
    // the common message shows that the encoding is checked before the syntax.
    for (std::string bad : {minimal() + "\xff", std::string("(\xc3("), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                            std::string("\xc0\xaf")}) {
        EXPECT_EQ(load_doc_bytes(bad).error(), "stream did not contain valid UTF-8");
    }
}

// A small document with every record, for the prefix test.
Doc representative_doc() {
    // All values are finite and the layers are well-formed, because the tests below need this
    // document to load. The texts hold quotes, a backslash, line breaks and unusual characters to
    // exercise the escaping.
    Doc d = default_doc();
    d.meta = Meta{"T\xc3\xa9st \"q\" 'a' \\ \t\n", "A\xcc\x81", "\xe2\x80\x8f", "\xee\x80\x80", "", {"x", ""}, "2.3"};
    // The seed is 2^64 - 1, the largest possible. It would not survive a detour through a double,
    // which holds whole numbers exactly only up to 2^53.
    d.trees = Trees{12.5f, 18446744073709551615u, {0.1f, 0.2f, 0.7f}};
    d.furniture.pit_signs = false;
    d.images.push_back(PackedImage{"img", "Photo", std::make_shared<const std::string>("iVBORw0KGgo=")});
    d.sculpt = make_layer(SculptGrid{{-8, -8}, 16.0f, 2, 2, {0.0f, 0.5f, -1.25f, 0.0f}});
    d.paint = make_layer(PaintGrid{{0, 0}, 2.0f, 2, 2, {4, {255, 0, 0, 0}}});
    d.tree_density = make_layer(DensityGrid{{0, 0}, 2.0f, 2, 2, {1, 2, 3, 4}});
    d.terrain = TerrainReal{{45.6156, 9.2811}, 800.0f};
    d.night = Night{30.0f};
    Road road;
    road.points.push_back(CtrlPt{{1, 2, 3}, 10.0f, 2.0f, Style{}});
    road.profile.runoff = Runoff{};
    road.profile.style = Style{};
    d.roads.push_back(road);
    d.props.push_back(Prop{"gen/grandstand", {1, 2, 3}, Quat(1, 0, 0, 0), {1, 1, 1}, true, std::string("img")});
    d.layouts.push_back(Layout{"short", {0, 2}, 10.0f, 4, false});
    d.bridges.push_back(Bridge{});
    return d;
}

TEST(ProjectFileLayers, EveryPrefixOfAFileFailsWithAMessageOrLoads) {
    // A header and a comment are put in front so that cuts also fall inside those.
    const std::string text = "#![enable(implicit_some)] // header\r\n" + text_of(representative_doc());
    // The whole text must load, otherwise the failures of its prefixes would prove nothing.
    ASSERT_TRUE(load_doc_bytes(text).ok());
    for (std::size_t n = 0; n < text.size(); ++n) {
        const Result<Doc> r = load_doc_bytes(std::string_view(text).substr(0, n));
        // The closing parenthesis is the last character, so each shorter text, the empty one
        // included, is incomplete and has to fail. A new trailing character in the format would
        // break this.
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_FALSE(r.error().empty()) << n;
    }
}

// ---------------------------------------------------------------------------------------
// Files

class ProjectFileDisk : public ::testing::Test {
protected:
    // Has to stay above dir_, which is initialised from it: members are set up in the order of
    // declaration.
    test::TempDir tmp_;
    // Binary mode keeps each CRLF as two bytes for exact comparison. A file that cannot be opened
    // reads as empty, so a test expecting text fails rather than stops.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write(const fs::path& p, std::string_view text) {
        std::ofstream out(p, std::ios::binary);
        out << text;
    }
    // Lists the test folder itself, without descending. A set is used because the iterator gives
    // no fixed order; comparing it whole reveals any temporary file left behind.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
    fs::path dir_ = tmp_.path();
};

TEST_F(ProjectFileDisk, TemporaryNames) {
    // The last extension gives way to .korvath, then .tmp is added, so circuit, circuit.txt and
    // circuit.korvath share one temporary name. A name that merely begins with a dot has no
    // extension and is kept whole, while a trailing dot counts as an empty extension and is
    // replaced.
    const std::pair<const char*, const char*> rows[] = {
        {"/p/circuit.korvath", "/p/circuit.korvath.tmp"},
        {"/p/circuit", "/p/circuit.korvath.tmp"},
        {"/p/circuit.txt", "/p/circuit.korvath.tmp"},
        {"/p/a.b.korvath", "/p/a.b.korvath.tmp"},
        {"/p/.hidden", "/p/.hidden.korvath.tmp"},
        {"/p/name.", "/p/name.korvath.tmp"},
        {"relative.korvath", "relative.korvath.tmp"},
    };
    for (const auto& [target, temp] : rows) {
        SCOPED_TRACE(target);
        EXPECT_EQ(doc_temp_path(target), fs::path(temp));
    }
}

TEST_F(ProjectFileDisk, SaveThenLoad) {
    const fs::path target = dir_ / "circuit.korvath";
    // An existing file makes this a replacement and not just a first save.
    write(target, "old");
    Doc d = representative_doc();
    d.night = Night{30.0f};  // no NaN in the compared fields below
    d.roads[0].profile.bridge_lifts.push_back(BridgeLift{1, 2, 3, 4, 5});
    ASSERT_TRUE(save_doc_file(target, d).ok());
    EXPECT_EQ(names(), (std::set<std::string>{"circuit.korvath"}));
    EXPECT_EQ(read(target), text_of(d));
    const Result<Doc> back = load_doc_file(target);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back->roads[0].profile.bridge_lifts.empty());
    // Texts are compared because the lifts added above are lost in the file, so the documents
    // themselves differ.
    EXPECT_EQ(text_of(*back), text_of(d));
}

TEST_F(ProjectFileDisk, SaveKeepsThePermissionsOfTheFileItReplaces) {
    const fs::path target = dir_ / "circuit.korvath";
    write(target, "old");
    // Set to owner access only, narrower than new files usually get. The rename puts a new file in
    // place, so its permissions must be taken from the old one or a private project would become
    // readable to others.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_doc_file(target, default_doc()).ok());
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(target), text_of(default_doc()));
}

TEST_F(ProjectFileDisk, SaveNeverWritesThroughALinkAtTheTemporaryName) {
    const fs::path target = dir_ / "circuit.korvath";
    const fs::path victim = dir_ / "victim";
    write(victim, "keep");
    // Opening the temporary name in the ordinary way would follow the link and overwrite the
    // victim. The link has to be gone and a new file made in its place, as the final list of names
    // confirms.
    fs::create_symlink(victim, doc_temp_path(target));
    ASSERT_TRUE(save_doc_file(target, default_doc()).ok());
    EXPECT_EQ(read(victim), "keep");
    EXPECT_EQ(read(target), text_of(default_doc()));
    EXPECT_EQ(names(), (std::set<std::string>{"circuit.korvath", "victim"}));
}

TEST_F(ProjectFileDisk, FailedSavesLeaveTheTargetAsItWas) {
    const fs::path target = dir_ / "circuit.korvath";
    write(target, "old");
    {
        SCOPED_TRACE("temporary name taken by a folder");
        // A folder cannot be cleared away like a leftover file, so creating the temporary file
        // fails before the target is touched.
        fs::create_directory(doc_temp_path(target));
        EXPECT_EQ(error_message(save_doc_file(target, default_doc())), "File exists");
        EXPECT_EQ(read(target), "old");
        // Frees the temporary name again, or the cases below would fail for this reason instead of
        // their own.
        fs::remove(doc_temp_path(target));
    }
    {
        SCOPED_TRACE("folder that is a file");
        EXPECT_EQ(error_message(save_doc_file(target / "inner.korvath", default_doc())), "Not a directory");
        EXPECT_EQ(read(target), "old");
    }
    {
        SCOPED_TRACE("write that runs out of room");
        // The limit lives only inside the lambda and so ends before the checks. The default
        // document has 753 bytes, far more than the 100 allowed, so the write itself fails.
        const Status saved = [&] {
            const test::FileSizeLimit limit(100);
            return save_doc_file(target, default_doc());
        }();
        EXPECT_EQ(error_message(saved), "File too large");
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(names(), (std::set<std::string>{"circuit.korvath"}));  // no half-written file left
    }
    {
        SCOPED_TRACE("write-protected target");
        // A rename needs write access to the folder, not to the file it replaces, so it would
        // succeed here. The refusal therefore has to come from looking at the target's own
        // permissions.
        fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        EXPECT_EQ(error_message(save_doc_file(target, default_doc())), "Permission denied");
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(names(), (std::set<std::string>{"circuit.korvath"}));
        // Save As to another name still works.
        ASSERT_TRUE(save_doc_file(dir_ / "copy.korvath", default_doc()).ok());
        EXPECT_EQ(read(dir_ / "copy.korvath"), text_of(default_doc()));
        fs::remove(dir_ / "copy.korvath");
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
}

// A project of several megabytes: its text goes to the file in pieces as it is made, and a
// file this big is read into room of its own; the bytes are those of the text all the same,
// and a disk that fills up half-way through leaves the old file and nothing else.
TEST_F(ProjectFileDisk, BigProjectsSaveAndLoadTheirExactText) {
    Doc d = representative_doc();
    d.night = Night{30.0f};
    SculptGrid sculpt;
    sculpt.origin = Vec2{-700.0f, -650.0f};
    sculpt.spacing = 1.0f;
    sculpt.nx = 1400;
    sculpt.nz = 1300;
    // 1400 * 1300 is 1,820,000 values. Each takes a line of at least 18 bytes with its
    // indentation, comma and break, so the text passes 32 million bytes, well above the 20 MiB
    // asserted below.
    sculpt.data.resize(std::size_t{sculpt.nx} * sculpt.nz);
    // The values repeat after 9973 steps and run from -40 to about 89.6, so line lengths vary and
    // a piece lost or doubled between writes would show.
    for (std::size_t i = 0; i < sculpt.data.size(); ++i) sculpt.data[i] = static_cast<float>(i % 9973) * 0.013f - 40.0f;
    d.sculpt = std::make_shared<const SculptGrid>(std::move(sculpt));
    const std::string text = text_of(d);
    ASSERT_GT(text.size(), std::size_t{20} << 20);  // past the size read into room of its own

    const fs::path target = dir_ / "big.korvath";
    write(target, "old");
    {
        SCOPED_TRACE("a disk that fills up");
        const Status saved = [&] {
            // 3 MiB lets a good part of the text reach the disk before the failure, unlike the
            // limit of 100 bytes above. The half-written temporary file must still be removed.
            const test::FileSizeLimit limit(3 << 20);
            return save_doc_file(target, d);
        }();
        EXPECT_EQ(error_message(saved), "File too large");
        EXPECT_EQ(read(target), "old");
        EXPECT_EQ(names(), (std::set<std::string>{"big.korvath"}));
    }
    ASSERT_TRUE(save_doc_file(target, d).ok());
    // A truth check keeps a failure from printing both texts of many megabytes.
    EXPECT_TRUE(read(target) == text);
    const Result<Doc> back = load_doc_file(target);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(text_of(*back) == text);
}

TEST_F(ProjectFileDisk, AFailedRenameKeepsTheTemporaryFile) {
    // A folder at the target's name: the new work is complete, only the rename fails.
    const fs::path target = dir_ / "circuit.korvath";
    fs::create_directory(target);
    EXPECT_EQ(error_message(save_doc_file(target, default_doc())), "Is a directory");
    // Contrast with a failed write, which leaves nothing: here the temporary file holds the
    // complete text and may be the only copy of the work, so it must not be deleted.
    EXPECT_EQ(read(doc_temp_path(target)), text_of(default_doc()));
}

TEST_F(ProjectFileDisk, LoadFailures) {
    EXPECT_EQ(load_doc_file(dir_ / "missing.korvath").error(), "No such file or directory");
    // Opening a folder for reading can succeed, so the error may first appear on reading; it still
    // has to reach the caller as a message.
    EXPECT_EQ(load_doc_file(dir_).error(), "Is a directory");
    // The faulty byte stands where a number belongs, yet the encoding message must win over a
    // syntax error.
    write(dir_ / "bad.korvath", minimal("pits: \xff"));
    EXPECT_EQ(load_doc_file(dir_ / "bad.korvath").error(), "stream did not contain valid UTF-8");
    // A named pipe nobody writes to reads as empty instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.korvath").c_str(), 0600), 0);
    // The empty text holds no record, so the load fails like that of an empty file.
    EXPECT_FALSE(load_doc_file(dir_ / "pipe.korvath").ok());
}

// Project files kept outside the repository: good/ ones load and survive a save and a
// load unchanged, bad/ ones fail with a message.
TEST_F(ProjectFileDisk, ExtraFixtures) {
    const char* root = std::getenv("KORVATH_EXTRA_FIXTURES");
    // An unset and an empty variable are treated alike. The macro also returns, so root is not
    // used beyond this point in either case.
    if (root == nullptr || *root == '\0') GTEST_SKIP() << "KORVATH_EXTRA_FIXTURES is not set";
    std::size_t seen = 0;
    for (const char* kind : {"good", "bad"}) {
        const fs::path folder = fs::path(root) / kind;
        // Either folder may be absent; a fixture set with just good or just bad files is accepted.
        if (!fs::is_directory(folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".korvath") continue;
            SCOPED_TRACE(entry.path().string());
            // Counted before loading, for both kinds, so that the check at the end tells an empty
            // folder from files that were tested.
            ++seen;
            const Result<Doc> loaded = load_doc_file(entry.path());
            if (std::string_view(kind) == "bad") {
                ASSERT_FALSE(loaded.ok());
                EXPECT_FALSE(loaded.error().empty());
                continue;
            }
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            // The same name is used for each good file, so from the second one on the save
            // replaces an existing copy.
            const fs::path copy = dir_ / "copy.korvath";
            ASSERT_TRUE(save_doc_file(copy, *loaded).ok());
            const Result<Doc> again = load_doc_file(copy);
            ASSERT_TRUE(again.ok()) << again.error();
            // Compared as text, because these files may hold NaN values, for which two equal
            // documents would compare unequal.
            EXPECT_EQ(text_of(*again), text_of(*loaded));
        }
    }
    // Without this a mistyped path would pass the test with nothing checked.
    EXPECT_GT(seen, 0u) << "no *.korvath files under good/ or bad/";
}

}  // namespace
}  // namespace korvath
