#pragma once
// The project file's text notation: records in parentheses, lists in brackets, tuples,
// optional values (`None`, `Some(...)`), enum variants, quoted texts, truth values and
// numbers, with `//` and nesting `/* */` comments.
//
// NotationWriter writes the one fixed pretty style of the project file: CR LF line ends,
// four blanks per level, no record names, tuples on one line, one list element per line,
// a comma after every field and element, shortest round-trip floats.
// NotationReader reads the whole notation (more than the writer writes): optional record
// names, raw identifiers and texts, integer bases and suffixes, header attributes that
// switch extensions on, and values of unknown fields skipped whatever their form. Every
// failure is a ReadError with the line and column where it happened.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvath {

// How many values may nest inside one another, writing and reading alike.
inline constexpr std::uint32_t kNestingLimit = 128;

// Appends the UTF-8 bytes of the code point `cp` (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t cp);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The longest message, in bytes, that quotes outside text (a parser's error naming what it
// read): a 10 MiB string in a download must not become a 10 MB status-bar text.
inline constexpr std::size_t kMaxMessageBytes = 200;

// `text` as at most `max_bytes` (>= 3) bytes of valid UTF-8: each byte that starts no
// well-formed sequence becomes U+FFFD, and a text that does not fit is cut after its last
// whole character that leaves room for a closing "…". Short valid text comes back as is.
std::string cut_message(std::string_view text, std::size_t max_bytes = kMaxMessageBytes);

// ---------------------------------------------------------------------------------------
// Writing

// Appends the shortest decimal digits that read back to exactly `v` in its own width,
// positionally (never an exponent), with ".0" on whole values: 1.0, -0.0, 0.1, 0.0000001;
// "inf", "-inf", "NaN", and "-NaN" for a NaN with its sign bit set.
void append_float(std::string& out, float v);
void append_float(std::string& out, double v);

// The most bytes append_float writes for a float.
inline constexpr std::size_t kFloatTextBytes = 64;

// The same digits without the ".0" of whole values (20, -0, 1600, 0.33333334): the number
// form of the INI texts that the export writes.
void append_float_digits(std::string& out, float v);

// Appends `text` (UTF-8) between double quotes. NUL, tab, LF, CR, '"', '\'' and '\\' take
// two-character escapes; control, private-use, format, default-ignorable, grapheme-extend
// (but U+FF9E, U+FF9F), unassigned and non-space white-space characters are written
// \u{hex}; everything else is copied. Bytes that are not UTF-8 are written \u{fffd}.
void append_quoted(std::string& out, std::string_view text);

// Line end, indentation per level and separator of the pretty style. Each must consist of
// whitespace alone, or the writer fails before writing anything.
struct NotationStyle {
    std::string new_line = "\r\n";
    std::string indent = "    ";
    std::string separator = " ";
};

// Writes one top-level value. The first failure (a non-whitespace style, a name that
// cannot be written, nesting beyond the limit) is kept, every later call does nothing, and
// finish() returns that failure instead of the text. The `write` callbacks of the
// templates receive the writer and write exactly one value.
class NotationWriter {
public:
    explicit NotationWriter(NotationStyle style = {}, std::uint32_t nesting_limit = kNestingLimit);

    // A record block "(" fields ")"; the record name is never written.
    void open_record();
    void close_record();
    // A variant with fields: its name, then a record block closed by close_record().
    void open_record_variant(std::string_view name);
    // One field of the open record: separator, indentation, name, ": ", value.
    template <class Write>
    void field(std::string_view name, Write&& write);

    // A list block: one element per line, each followed by a comma; "[]" when empty.
    void open_list();
    template <class Write>
    void element(Write&& write);
    void close_list();
    // One list element per item, each exactly as element() writes that value, for long lists
    // of plain values (the layers' nodes) without calls per value: `put(char* at, item)`
    // writes one value's text, at most `max_bytes` bytes, and returns its end, using
    // put_uint, put_float and member_separator() for the writer's own forms. `nesting` is how
    // deep one value goes: 1 for a number, 2 for a tuple of numbers.
    template <class T, class Put>
    void plain_elements(std::span<const T> items, std::size_t max_bytes, std::uint32_t nesting, Put&& put);
    // The texts of uint() (at most 20 bytes) and f32() (at most kFloatTextBytes) at `at`;
    // they return their end.
    static char* put_uint(char* at, std::uint64_t v);
    static char* put_float(char* at, float v);
    // What member() writes between tuple members.
    std::string_view member_separator() const { return member_separator_; }

    // A tuple on one line: "(a, b, c)".
    void open_tuple();
    template <class Write>
    void member(Write&& write);
    void close_tuple();

    // Optional values: `None`, or `Some(` value `)`.
    void none();
    template <class Write>
    void some(Write&& write);

    // A variant without data, as its name (`r#` before the notation's own words).
    void variant(std::string_view name);

    void text(std::string_view utf8);
    void boolean(bool v);
    void uint(std::uint64_t v);
    void f32(float v) { append_float(out_, v); }
    void f64(double v) { append_float(out_, v); }

    bool ok() const { return !error_; }
    // Reserves room for `bytes` more characters of output.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    // From here on the text goes to `sink` as it is written, in pieces of about
    // `piece_bytes` (a little more, never less except the last), instead of being held
    // whole: a project of a hundred megabytes is saved through one small buffer that stays
    // warm, not through a fresh one as large as the file. A failing sink is the writer's
    // failure; nothing more is handed to it.
    void spill_to(std::function<Status(std::string_view)> sink, std::size_t piece_bytes);
    // The whole text, or the first failure. After spill_to, the text not yet handed to the
    // sink goes to it and the text returned is empty.
    Result<std::string> finish() &&;

private:
    bool enter() {
        if (budget_ == 0) {
            fail_nesting();
            return false;
        }
        --budget_;
        return true;
    }
    void leave() { ++budget_; }
    void fail_nesting();
    // Hands the text so far to the sink once there is a piece of it.
    void spill_if_due() {
        if (out_.size() >= spill_at_) spill();
    }
    void spill();
    void item_prologue();  // line break and indentation before a field or list element
    void open_block(char opener);
    void close_block(char closer);
    void write_name(std::string_view name);
    std::string_view line_start();  // the line break and the indentation of the open block

    std::string out_;
    std::function<Status(std::string_view)> sink_;
    std::size_t spill_at_ = SIZE_MAX;  // no sink: never
    NotationStyle style_;
    std::string member_separator_;
    std::string line_starts_;  // the line break and indentation for some depths
    std::uint32_t limit_;
    std::uint32_t budget_;
    std::uint32_t depth_ = 0;
    std::vector<char> first_;  // per open block or tuple: nothing written in it yet
    std::optional<Error> error_;
};

// ---------------------------------------------------------------------------------------
// Reading

struct TextPosition {
    std::uint64_t line = 1;    // 1 + line feeds before the position
    std::uint64_t column = 1;  // 1 + characters since the last line feed
    bool operator==(const TextPosition&) const = default;
};

struct ReadError {
    std::string message;
    TextPosition start;
    TextPosition end;

    // "{line}:{column}: {message}", or "{l}:{c}-{l}:{c}: {message}" for a longer stretch.
    std::string text() const;
};

// The extensions a file's header may switch on; all off at the start of a read.
struct Extensions {
    bool unwrap_newtypes = false;  // concerns single-value wrappers; the project has none
    bool implicit_some = false;    // an optional value may stand bare
    bool unwrap_variant_newtypes = false;  // Some(...) holds a record's entries directly
    bool explicit_struct_names = false;    // every record and tuple record names itself
};

// Reads one text. Each read_* function returns true on success with the reading position
// after the value; on failure it returns false, keeps the first error (take_error) and
// every later call fails at once. `text` must outlive the reader; bytes that are not
// UTF-8 count as one character each and never read past the end.
class NotationReader {
public:
    explicit NotationReader(std::string_view text, std::uint32_t nesting_limit = kNestingLimit);

    Extensions extensions;

    bool failed() const { return error_.has_value(); }
    ReadError error() const;

    // Whitespace, comments, and the `#![enable(...)]`, `#![type = "..."]`,
    // `#![schema = "..."]` attributes before the top value.
    bool read_header();
    // Whitespace and comments, then the end of the text ("Non-whitespace trailing
    // characters").
    bool expect_end();
    // Any mix of whitespace and comments.
    bool skip_ws() {
        // Most calls stand at a value or a delimiter already: only whitespace, comments and
        // characters past ASCII (which may be white space) need the full scan.
        if (cur_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[cur_]);
            if (c > ' ' && c < 0x80 && c != '/') return !failed();
        }
        return skip_space_and_comments();
    }

    bool read_bool(bool& out);
    bool read_u8(std::uint8_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_u64(std::uint64_t& out);
    bool read_f32(float& out);
    bool read_f64(double& out);
    bool read_string(std::string& out);

    // A record named `name` with fields `keys` (at most 64). For each given key,
    // on_field(index) reads its value after the colon. A key given twice, or a required
    // key (bit i of `required` for keys[i]) missing at the end, fails naming the key and
    // the innermost named record. Unknown keys have their values skipped.
    template <class OnField>
    bool read_record(std::string_view name, std::span<const std::string_view> keys,
                     std::uint64_t required, OnField&& on_field);
    // A list; on_element() reads one element.
    template <class OnElement>
    bool read_list(OnElement&& on_element);
    // A tuple of exactly n members; on_member(i) reads member i. `expected` describes it
    // for the too-short message ("an array of length 4").
    template <class OnMember>
    bool read_tuple(std::size_t n, std::string_view expected, OnMember&& on_member);
    // A tuple with an optional record name `name` in front ("Vec3(1, 2, 3)").
    template <class OnMember>
    bool read_tuple_record(std::string_view name, std::size_t n, std::string_view expected,
                           OnMember&& on_member);
    // `None`, `Some(` value `)`, or (implicit_some) a bare value; on_some() reads the
    // value and runs only when one is present.
    template <class OnSome>
    bool read_optional(OnSome&& on_some);
    // An enum value: a variant name out of `variants`, then on_variant(index), which for a
    // variant with fields reads its body with read_variant_body.
    template <class OnVariant>
    bool read_enum(std::string_view enum_name, std::span<const std::string_view> variants,
                   OnVariant&& on_variant);
    // The parenthesised fields of a variant named `name`, read like a record without a
    // record name of its own.
    template <class OnField>
    bool read_variant_body(std::string_view name, std::span<const std::string_view> keys,
                           std::uint64_t required, OnField&& on_field);
    // One value of any form, dropped.
    bool skip_value();

private:
    static constexpr std::size_t kNoKey = static_cast<std::size_t>(-1);
    enum class ErrorKind : std::uint8_t { Plain, MissingField, DuplicateField };
    struct PendingError {
        ErrorKind kind = ErrorKind::Plain;
        std::string message;  // the message, or the field of a missing/duplicate error
        std::string record;   // the record named by a missing/duplicate error
        std::size_t start = 0;
        std::size_t end = 0;
    };

    bool fail(std::string message);
    bool fail_eof();
    bool fail_field(ErrorKind kind, std::string_view field);
    void attach_record(std::string_view name);
    bool enter() {
        if (budget_ == 0) return fail_nesting();
        --budget_;
        return true;
    }
    void leave() { ++budget_; }
    bool fail_nesting();
    bool skip_space_and_comments();

    int peek() const { return cur_ < text_.size() ? static_cast<unsigned char>(text_[cur_]) : -1; }
    bool peek_is(std::string_view s) const { return text_.substr(cur_, s.size()) == s; }
    bool consume(char c) {
        if (peek() != static_cast<unsigned char>(c)) return false;
        prev_ = cur_;
        ++cur_;
        return true;
    }
    bool consume_word(std::string_view word);
    bool word_at(std::size_t pos, std::string_view word) const;
    std::size_t word_end(std::size_t pos) const;
    bool ident_char_at(std::size_t pos) const;  // an XID_Continue character starts at pos
    bool expect(char c, std::string_view message);

    bool read_ident(std::string_view& out);
    bool read_key(std::span<const std::string_view> keys, std::size_t& index);
    bool open_named(std::string_view name, std::string_view open_message);
    template <class OnField>
    bool read_entries(std::span<const std::string_view> keys, std::uint64_t required,
                      OnField& on_field);
    bool missing_required(std::span<const std::string_view> keys, std::uint64_t required,
                          std::uint64_t given);
    bool variant_error(std::string_view found, std::string_view enum_name,
                       std::span<const std::string_view> variants);
    bool read_uint(std::uint64_t& out, int bits);
    template <class F>
    bool read_float(F& out);
    bool read_quoted(std::string& out, bool bytes);
    bool read_raw(std::string& out, std::size_t hashes_at);
    bool read_escape(std::string& out, bool bytes);
    bool read_byte_literal(std::uint8_t& out);
    bool skip_number();
    bool skip_paren_body();
    bool skip_map();
    bool skip_char_literal();
    // Replaces the message of the plain error just kept by `message`; returns false.
    bool renamed_error(std::string_view message);

    std::string_view text_;
    std::size_t cur_ = 0;
    std::size_t prev_ = 0;
    std::uint32_t limit_;
    std::uint32_t budget_;
    bool bare_ = false;  // the next record or tuple is the bare content of Some(...)
    std::optional<PendingError> error_;
    std::string scratch_;
};

// ---------------------------------------------------------------------------------------
// Templates

template <class Write>
void NotationWriter::field(std::string_view name, Write&& write) {
    if (error_) return;
    item_prologue();
    write_name(name);
    out_ += ':';
    out_ += style_.separator;
    if (!enter()) return;
    write(*this);
    leave();
}

template <class Write>
void NotationWriter::element(Write&& write) {
    if (error_) return;
    item_prologue();
    if (!enter()) return;
    write(*this);
    leave();
}

template <class T, class Put>
void NotationWriter::plain_elements(std::span<const T> items, std::size_t max_bytes, std::uint32_t nesting,
                                    Put&& put) {
    if (error_ || items.empty()) return;
    assert(!first_.empty() && "elements outside a block");
    // Every value nests as deep as the first, which element() would refuse here.
    if (budget_ < nesting) {
        fail_nesting();
        return;
    }
    const std::string_view line = line_start();
    std::size_t i = 0;
    if (first_.back()) {
        first_.back() = 0;
        out_ += line;
        char buf[256];
        assert(max_bytes <= sizeof buf && "a plain value is short");
        out_.append(buf, put(buf, items[0]));
        i = 1;
    }
    // In runs, each into room made for its longest text and then cut to what was written.
    constexpr std::size_t kRun = 4096;
    const std::size_t most = 1 + line.size() + max_bytes;
    while (i < items.size()) {
        spill_if_due();
        if (error_) return;
        const std::size_t n = std::min(kRun, items.size() - i);
        const std::size_t at = out_.size();
        out_.resize(at + n * most);
        char* p = out_.data() + at;
        for (const std::size_t end = i + n; i < end; ++i) {
            *p++ = ',';
            std::memcpy(p, line.data(), line.size());
            p = put(p + line.size(), items[i]);
        }
        out_.resize(static_cast<std::size_t>(p - out_.data()));
    }
}

template <class Write>
void NotationWriter::member(Write&& write) {
    if (error_) return;
    if (!first_.back()) out_ += member_separator_;
    first_.back() = 0;
    if (!enter()) return;
    write(*this);
    leave();
}

template <class Write>
void NotationWriter::some(Write&& write) {
    if (error_) return;
    out_ += "Some(";
    if (!enter()) return;
    write(*this);
    leave();
    out_ += ')';
}

template <class OnField>
bool NotationReader::read_entries(std::span<const std::string_view> keys, std::uint64_t required,
                                  OnField& on_field) {
    if (!enter()) return false;
    std::uint64_t given = 0;
    bool need_comma = false;
    for (;;) {
        if (!skip_ws()) return false;
        if (peek() == ')') break;
        if (need_comma) return fail("Expected comma");
        std::size_t index = kNoKey;
        if (!enter() || !read_key(keys, index)) return false;
        leave();
        if (index != kNoKey && (given >> index & 1u)) {
            return fail_field(ErrorKind::DuplicateField, keys[index]);
        }
        if (!skip_ws() || !expect(':', "Expected colon") || !skip_ws() || !enter()) return false;
        if (index == kNoKey) {
            if (!skip_value()) return false;
        } else {
            given |= std::uint64_t{1} << index;
            if (!on_field(index) || failed()) return false;
        }
        leave();
        if (!skip_ws()) return false;
        need_comma = !consume(',');
    }
    leave();
    return missing_required(keys, required, given);
}

template <class OnField>
bool NotationReader::read_record(std::string_view name, std::span<const std::string_view> keys,
                                 std::uint64_t required, OnField&& on_field) {
    if (failed()) return false;
    const bool bare = bare_;
    bare_ = false;
    if (!bare && !open_named(name, "Expected opening `(` for struct")) return false;
    if (!read_entries(keys, required, on_field)) {
        if (!bare) attach_record(name);
        return false;
    }
    // Bare content ends at the `)` of the Some(...) around it, which is not ours.
    return bare || (skip_ws() && expect(')', "Expected closing `)`"));
}

template <class OnField>
bool NotationReader::read_variant_body(std::string_view name, std::span<const std::string_view> keys,
                                       std::uint64_t required, OnField&& on_field) {
    if (!skip_ws() || !expect('(', "Expected opening `(`")) return false;
    if (!read_entries(keys, required, on_field)) {
        attach_record(name);
        return false;
    }
    return skip_ws() && expect(')', "Expected closing `)`");
}

template <class OnElement>
bool NotationReader::read_list(OnElement&& on_element) {
    if (failed()) return false;
    bare_ = false;
    if (!expect('[', "Expected opening `[`") || !enter()) return false;
    bool need_comma = false;
    for (;;) {
        if (!skip_ws()) return false;
        if (peek() == ']') break;
        if (need_comma) return fail("Expected comma");
        if (!enter()) return false;
        if (!on_element() || failed()) return false;
        leave();
        if (!skip_ws()) return false;
        need_comma = !consume(',');
    }
    leave();
    return skip_ws() && expect(']', "Expected closing `]`");
}

template <class OnMember>
bool NotationReader::read_tuple(std::size_t n, std::string_view expected, OnMember&& on_member) {
    if (failed()) return false;
    const bool bare = bare_;
    bare_ = false;
    if (!bare && !expect('(', "Expected opening `(`")) return false;
    if (!enter()) return false;
    bool need_comma = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!skip_ws()) return false;
        if (peek() == ')') {
            const std::string found = i == 0   ? std::string("zero elements")
                                      : i == 1 ? std::string("one element")
                                               : fmt::format("{} elements", i);
            return fail(fmt::format("Expected {} but found {} instead", expected, found));
        }
        if (need_comma) return fail("Expected comma");
        if (!enter()) return false;
        if (!on_member(i) || failed()) return false;
        leave();
        if (!skip_ws()) return false;
        need_comma = !consume(',');
    }
    leave();
    return bare || (skip_ws() && expect(')', "Expected closing `)`"));
}

template <class OnMember>
bool NotationReader::read_tuple_record(std::string_view name, std::size_t n, std::string_view expected,
                                       OnMember&& on_member) {
    if (failed()) return false;
    if (bare_) return read_tuple(n, expected, on_member);
    if (!open_named(name, "Expected opening `(` for struct")) return false;
    // open_named consumed the "(": tell read_tuple to start at the members.
    bare_ = true;
    return read_tuple(n, expected, on_member) && skip_ws() && expect(')', "Expected closing `)`");
}

template <class OnSome>
bool NotationReader::read_optional(OnSome&& on_some) {
    if (failed()) return false;
    bare_ = false;
    if (consume_word("None")) return true;
    if (consume_word("Some")) {
        if (!skip_ws()) return false;
        if (consume('(')) {
            if (!skip_ws() || !enter()) return false;
            bare_ = extensions.unwrap_variant_newtypes;
            const bool ok = on_some() && !failed();
            bare_ = false;
            if (!ok) return false;
            leave();
            if (!skip_ws()) return false;
            if (consume(',') && !skip_ws()) return false;
            return expect(')', "Expected closing `)`");
        }
    }
    if (!extensions.implicit_some) return fail("Expected option");
    if (!enter()) return false;
    if (!on_some() || failed()) return false;
    leave();
    return true;
}

template <class OnVariant>
bool NotationReader::read_enum(std::string_view enum_name, std::span<const std::string_view> variants,
                               OnVariant&& on_variant) {
    if (failed()) return false;
    bare_ = false;
    if (!enter() || !enter()) return false;
    std::string_view found;
    if (!read_ident(found)) return false;
    leave();
    std::size_t index = 0;
    while (index < variants.size() && variants[index] != found) ++index;
    if (index == variants.size()) return variant_error(found, enum_name, variants);
    if (!on_variant(index) || failed()) return false;
    leave();
    return true;
}

}  // namespace korvath
