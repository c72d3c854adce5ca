/*
 * Checks the text notation in both directions, comparing written text, read values and error
 * messages with exact expectations. Writer tests build nested values through callbacks and take
 * the text, or the failure, from finish(). Reader tests describe a small schema with read_pt and
 * read_outer; parse_whole runs them between the header and the end of the text, while parse_scalar
 * reads a single bare value. Failures come back as strings, so the tables pin down their wording
 * and, for whole texts, often their position. Round-trip tests feed the writer's output to the
 * reader.
 */
#include "notation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

// ---------------------------------------------------------------------------------------
// A small schema that exercises every construct of the reader:
//   Pt(x: f32, y: f32, tag: text, w: Option<f32>, bytes: [u8])   x required
//   Outer(pt: Pt, pts: [Pt], kind: Kind, opt: Option<Pt>, pair: (u32, u64), count: u32)
//   Kind = A | B | Real(size: f64)                                  pt and kind required

struct Pt {
    float x = 0;
    float y = 0;
    std::string tag;
    // An absent key and an explicit None both leave this empty, so the field cannot tell whether
    // the key was seen. The reader must track that itself to refuse a second w after None.
    std::optional<float> w;
    std::vector<std::uint8_t> bytes;
};

struct Outer {
    Pt pt;
    std::vector<Pt> pts;
    // No variant has index -1, so a kind that was never read stays recognisable.
    int kind = -1;
    double size = 0;
    std::optional<Pt> opt;
    // The two members of the tuple stored under the key pair; they differ in width so that each
    // position needs its own read call.
    std::uint32_t first = 0;
    std::uint64_t second = 0;
    // Not zero on purpose: a text without count must leave the 7 alone, which a default of 0 could
    // not tell from a field that was reset.
    std::uint32_t count = 7;
};

// A key's position here is the index the record callback receives and also its bit in the mask of
// required keys. Reordering the list means changing the switch and the mask with it.
constexpr std::string_view kPtKeys[] = {"x", "y", "tag", "w", "bytes"};
constexpr std::string_view kOuterKeys[] = {"pt", "pts", "kind", "opt", "pair", "count"};
// The position is the value stored in Outer::kind. Only index 2, Real, has a body to read.
constexpr std::string_view kKinds[] = {"A", "B", "Real"};
constexpr std::string_view kRealKeys[] = {"size"};

// The mask 0b1 has bit 0 set, so x is required and the other four keys may be missing. The
// callback runs for a key that was found and returns false to stop the whole read.
bool read_pt(NotationReader& r, Pt& p) {
    return r.read_record("Pt", kPtKeys, 0b1, [&](std::size_t i) {
        switch (i) {
        case 0: return r.read_f32(p.x);
        case 1: return r.read_f32(p.y);
        case 2: return r.read_string(p.tag);
        case 3:
            return r.read_optional([&] {
                // Read into a local first, so w becomes set only when the number inside Some(...)
                // was good.
                float v = 0;
                if (!r.read_f32(v)) return false;
                p.w = v;
                return true;
            });
        default:
            // The callback runs once per element and has to consume exactly that element; the byte
            // is appended only after its range check has passed.
            return r.read_list([&] {
                std::uint8_t b = 0;
                if (!r.read_u8(b)) return false;
                p.bytes.push_back(b);
                return true;
            });
        }
    });
}

bool read_outer(NotationReader& r, Outer& o) {
    // 0b101 sets bits 0 and 2, which are pt and kind in kOuterKeys.
    return r.read_record("Outer", kOuterKeys, 0b101, [&](std::size_t i) {
        switch (i) {
        case 0: return read_pt(r, o.pt);
        case 1:
            return r.read_list([&] {
                // The element is added before it is read, so a failure leaves a half-filled Pt at
                // the end. That does not reach a test, because parse_whole returns the error and
                // drops the value.
                o.pts.emplace_back();
                return read_pt(r, o.pts.back());
            });
        case 2:
            return r.read_enum("Kind", kKinds, [&](std::size_t v) {
                o.kind = static_cast<int>(v);
                // A and B are complete once their name has been read. Real goes on to its own
                // record, whose single required key is size.
                if (v != 2) return true;
                return r.read_variant_body("Real", kRealKeys, 0b1, [&](std::size_t) { return r.read_f64(o.size); });
            });
        case 3:
            return r.read_optional([&] {
                o.opt.emplace();
                return read_pt(r, *o.opt);
            });
        case 4:
            // The phrase is inserted into the error when the count is wrong, as in "Expected an
            // array of length 2 but found one element instead". The callback gets the member's
            // position, 0 or 1.
            return r.read_tuple(2, "an array of length 2", [&](std::size_t m) {
                return m == 0 ? r.read_u32(o.first) : r.read_u64(o.second);
            });
        default: return r.read_u32(o.count);
        }
    });
}

// Reads a whole text as the project file is read: header, one record, end.
template <class T, class Read>
Result<T> parse_whole(std::string_view text, Read read) {
    NotationReader r(text);
    T value;
    // The order matters: the header may enable extensions that change how the record is read, and
    // the end check has to see what the record left over. Evaluation stops at the first step that
    // fails, so r.error() describes that one.
    if (r.read_header() && read(r, value) && r.expect_end()) return value;
    // text() puts the line and column before the message; tests that care only about the wording
    // cut them off after the first ": ".
    return Error{r.error().text()};
}

Result<Pt> parse_pt(std::string_view text) { return parse_whole<Pt>(text, read_pt); }
Result<Outer> parse_outer(std::string_view text) { return parse_whole<Outer>(text, read_outer); }

// A text that is one value of the given scalar kind: "(x: <value>)" read into Pt.x etc.
template <class T, class Read>
Result<T> parse_scalar(std::string_view value, Read read) {
    // The text is the bare value, without header or record, so the read function starts at its
    // first character.
    const std::string text = fmt::format("{}", value);
    NotationReader r(text);
    T out{};
    // The end check catches a read that stopped early: "8.0" taken as an integer reads 8 and
    // leaves ".0", which gives "Non-whitespace trailing characters".
    if (read(r, out) && r.expect_end()) return out;
    // Only the message, without a position, unlike parse_whole.
    return Error{r.error().message};
}

// The placeholder lets a text that unexpectedly reads show up as a plain mismatch instead of
// asking a good result for its error.
std::string error_of(const auto& result) { return result.ok() ? std::string("(no error)") : result.error(); }

// ---------------------------------------------------------------------------------------
// Writer

TEST(NotationWriter, FloatsTakeTheirShortestPositionalForm) {
    struct Row {
        const char* name;
        float value;
        const char* text;
    };
    // The digits are the fewest that read back to the same float, written without an exponent and
    // with ".0" when there is no fraction. The largest float is therefore 34028235 followed by 31
    // zeros. The sign survives on zero and on NaN.
    const Row rows[] = {
        {"one", 1.0f, "1.0"},
        {"zero", 0.0f, "0.0"},
        {"negative zero", -0.0f, "-0.0"},
        {"eight", 8.0f, "8.0"},
        {"minus two and a half", -2.5f, "-2.5"},
        {"tenth", 0.1f, "0.1"},
        {"ten-millionth", 1e-7f, "0.0000001"},
        {"ten to the twenty", 1e20f, "100000000000000000000.0"},
        {"largest", std::numeric_limits<float>::max(), "340282350000000000000000000000000000000.0"},
        {"smallest subnormal", std::numeric_limits<float>::denorm_min(),
         "0.000000000000000000000000000000000000000000001"},
        {"spacing", 3.90625f, "3.90625"},
        {"mix weight", 0.35f, "0.35"},
        {"infinity", std::numeric_limits<float>::infinity(), "inf"},
        {"negative infinity", -std::numeric_limits<float>::infinity(), "-inf"},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), "-NaN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        append_float(out, row.value);
        EXPECT_EQ(out, row.text);
    }
    // 64-bit values keep the digits of their own width.
    std::string lat;
    append_float(lat, 45.6156);
    EXPECT_EQ(lat, "45.6156");
    std::string narrowed;
    // Widening 0.1f to double exposes the float's rounding error, and the shortest form for a
    // double has to keep it. A float must therefore be passed as a float to get "0.1".
    append_float(narrowed, static_cast<double>(0.1f));
    EXPECT_EQ(narrowed, "0.10000000149011612");
}

template <class F, class Bits>
void expect_bit_exact_round_trip(F value) {
    // Writes the value and reads it back at the same width. Bits must be an unsigned integer of
    // F's size, since bit_cast requires equal sizes.
    std::string text;
    append_float(text, value);
    NotationReader r(text);
    F back{};
    // Chosen at compile time because each read function takes a reference to its own type; the
    // other branch would not compile for this F.
    if constexpr (std::is_same_v<F, float>) {
        // A failed assertion here leaves only this helper, so the caller goes on with its next
        // value.
        ASSERT_TRUE(r.read_f32(back)) << text << ": " << r.error().text();
    } else {
        ASSERT_TRUE(r.read_f64(back)) << text << ": " << r.error().text();
    }
    // Bits are compared because == would accept 0.0 where -0.0 was written.
    EXPECT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(value)) << text;
}

TEST(NotationWriter, FloatsReadBackBitExactlyInBothWidths) {
    // Values at the edges of the format. 16777217 is 2^24 + 1, which a float cannot hold, so the
    // literal itself is already 16777216 and that is what must come back.
    const float tricky32[] = {0.1f, 1e-7f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                              std::numeric_limits<float>::denorm_min(), 1.17549421e-38f /* largest subnormal */,
                              -0.0f, 16777217.0f, 3.90625f, -1000.0f, 0.15f};
    for (float f : tricky32) expect_bit_exact_round_trip<float, std::uint32_t>(f);
    // The same edges for doubles: 9007199254740993 is 2^53 + 1 and becomes 9007199254740992 before
    // it is written.
    const double tricky64[] = {0.1, 45.6156, 9.2811, std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                               -0.0, 9007199254740993.0, 5e-324, 1.7976931348623157e308};
    for (double d : tricky64) expect_bit_exact_round_trip<double, std::uint64_t>(d);

    // Random bit patterns cover every exponent: every finite value survives the trip.
    std::mt19937_64 rng(7);
    // The seed is fixed, so a failure repeats on the next run. The float uses the low 32 bits of
    // one draw and the double takes a second draw.
    for (int i = 0; i < 20000; ++i) {
        const auto b32 = static_cast<std::uint32_t>(rng());
        const float f = std::bit_cast<float>(b32);
        // Infinities and NaNs are left out, about one float pattern in 256. A NaN's payload bits
        // have no place in the text, so it could not come back bit for bit.
        if (std::isfinite(f)) expect_bit_exact_round_trip<float, std::uint32_t>(f);
        const double d = std::bit_cast<double>(rng());
        if (std::isfinite(d)) expect_bit_exact_round_trip<double, std::uint64_t>(d);
    }
}

TEST(NotationWriter, TextEscapes) {
    struct Row {
        const char* name;
        std::string text;
        const char* quoted;
    };
    const Row rows[] = {
        {"empty", "", R"("")"},
        {"two-character escapes", std::string("a\0b\tc\nd\re\"f'g\\h", 15), R"("a\0b\tc\nd\re\"f\'g\\h")"},
        {"bell and delete", "\x07\x7f", R"("\u{7}\u{7f}")"},
        {"C1 control", "\xc2\x85", R"("\u{85}")"},
        {"no-break space", "\xc2\xa0", R"("\u{a0}")"},
        {"soft hyphen", "\xc2\xad", R"("\u{ad}")"},
        {"zero-width space", "\xe2\x80\x8b", R"("\u{200b}")"},
        {"right-to-left mark", "\xe2\x80\x8f", R"("\u{200f}")"},
        {"byte-order mark", "\xef\xbb\xbf", R"("\u{feff}")"},
        {"combining acute", "e\xcc\x81", R"("e\u{301}")"},
        {"variation selector", "\xef\xb8\x8f", R"("\u{fe0f}")"},
        {"private use", "\xee\x80\x80", R"("\u{e000}")"},
        {"supplementary private use", "\xf3\xb0\x80\x80", R"("\u{f0000}")"},
        {"unassigned", "\xcd\xb8", R"("\u{378}")"},
        {"noncharacter", "\xef\xbf\xbf", R"("\u{ffff}")"},
        {"ideographic space", "\xe3\x80\x80", R"("\u{3000}")"},
        {"halfwidth sound mark", "\xef\xbe\x9e", "\"\xef\xbe\x9e\""},
        {"raw non-ASCII", "\xc3\xa9\xc3\x9f \xd0\x96 \xe6\xbc\xa2 \xf0\x9f\x8f\x81", "\"\xc3\xa9\xc3\x9f \xd0\x96 \xe6\xbc\xa2 \xf0\x9f\x8f\x81\""},
        {"broken bytes", "a\xff" "b", R"("a\u{fffd}b")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        append_quoted(out, row.text);
        EXPECT_EQ(out, row.quoted);
        // The byte 0xff was replaced by U+FFFD when written, so reading gives the replacement
        // character and not the original byte.
        if (std::string_view(row.name) == "broken bytes") continue;
        // Reading back shows that the escapes chosen are ones the reader understands, not merely
        // the expected spelling.
        NotationReader r(out);
        std::string back;
        ASSERT_TRUE(r.read_string(back)) << r.error().text();
        EXPECT_EQ(back, row.text);
    }
}

// Blocks, lists, tuples, optional records and a record variant, nested.
TEST(NotationWriter, PrettyLayoutOfNestedBlocks) {
    NotationWriter w;
    // Writes one record of four fields, used as the value of a field inside a record that sits
    // inside Some(...), so the indentation has to follow several levels.
    const auto side = [](NotationWriter& s, const char* verge, float verge_m, const char* barrier, float asphalt) {
        s.open_record();
        s.field("verge", [&](NotationWriter& v) { v.variant(verge); });
        s.field("verge_m", [&](NotationWriter& v) { v.f32(verge_m); });
        // The variant called None comes out as r#None, because a bare None is what none() writes
        // for an empty optional, as with sculpt below.
        s.field("barrier", [&](NotationWriter& v) { v.variant(barrier); });
        s.field("asphalt_m", [&](NotationWriter& v) { v.f32(asphalt); });
        s.close_record();
    };
    w.open_record();
    w.field("points", [&](NotationWriter& l) {
        l.open_list();
        l.element([&](NotationWriter& p) {
            p.open_record();
            p.field("pos", [](NotationWriter& t) {
                // Tuples stay on one line with ", " between members, while lists and records put
                // each entry on its own line with a comma after it.
                t.open_tuple();
                for (float c : {12.5f, 0.0f, -40.0f}) t.member([&](NotationWriter& m) { m.f32(c); });
                t.close_tuple();
            });
            p.field("width", [](NotationWriter& v) { v.f32(12.0f); });
            p.field("bank_deg", [](NotationWriter& v) { v.f32(-2.5f); });
            p.field("style", [&](NotationWriter& o) {
                // A record inside Some shares its line: the text opens with "Some((" and closes
                // with ")),", without an extra indentation level for the Some.
                o.some([&](NotationWriter& s) {
                    s.open_record();
                    s.field("left", [&](NotationWriter& v) { side(v, "Grass", 8.0f, "None", 3.0f); });
                    s.field("kerb_raised", [](NotationWriter& v) { v.boolean(false); });
                    s.close_record();
                });
            });
            p.close_record();
        });
        l.close_list();
    });
    w.field("shortcuts", [](NotationWriter& l) {
        // Even a single element gets its own line; only a list without elements, like tags below,
        // closes on the line where it opened.
        l.open_list();
        l.element([](NotationWriter& e) { e.uint(2); });
        l.close_list();
    });
    w.field("tags", [](NotationWriter& l) {
        l.open_list();
        l.close_list();
    });
    w.field("ground", [](NotationWriter& t) {
        t.open_tuple();
        for (const char* g : {"grass", "gravel", "dirt", "rock"}) t.member([&](NotationWriter& m) { m.text(g); });
        t.close_tuple();
    });
    w.field("sculpt", [](NotationWriter& o) { o.none(); });
    w.field("terrain", [](NotationWriter& v) {
        // Opens "Real(" in place of "(" and is ended by the same close_record() as an unnamed
        // record.
        v.open_record_variant("Real");
        v.field("size_m", [](NotationWriter& f) { f.f32(800.0f); });
        v.close_record();
    });
    w.field("seed", [](NotationWriter& v) { v.uint(std::numeric_limits<std::uint64_t>::max()); });
    w.close_record();
    // finish() is called on an rvalue, so the writer is given up here and not used again.
    Result<std::string> text = std::move(w).finish();
    ASSERT_TRUE(text.ok()) << text.error();
    const std::vector<std::string> lines = {
        "(",
        "    points: [",
        "        (",
        "            pos: (12.5, 0.0, -40.0),",
        "            width: 12.0,",
        "            bank_deg: -2.5,",
        "            style: Some((",
        "                left: (",
        "                    verge: Grass,",
        "                    verge_m: 8.0,",
        "                    barrier: r#None,",
        "                    asphalt_m: 3.0,",
        "                ),",
        "                kerb_raised: false,",
        "            )),",
        "        ),",
        "    ],",
        "    shortcuts: [",
        "        2,",
        "    ],",
        "    tags: [],",
        "    ground: (\"grass\", \"gravel\", \"dirt\", \"rock\"),",
        "    sculpt: None,",
        "    terrain: Real(",
        "        size_m: 800.0,",
        "    ),",
        "    seed: 18446744073709551615,",
        ")",
    };
    std::string expected;
    // The line end goes between lines and not after the last, so the finished text ends with ")"
    // and no line break.
    for (std::size_t i = 0; i < lines.size(); ++i) expected += (i ? "\r\n" : "") + lines[i];
    EXPECT_EQ(*text, expected);
}

// The layers' nodes go through plain_elements: the text must be element()'s, after an
// element or first in its list, with any style, and so must a nesting failure.
TEST(NotationWriter, PlainElementsWriteWhatElementWrites) {
    using Cell = std::array<std::uint8_t, 4>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Signed zero, infinities and both NaNs have spellings of their own, and the smallest and
    // largest values give very long texts, which tests the byte bound passed along with the
    // floats.
    const std::vector<float> floats = {0.0f, -0.0f, 1.0f, -2.5f, 1e-45f, 3.4028235e38f, 1e10f, 0.1f,
                                       std::numeric_limits<float>::infinity(), nan, -nan};
    // Members of one, two and three digits, so the cells differ in length and a fixed width would
    // show.
    const std::vector<Cell> cells = {{0, 0, 0, 0}, {255, 1, 20, 255}, {7, 0, 100, 9}};
    // Makes the function that writes one cell at a given place and returns the place after it. It
    // keeps only a view of the separator, so it must be used while that text still exists.
    const auto put_cell = [](std::string_view separator) {
        return [separator](char* at, const Cell& cell) {
            *at++ = '(';
            for (std::size_t m = 0; m < cell.size(); ++m) {
                // The separator goes before every member but the first, which leaves none before
                // the closing bracket.
                if (m > 0) at = std::copy(separator.begin(), separator.end(), at);
                at = NotationWriter::put_uint(at, cell[m]);
            }
            *at++ = ')';
            return at;
        };
    };
    // Lists nested `depth` deep, the innermost holding `before` (an element first, or not),
    // the floats and the cells.
    const auto write = [&](NotationStyle style, std::uint32_t limit, int depth, bool before, bool plain) {
        NotationWriter w(std::move(style), limit);
        // A std::function, because the lambda calls itself by name. It is captured by reference
        // and is used only inside this call.
        std::function<void(NotationWriter&, int)> nest = [&](NotationWriter& l, int left) {
            l.open_list();
            if (left > 0) {
                l.element([&](NotationWriter& e) { nest(e, left - 1); });
            } else {
                if (before) l.element([](NotationWriter& e) { e.uint(5); });
                if (plain) {
                    // The caller gives an upper bound for the bytes of one element and a function
                    // that writes it straight into the buffer. The level argument is 1 for a plain
                    // number and 2 for the cells below, whose members lie one level deeper.
                    l.plain_elements(std::span(floats), kFloatTextBytes, 1,
                                     [](char* at, float v) { return NotationWriter::put_float(at, v); });
                    // The longest cell is (255, 255, 255, 255): 12 digits and 2 brackets make 14
                    // bytes, plus three separators. With ", " that is 20 bytes, and with the empty
                    // separator of the second style it is 14.
                    l.plain_elements(std::span(cells), 14 + 3 * l.member_separator().size(), 2,
                                     put_cell(l.member_separator()));
                } else {
                    // The reference path: the same values written one by one through element(),
                    // which the plain path has to match byte for byte.
                    for (float v : floats) l.element([v](NotationWriter& e) { e.f32(v); });
                    for (const Cell& cell : cells) {
                        l.element([&](NotationWriter& e) {
                            e.open_tuple();
                            for (std::uint8_t c : cell) e.member([c](NotationWriter& m) { m.uint(c); });
                            e.close_tuple();
                        });
                    }
                }
            }
            l.close_list();
        };
        nest(w, depth);
        Result<std::string> text = std::move(w).finish();
        // A failure is turned into text as well, so one comparison covers both results and a path
        // that fails alone shows up as a difference.
        return text ? *text : "failed: " + text.error();
    };
    for (const NotationStyle& style : {NotationStyle{}, NotationStyle{"\n", "\t", ""}}) {
        // The small limits lie around the depth in use. At 3 the floats still fit and the cells'
        // members do not, so the failure has to arise within the second run of elements.
        for (const std::uint32_t limit : {kNestingLimit, 2u, 3u, 4u}) {
            // An element before the run checks the join between the two ways of writing; without
            // one, the run itself has to begin the list.
            for (const bool before : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "limit " << limit << (before ? ", an element before" : ""));
                const std::string expected = write(style, limit, 2, before, false);
                EXPECT_EQ(write(style, limit, 2, before, true), expected);
                if (limit == 3) {
                    EXPECT_EQ(expected, "failed: Exceeded the nesting limit of 3");  // the cells' members
                }
            }
        }
    }
}

// A writer that spills hands over the very text it would have returned, in pieces of at
// least the asked size (the last may be shorter) and past it by less than one run of plain
// elements; a sink that fails is the writer's failure and is handed nothing more.
TEST(NotationWriter, SpilledTextIsTheWholeTextInPieces) {
    // More nodes than four runs of 4096, so the list cannot be written in one go. The values start
    // at -11.0 and rise through zero, which varies sign and length.
    std::vector<float> nodes(20000);
    for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i] = static_cast<float>(i) * 0.37f - 11.0f;
    const auto write = [&](NotationWriter& w) {
        w.open_record();
        // Many small fields come before the one long list, so spilling is tried both between
        // single values and inside plain elements. The same two names repeat 40 times, and the
        // writer accepts that.
        for (int k = 0; k < 40; ++k) {
            w.field("name", [&](NotationWriter& v) { v.text("a text of a few words"); });
            w.field("value", [&](NotationWriter& v) { v.f32(static_cast<float>(k) / 3.0f); });
        }
        w.field("data", [&](NotationWriter& v) {
            v.open_list();
            v.plain_elements(std::span<const float>(nodes), kFloatTextBytes, 1,
                             [](char* at, float h) { return NotationWriter::put_float(at, h); });
            v.close_list();
        });
        w.close_record();
    };
    NotationWriter whole;
    write(whole);
    const Result<std::string> expected = std::move(whole).finish();
    ASSERT_TRUE(expected.ok());
    // A size of 1 hands text over as soon as the writer can, and 1 << 30 is more than the whole
    // text, so everything arrives in one last piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{5000}, std::size_t{1} << 30}) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
        std::vector<std::string> pieces;
        NotationWriter w;
        // Set before anything is written. The sink copies each view into a string of its own and
        // does not rely on the view staying valid after the call.
        w.spill_to([&](std::string_view p) { pieces.emplace_back(p); return Status(Ok{}); }, piece);
        write(w);
        const Result<std::string> rest = std::move(w).finish();
        ASSERT_TRUE(rest.ok());
        // With a sink in place finish() passes the remainder to it and returns an empty text;
        // otherwise the end would be missing from the joined pieces.
        EXPECT_EQ(*rest, "");
        std::string joined;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            joined += pieces[k];
            // The last piece is whatever was left, so only those before it have a least size.
            if (k + 1 < pieces.size()) {
                EXPECT_GE(pieces[k].size(), piece);
            }
            // A run of 4096 elements is written before the size is looked at again, so a piece can
            // pass the mark by that much. The 16 bytes per element leave room for the comma, line
            // end and indentation.
            EXPECT_LT(pieces[k].size(), piece + 4096 * (kFloatTextBytes + 16));
        }
        EXPECT_EQ(joined, *expected);
        if (piece == 5000) {
            // Each element takes at least 14 bytes with its layout, so a full run is over 57000
            // bytes and passes the 5000 mark by itself. The 20000 nodes fill four full runs and
            // part of a fifth.
            EXPECT_GT(pieces.size(), 3u);
        }
    }
    {
        SCOPED_TRACE("a sink that fails");
        std::size_t handed = 0;
        NotationWriter w;
        // The first piece is accepted and the second refused. The text is far longer than two
        // pieces of 1000 bytes, so a third call would follow if the writer went on.
        w.spill_to([&](std::string_view) { return ++handed == 2 ? Status(Error{"No space left on device"}) : Status(Ok{}); },
                   1000);
        write(w);
        // The sink's message comes out of finish() unchanged, so a caller needs only that one
        // place to learn of a failed write.
        EXPECT_EQ(error_of(std::move(w).finish()), "No space left on device");
        EXPECT_EQ(handed, 2u);
    }
}

TEST(NotationWriter, Failures) {
    {
        SCOPED_TRACE("nesting beyond the limit");
        NotationWriter w(NotationStyle{}, 3);
        std::function<void(NotationWriter&, int)> nest = [&](NotationWriter& l, int left) {
            // The callbacks go on opening and closing lists after the limit has been passed. The
            // writer has to bear those calls, and the failure appears only in finish().
            l.open_list();
            if (left > 0) l.element([&](NotationWriter& e) { nest(e, left - 1); });
            l.close_list();
        };
        nest(w, 5);
        EXPECT_EQ(error_of(std::move(w).finish()), "Exceeded the nesting limit of 3");
    }
    {
        SCOPED_TRACE("name that is no identifier");
        NotationWriter w;
        w.open_record();
        // The space makes the name no identifier, and the message quotes it.
        w.field("two words", [](NotationWriter& v) { v.uint(1); });
        w.close_record();
        EXPECT_EQ(error_of(std::move(w).finish()), "Cannot write \"two words\"_[invalid identifier] as a name");
    }
    {
        SCOPED_TRACE("non-whitespace indentation");
        NotationWriter w(NotationStyle{"\r\n", "--", " "});
        // A single number uses no indentation, yet the style is still refused, so the check does
        // not depend on whether the bad part was needed.
        w.uint(1);
        EXPECT_EQ(error_of(std::move(w).finish()),
                  "Invalid pretty style: line end, indentation and separator must be whitespace");
    }
}

// ---------------------------------------------------------------------------------------
// Reader: scalars

TEST(NotationReader, Integers) {
    struct Row {
        const char* text;
        // Picks the read function: 8, 32, or 64 for anything else.
        int bits;
        std::uint64_t value;
        const char* error;  // nullptr when the text reads
    };
    // A suffix is checked against its own type first: 300u8 is out of bounds, while 8u8 is a good
    // number of the wrong type for a 32-bit read. A leading zero does not mean octal, so 007 is 7,
    // and -0 is accepted where -1 is not. 18446744073709551616 is 2^64, one more than the widest
    // type holds.
    const Row rows[] = {
        {"0x10", 32, 16, nullptr},
        {"0b101", 32, 5, nullptr},
        {"0o17", 32, 15, nullptr},
        {"1_000", 32, 1000, nullptr},
        {"+8", 32, 8, nullptr},
        {"-0", 32, 0, nullptr},
        {"8u32", 32, 8, nullptr},
        {"255", 8, 255, nullptr},
        {"b'A'", 8, 65, nullptr},
        {"b'\\n'", 8, 10, nullptr},
        {"b'\\xff'", 8, 255, nullptr},
        {"18446744073709551615", 64, 18446744073709551615u, nullptr},
        {"007", 32, 7, nullptr},
        {"1234567890123456789", 64, 1234567890123456789u, nullptr},
        {"12345678901234567890", 64, 12345678901234567890u, nullptr},
        {"255u8", 8, 255, nullptr},
        {"-1", 32, 0, "Integer is out of bounds"},
        {"4294967296", 32, 0, "Integer is out of bounds"},
        {"256", 8, 0, "Integer is out of bounds"},
        {"18446744073709551616", 64, 0, "Integer is out of bounds"},
        {"99999999999999999999999999999999999999999", 64, 0, "Integer is out of bounds"},
        {"300u8", 32, 0, "Integer is out of bounds"},
        {"_8", 32, 0, "Unexpected leading underscore in a number"},
        {"12a", 32, 0, "Invalid digit 'a' for base 10 integers"},
        {"0b102", 32, 0, "Invalid digit '2' for base 2 integers"},
        {"8u8", 32, 0, "Expected an 32-bit unsigned integer but found 8u8 instead"},
        {"-5i32", 32, 0, "Expected an 32-bit unsigned integer but found -5i32 instead"},
        {"b'A'", 32, 0, "Expected an 32-bit unsigned integer but found b'A' instead"},
        {"b'\xc3\xa9'", 8, 0, "Expected byte literal"},
        {"b'\\u{41}'", 8, 0, "Unexpected Unicode escape in byte literal"},
        {"x", 32, 0, "Expected integer"},
        {"", 32, 0, "Unexpected end of input"},
        {"8.0", 32, 0, "Non-whitespace trailing characters"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto result = parse_scalar<std::uint64_t>(row.text, [&](NotationReader& r, std::uint64_t& v) {
            if (row.bits == 8) {
                // The narrow value is read at its own width, so its range check applies, and is
                // then widened to let one table serve all three widths.
                std::uint8_t b = 0;
                const bool ok = r.read_u8(b);
                v = b;
                return ok;
            }
            if (row.bits == 32) {
                std::uint32_t u = 0;
                const bool ok = r.read_u32(u);
                v = u;
                return ok;
            }
            return r.read_u64(v);
        });
        if (row.error) {
            EXPECT_EQ(error_of(result), row.error);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, row.value);
        }
    }
}

TEST(NotationReader, Floats) {
    struct Row {
        const char* text;
        float value;
        const char* error;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Out-of-range numbers are no error here, unlike integers: 1e39 reads as infinity and 1e-60 as
    // zero. Underscores may stand between digits but not right after the point. In 3.25f the
    // number ends before the f, which is left over, whereas 1-2 is taken as one malformed number.
    const Row rows[] = {
        {"8", 8.0f, nullptr},
        {".5", 0.5f, nullptr},
        {"5.", 5.0f, nullptr},
        {"1e3", 1000.0f, nullptr},
        {"-2.5E-2", -0.025f, nullptr},
        {"1_000.5", 1000.5f, nullptr},
        {"2.5f32", 2.5f, nullptr},
        {"+1.5", 1.5f, nullptr},
        {"inf", inf, nullptr},
        {"-inf", -inf, nullptr},
        {"+inff32", inf, nullptr},
        {"1e39", inf, nullptr},
        {"1e-60", 0.0f, nullptr},
        {"-0.375", -0.375f, nullptr},
        {"12.5e1", 125.0f, nullptr},
        {"7f32", 7.0f, nullptr},
        {"3.2_5", 3.25f, nullptr},
        {"3.25f", 0, "Non-whitespace trailing characters"},
        {"1._5", 0, "Unexpected underscore in float"},
        {"_1.5", 0, "Unexpected leading underscore in a number"},
        {"2.5f64", 0, "Expected a 32-bit floating point number but found 2.5f64 instead"},
        {"inff64", 0, "Expected a 32-bit floating point number but found inff64 instead"},
        {".", 0, "Expected float"},
        {"1e", 0, "Expected float"},
        {"1-2", 0, "Expected float"},
        {"infinity", 0, "Expected float"},
        {"x", 0, "Expected float"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto result = parse_scalar<float>(row.text, [](NotationReader& r, float& v) { return r.read_f32(v); });
        if (row.error) {
            EXPECT_EQ(error_of(result), row.error);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, row.value);
        }
    }
    // NaN cannot stand in the table because it never equals itself; its kind and its sign are
    // checked one by one instead.
    const auto nan = parse_scalar<float>("NaN", [](NotationReader& r, float& v) { return r.read_f32(v); });
    const auto neg_nan = parse_scalar<float>("-NaN", [](NotationReader& r, float& v) { return r.read_f32(v); });
    ASSERT_TRUE(nan.ok() && neg_nan.ok());
    EXPECT_TRUE(std::isnan(*nan) && !std::signbit(*nan));
    EXPECT_TRUE(std::isnan(*neg_nan) && std::signbit(*neg_nan));
}

TEST(NotationReader, Texts) {
    struct Row {
        const char* text;
        const char* value;
        const char* error;
    };
    const Row rows[] = {
        {R"("say \"hi\"")", "say \"hi\"", nullptr},
        {R"("\u{48}\x49")", "HI", nullptr},
        {R"("\xc3\xa9")", "\xc3\xa9", nullptr},
        {"\"two\r\nlines\"", "two\r\nlines", nullptr},
        {R"(r#"a "quoted" word"#)", "a \"quoted\" word", nullptr},
        {R"(r"plain\n")", "plain\\n", nullptr},
        {R"("open)", nullptr, "Expected end of string"},
        {R"(r#"open")", nullptr, "Expected end of string"},
        {R"(r#x)", nullptr, "Expected string"},
        {R"("\q")", nullptr, "Unknown escape character"},
        {R"("\u{D800}")", nullptr, "Not a valid Unicode-escaped character"},
        {R"("\u{110000}")", nullptr, "Not a valid Unicode-escaped character"},
        {R"("\u41")", nullptr, "Missing { in Unicode escape"},
        {R"("\u{}")", nullptr, "Expected 1-6 digits, got 0 digits in Unicode escape"},
        {R"("\u{1234567}")", nullptr, "No } at the end of Unicode escape"},
        {R"("\u{12g}")", nullptr, "Non-hex digit found"},
        {R"("\xg1")", nullptr, "Non-hex digit found"},
        {R"("\xc3")", nullptr, "Not a valid byte-escaped Unicode character"},
        {R"("\xc3\x41")", nullptr, "Not a valid byte-escaped Unicode character"},
        {R"("\x80")", nullptr, "Not a valid byte-escaped Unicode character"},
        {"name", nullptr, "Expected string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto result =
            parse_scalar<std::string>(row.text, [](NotationReader& r, std::string& v) { return r.read_string(v); });
        if (row.error) {
            EXPECT_EQ(error_of(result), row.error);
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(*result, row.value);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Reader: records, lists, tuples, optional values, enums

TEST(NotationReader, RecordForms) {
    struct Row {
        const char* name;
        const char* text;
        float x;
        std::string tag;
    };
    // Block comments nest, and U+2028, U+0085 and U+200E count as whitespace. In the last row x
    // comes after every skipped value, so a skip that stopped too early or ran too far would spoil
    // the read of x.
    const Row rows[] = {
        {"bare", "(x: 1.0)", 1.0f, ""},
        {"named", "Pt(x: 1.0, tag: \"a\")", 1.0f, "a"},
        {"raw name and raw key", "r#Pt(r#x: 2.0)", 2.0f, ""},
        {"trailing comma and other order", "(tag: \"t\", x: 3.0,)", 3.0f, "t"},
        {"comments everywhere", "/* a /* nested */ comment */ ( // line\n x /**/ : 4.0 ) // end", 4.0f, ""},
        {"unicode whitespace", "(\xe2\x80\xa8x:\xc2\x85 5.0\xe2\x80\x8e)", 5.0f, ""},
        {"unknown keys of every form skipped",
         "(a: (b: [1, 2.5, -inf], c: {\"k\": 'v', 3: b'x'}), d: Some(None), e: Name(1, \"s\"), f: Unit, "
         "g: br#\"bytes\"#, h: b\"\\x00\", i: 0x1F, j: 8u8, k: 1e5f64, l: '\\n', m: (), n: 1_000.5, o: 1_0e3, "
         "p: -2_5.0_1e1_0, x: 6.0)",
         6.0f, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each form goes through the whole path, so text left after the record would make the row
        // fail.
        const auto result = parse_pt(row.text);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->x, row.x);
        EXPECT_EQ(result->tag, row.tag);
    }
}

TEST(NotationReader, ErrorsCarryTheirPlace) {
    struct Row {
        const char* name;
        const char* text;
        const char* error;
    };
    // A range excludes its end: 1:8-1:9 is the single character in column 8. "\r\n" counts as one
    // line break. Columns count characters, so the two accented letters, two bytes each, take one
    // column apiece and the last value spans 16 to 19, not 18 to 21. A missing key is reported at
    // the last thing read, since it has no place of its own.
    const Row rows[] = {
        {"empty text", "", "1:1: Expected opening `(` for struct `Pt`"},
        {"byte-order mark", "\xef\xbb\xbf(x: 1.0)", "1:1: Expected opening `(` for struct `Pt`"},
        {"duplicate key", "(\r\n    x: 8,\r\n    x: 8,\r\n)", "3:5-3:6: Unexpected duplicate field named `x` in `Pt`"},
        {"duplicate after None", "(x: 1, w: None, w: Some(2.0))", "1:17-1:18: Unexpected duplicate field named `w` in `Pt`"},
        {"columns count characters", "(tag: \"\xc3\xa9\xc3\xa9\", y: 1.0)",
         "1:16-1:19: Unexpected missing field named `x` in `Pt`"},
        {"wrong record name", "Pos(x: 1.0)", "1:1-1:4: Expected struct `Pt` but found `Pos`"},
        {"wrong letter case", "pt(x: 1.0)", "1:1-1:3: Expected struct `Pt` but found `pt`"},
        {"number where a record stands", "5", "1:1-1:2: Expected opening `(` for struct `Pt`"},
        {"quoted key", "(\"x\": 1.0)", "1:1-1:2: Expected identifier"},
        {"key that needs the raw form", "(a.b: 1.0)",
         "1:2-1:5: Found invalid std identifier \"a.b\", try the raw identifier `r#a.b` instead"},
        {"missing comma", "(x: 1.0 y: 2.0)", "1:8-1:9: Expected comma"},
        {"missing colon", "(x 1.0)", "1:3-1:4: Expected colon"},
        {"empty entry", "(,)", "1:1-1:2: Expected identifier"},
        {"second record", "(x: 1.0) (x: 2.0)", "1:10: Non-whitespace trailing characters"},
        {"unclosed block comment", "(x: 1.0) /* /* */", "1:10-1:18: Unclosed block comment"},
        {"slash that starts no comment", "(x: 1.0) /x", "1:11-1:12: Unexpected char 'x'"},
        {"slash at the end", "(x: 1.0) /", "1:10-1:11: Unexpected end of input"},
        {"list not opened", "(x: 1, bytes: (1))", "1:14-1:15: Expected opening `[`"},
        {"list without comma", "(x: 1, bytes: [1 2])", "1:17-1:18: Expected comma"},
        {"byte out of range", "(x: 1, bytes: [1, 256])", "1:19-1:22: Integer is out of bounds"},
        {"bare optional", "(x: 1, w: 2.0)", "1:10-1:11: Expected option"},
        {"optional not closed", "(x: 1, w: Some(2.0 3.0))", "1:19-1:20: Expected closing `)`"},
        {"malformed skipped value", "(x: 1, other: [1, #])", "1:19-1:20: Unexpected char '#'"},
        {"skipped map without colon", "(x: 1, other: {1 2})", "1:17-1:18: Expected colon"},
        {"skipped map not closed", "(x: 1, other: {1: 2)", "1:19-1:20: Expected comma"},
        {"skipped character literal", "(x: 1, other: 'ab')", "1:15-1:17: Expected char"},
        {"skipped character literal with a bad escape", "(x: 1, other: '\\q')", "1:16-1:18: Expected char"},
        {"skipped byte string with a bad escape", "(x: 1, other: b\"\\q\")", "1:17-1:19: Expected byte string"},
        {"skipped raw byte string not closed", "(x: 1, other: br#\"a\")", "1:16-1:22: Expected byte string"},
        {"cut after the opening", "(", "1:1-1:2: Unexpected end of input"},
        {"cut after a comma", "(x: 1.0,", "1:8-1:9: Unexpected end of input"},
        {"cut after a value", "(x: 1.0", "1:5-1:8: Expected comma"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Compared whole, position included, so a change in where the reader stops fails here even
        // when the wording stays the same.
        EXPECT_EQ(error_of(parse_pt(row.text)), row.error);
    }
}

TEST(NotationReader, MessagesQuotingTheTextAreCut) {
    // 100001 bytes, which the message would repeat in full if it were not cut.
    const std::string name = "P" + std::string(100000, 'a');
    const std::string message = error_of(parse_pt(name + "(x: 1.0)"));
    // The position holds no space, so the first ": " is the one that ends it, even when the
    // message contains colons too.
    const std::string text = message.substr(message.find(": ") + 2);
    EXPECT_TRUE(text.starts_with("Expected struct `Pt` but found `Paaa")) << text;
    // The three bytes are the ellipsis U+2026 that marks a cut; the bound below includes them.
    EXPECT_TRUE(text.ends_with("aaa\xe2\x80\xa6")) << text;
    EXPECT_LE(text.size(), kMaxMessageBytes);
}

TEST(CutMessage, AtMostTheBoundInValidUtf8) {
    struct Row {
        const char* name;
        std::string in;
        std::string out;
    };
    // The bound is 8 bytes and the ellipsis takes 3, leaving 5 for text: nine letters become five
    // and the ellipsis. In the next row the fifth byte would split a two-byte letter, so the cut
    // moves back to 4. Each invalid byte is replaced by three bytes, so the last row grows from 4
    // bytes to exactly 8 and is not cut.
    const Row rows[] = {
        {"short text as is", "short", "short"},
        {"exactly the bound", std::string(8, 'a'), std::string(8, 'a')},
        {"one past the bound", std::string(9, 'a'), "aaaaa\xe2\x80\xa6"},
        {"never half a character", "aaaa\xc3\xa9\xc3\xa9" "b", "aaaa\xe2\x80\xa6"},
        {"invalid bytes replaced", "a\xff", "a\xef\xbf\xbd"},
        {"a cut sequence at the end replaced", "ab\xe2\x80", "ab\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cut_message(row.in, 8), row.out);
        // Valid output matters because the cut and the replacements both work on bytes and could
        // leave part of a character behind.
        EXPECT_TRUE(is_valid_utf8(cut_message(row.in, 8)));
    }
}

TEST(NotationReader, NestedRecordsEnumsAndTuples) {
    const auto ok = parse_outer(
        "Outer(pt: (x: 1), pts: [(x: 2), Pt(x: 3),], kind: Real(size: 1500), opt: Some((x: 4)), pair: (1, 2,))");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->pts.size(), 2u);
    // A number without a point is accepted where a float is expected, and this element also
    // carries its record name while its neighbour does not.
    EXPECT_EQ(ok->pts[1].x, 3.0f);
    EXPECT_EQ(ok->kind, 2);
    EXPECT_EQ(ok->size, 1500.0);
    ASSERT_TRUE(ok->opt.has_value());
    EXPECT_EQ(ok->opt->x, 4.0f);
    EXPECT_EQ(ok->first, 1u);
    EXPECT_EQ(ok->second, 2u);
    // The text has no count, so the default has to survive the read.
    EXPECT_EQ(ok->count, 7u);

    struct Row {
        const char* name;
        const char* text;
        const char* message;
    };
    // Errors name the innermost record being read, and of several missing keys the first in
    // declared order. In the row with None the word is taken as the record's name and found wrong.
    // For 8.5 the integer read stops at 8, so the complaint is about the missing comma and not
    // about the number.
    const Row rows[] = {
        {"missing key names the innermost record", "(pt: (), kind: A)", "Unexpected missing field named `x` in `Pt`"},
        {"first required key in declared order", "(count: 1)", "Unexpected missing field named `pt` in `Outer`"},
        {"duplicate inside a list element", "(pt: (x: 1), pts: [(x: 1, x: 2)], kind: A)",
         "Unexpected duplicate field named `x` in `Pt`"},
        {"unknown variant", "(pt: (x: 1), kind: a)",
         "Unexpected variant named `a` in enum `Kind`, expected one of `A`, `B`, or `Real` instead"},
        {"quoted variant", "(pt: (x: 1), kind: \"A\")", "Expected identifier"},
        {"struct variant without body", "(pt: (x: 1), kind: Real)", "Expected opening `(`"},
        {"struct variant names itself", "(pt: (x: 1), kind: Real())", "Unexpected missing field named `size` in `Real`"},
        {"tuple too short", "(pt: (x: 1), kind: A, pair: (1))", "Expected an array of length 2 but found one element instead"},
        {"empty tuple", "(pt: (x: 1), kind: A, pair: ())", "Expected an array of length 2 but found zero elements instead"},
        {"tuple too long", "(pt: (x: 1), kind: A, pair: (1, 2, 3))", "Expected closing `)`"},
        {"tuple with a name", "(pt: (x: 1), kind: A, pair: P(1, 2))", "Expected opening `(`"},
        {"tuple as a list", "(pt: (x: 1), kind: A, pair: [1, 2])", "Expected opening `(`"},
        {"side given None", "(pt: None, kind: A)", "Expected struct `Pt` but found `None`"},
        {"u32 given a float", "(pt: (x: 1), kind: A, count: 8.5)", "Expected comma"},
        {"bool expected", "(pt: (x: 1, w: Some(true)), kind: A)", "Expected float"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = parse_outer(row.text);
        // An assertion, because asking a good result for its error makes no sense; the first row
        // that wrongly reads ends the test.
        ASSERT_FALSE(result.ok());
        const std::string& text = result.error();
        EXPECT_EQ(text.substr(text.find(": ") + 2), row.message);
    }
}

TEST(NotationReader, HeaderExtensions) {
    struct Row {
        const char* name;
        const char* text;
        const char* message;  // nullptr: reads
    };
    // The attribute may be repeated and spaced out, and the extensions add up. Names are
    // case-sensitive. Errors inside the header stop the read before the record is looked at.
    const Row rows[] = {
        {"implicit some", "#![enable(implicit_some)] (x: 1, w: 2.0)", nullptr},
        {"several attributes add up", "#![enable(implicit_some,)]\n#![type = \"Pt\"]\n# ! [ enable ( unwrap_newtypes ) ] (x: 1, w: 2.0)", nullptr},
        {"explicit names", "#![enable(explicit_struct_names)] Pt(x: 1)", nullptr},
        {"explicit names refuse a bare record", "#![enable(explicit_struct_names)] (x: 1)",
         "Expected the explicit struct name `Pt`, but none was found"},
        {"unknown extension", "#![enable(Implicit_Some)] (x: 1)", "Unknown extension `Implicit_Some`"},
        {"empty name list", "#![enable()] (x: 1)", "Expected identifier"},
        {"names without comma", "#![enable(implicit_some unwrap_newtypes)] (x: 1)", "Expected comma"},
        {"not closed", "#![enable(implicit_some] (x: 1)", "Expected closing `)]` after the enable attribute"},
        {"other word", "#![disable(implicit_some)] (x: 1)", "Expected an `#![enable(...)]` attribute"},
        {"no bang", "#[enable(implicit_some)] (x: 1)", "Expected an `#![enable(...)]` attribute"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = parse_pt(row.text);
        // A row without a message must read, and continue keeps it from reaching the error checks
        // below.
        if (!row.message) {
            EXPECT_TRUE(result.ok()) << result.error();
            continue;
        }
        ASSERT_FALSE(result.ok());
        const std::string& text = result.error();
        EXPECT_EQ(text.substr(text.find(": ") + 2), row.message);
    }
    // Under unwrap_variant_newtypes the content of Some(...) is the record's entries.
    const auto bare = parse_outer("#![enable(unwrap_variant_newtypes)] (pt: (x: 1), kind: A, opt: Some(x: 5, y: 6))");
    ASSERT_TRUE(bare.ok()) << bare.error();
    // y was given without a record of its own around it, so it shows that the entries went into
    // the optional Pt.
    EXPECT_EQ(bare->opt->y, 6.0f);
    const auto named = parse_outer("#![enable(unwrap_variant_newtypes)] (pt: (x: 1), kind: A, opt: Some(Pt(x: 5)))");
    // With the brackets of Some standing for the record's own, Pt is taken as a key, and the
    // bracket after it stands where the colon should be.
    EXPECT_EQ(error_of(named).substr(error_of(named).find(": ") + 2), "Expected colon");
    const auto dup = parse_outer("#![enable(unwrap_variant_newtypes)] (pt: (x: 1), kind: A, opt: Some(x: 5, x: 6))");
    // The message names Outer, although x belongs to Pt: the unwrapped entries open no record of
    // their own, so the enclosing one is reported.
    EXPECT_EQ(error_of(dup).substr(error_of(dup).find(": ") + 2), "Unexpected duplicate field named `x` in `Outer`");
}

TEST(NotationReader, NestingBudgetStopsDeepInput) {
    // The lists stand under an unknown key, so it is the skipping of values that has to keep to
    // the limit. 200 levels are well past 128.
    const std::string deep = "(x: 1, other: " + std::string(200, '[') + std::string(200, ']') + ")";
    EXPECT_EQ(error_of(parse_pt(deep)).substr(error_of(parse_pt(deep)).find(": ") + 2),
              "Exceeded the nesting limit of 128");
    const std::string deep_some = "(x: 1, other: " + [] {
        // Built in place because a chain of Some( needs a repeated word, which the string
        // constructor for a single character cannot give.
        std::string s;
        for (int i = 0; i < 200; ++i) s += "Some(";
        return s + "1" + std::string(200, ')');
    }() + ")";
    EXPECT_FALSE(parse_pt(deep_some).ok());
    // Many values side by side cost nothing: the budget is spent by depth only.
    std::string wide = "(x: 1, bytes: [";
    // If the budget were not given back after each element, this list would use up 128 levels long
    // before its end.
    for (int i = 0; i < 100000; ++i) wide += "7,";
    wide += "])";
    const auto result = parse_pt(wide);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->bytes.size(), 100000u);
}

// A representative text: header, comments, every value form, skipped values.
constexpr std::string_view kRepresentative =
    "#![enable(implicit_some)]\r\n"
    "// a project-like text\r\n"
    "Outer(\r\n"
    "    pt: (x: 1.5, y: -2.0e3, tag: \"t\\u{e9}\\x41 \\\"q\\\"\", w: Some(NaN), bytes: [0x1f, b'a', 7_0,]),\r\n"
    "    /* nested /* comment */ */ pts: [\r\n"
    "        Pt(x: inf, tag: r#\"raw \"text\"\"#, w: None),\r\n"
    "        (x: .5, w: 2.5f32),\r\n"
    "    ],\r\n"
    "    kind: Real(size: 45.6156),\r\n"
    "    opt: (x: -0.0),\r\n"
    "    pair: (4294967295, 18446744073709551615),\r\n"
    "    extra: {\"k\": [Some((a: 'c')), None, Unit, Name(1, 2)], 3: b\"\\x00\"},\r\n"
    "    count: 9u32,\r\n"
    ")\r\n"
    "// done";

TEST(NotationReader, EveryPrefixOfATextFailsOrReads) {
    const auto whole = parse_outer(kRepresentative);
    // The full text has to read first; otherwise the loop below could pass with every prefix
    // failing for the same unrelated reason.
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->count, 9u);
    EXPECT_EQ(whole->pts[0].tag, "raw \"text\"");
    // The literal is split before the A because a hex escape takes every hex digit that follows,
    // and A is one.
    EXPECT_EQ(whole->pt.tag, "t\xc3\xa9" "A \"q\"");
    // 0x1f is 31, b'a' is 97 and 7_0 is 70: three spellings in one list of bytes.
    EXPECT_EQ(whole->pt.bytes, (std::vector<std::uint8_t>{31, 97, 70}));
    // Every cut short of the full length is tried, the empty text included, so a cut falls inside
    // each token and between each pair.
    for (std::size_t n = 0; n < kRepresentative.size(); ++n) {
        const auto result = parse_outer(kRepresentative.substr(0, n));
        // Only the text cut inside the closing comment still reads.
        if (result.ok()) {
            // The record is complete only when its last bracket is included, so a prefix of n
            // characters that reads must be longer than that bracket's index.
            EXPECT_GT(n, kRepresentative.rfind(')')) << n;
        } else {
            EXPECT_FALSE(result.error().empty()) << n;
        }
        // A second reader goes over the same cut without a schema, sending known keys through the
        // skipping code as well. Its outcome is ignored; what counts is that it comes to an end on
        // every cut.
        NotationReader skipper(kRepresentative.substr(0, n));
        // The header has to be read first, since the text opens with an attribute, which is not a
        // value that could be skipped.
        if (skipper.read_header() && skipper.skip_value()) (void)skipper.expect_end();
    }
}

}  // namespace
}  // namespace korvath
