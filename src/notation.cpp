// Sections: UTF-8 and Unicode classes; writer; reader: errors and positions, whitespace
// and header, identifiers and records, scalars, texts, skipping values.
//
// Floats are written from the shortest round-trip digits of std::to_chars (Ryu) laid out
// positionally, and read with std::from_chars (correctly rounded in the target width).
#include "notation.hpp"

#include <cassert>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <locale.h>
#include <unicode/uchar.h>

namespace korvath {
namespace {

// ---------------------------------------------------------------------------------------
// UTF-8 and Unicode classes

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` (< s.size()); returns its length in bytes. A byte that
// does not start a well-formed UTF-8 sequence decodes as U+FFFD of length 1.
std::size_t decode_utf8(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // `min` is the smallest code point that needs `len` bytes; it serves below to turn away
    // characters spelled with more bytes than necessary. C0 and C1 could only start such spellings
    // and F5 upwards would pass U+10FFFF, so the ranges leave them out.
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        cp = kReplacement;
        return 1;
    }
    // A sequence cut off by the end of the text counts as one broken byte, so the caller advances
    // by one and each byte left over is judged on its own.
    if (pos + len > s.size()) {
        cp = kReplacement;
        return 1;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0u) != 0x80u) {
            cp = kReplacement;
            return 1;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 << 6 | 0x29 gives
        // U+00E9.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Overlong forms, values past the last code point and surrogates all fail here: E0 80 80
    // decodes to 0, below 0x800, and ED A0 80 decodes to the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = kReplacement;
        return 1;
    }
    return len;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool xid_start(char32_t c) {
    // ASCII is answered without asking ICU. The underscore is not a start character in this class,
    // so callers that allow it test for it separately.
    if (c < 0x80) return is_ascii_alpha(c);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START);
}

bool xid_continue(char32_t c) {
    if (c < 0x80) return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

// Wider than a standard identifier in two ways: it takes the three extra signs, and raw_identifier
// applies it to the first character as well, so a raw name may start with a digit or a minus.
bool raw_ident_char(char32_t c) { return xid_continue(c) || c == '.' || c == '+' || c == '-'; }

// The notation's whitespace: Pattern_White_Space (tab to CR, space, U+0085, U+200E,
// U+200F, U+2028, U+2029). The byte-order mark is not among them.
bool notation_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_PATTERN_WHITE_SPACE);
}

// Characters that a quoted text writes as \u{...} although they are valid.
bool needs_unicode_escape(char32_t c) {
    // Tested first because these two would otherwise be caught by the grapheme-extending property
    // at the end.
    if (c == 0xFF9E || c == 0xFF9F) return false;  // halfwidth sound marks stay readable
    const auto cp = static_cast<UChar32>(c);
    switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:  // noncharacters included
    case U_SURROGATE:
        return true;
    default:
        break;
    }
    return u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE) ||
           u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND);
}

void append_unicode_escape(std::string& out, char32_t c) {
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += '}';
}

bool std_identifier(std::string_view s) {
    if (s.empty()) return false;
    char32_t c;
    std::size_t i = decode_utf8(s, 0, c);
    // A broken byte arrives as U+FFFD, which belongs to neither identifier class, so malformed
    // UTF-8 is never accepted as a name.
    if (c != '_' && !xid_start(c)) return false;
    while (i < s.size()) {
        i += decode_utf8(s, i, c);
        if (!xid_continue(c)) return false;
    }
    return true;
}

bool raw_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        i += decode_utf8(s, i, c);
        if (!raw_ident_char(c)) return false;
    }
    return true;
}

// A name as messages show it: `name`, `r#name`, or "name"_[invalid identifier].
std::string show_name(std::string_view name) {
    // The standard form is tried first because every standard identifier also passes the raw test
    // and would otherwise be shown with an unneeded `r#`.
    if (std_identifier(name)) return fmt::format("`{}`", name);
    if (raw_identifier(name)) return fmt::format("`r#{}`", name);
    return fmt::format("\"{}\"_[invalid identifier]", name);
}

// One character as messages show it: between single quotes, escaped like a text.
std::string show_char(std::string_view s, std::size_t pos) {
    char32_t c;
    const std::size_t len = decode_utf8(s, pos, c);
    std::string quoted;
    append_quoted(quoted, s.substr(pos, len));
    return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// An empty text passes, so a writer style may leave its line end, indentation or separator empty.
bool all_whitespace(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t c;
        i += decode_utf8(s, i, c);
        if (!notation_space(c)) return false;
    }
    return true;
}

// Per byte: its hexadecimal digit value or -1, and whether it is ASCII whitespace.
struct ByteClasses {
    std::int8_t digit[256];
    bool space[256];
    constexpr ByteClasses() : digit(), space() {
        for (int c = 0; c < 256; ++c) {
            digit[c] = c >= '0' && c <= '9'   ? static_cast<std::int8_t>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<std::int8_t>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<std::int8_t>(c - 'A' + 10)
                                              : std::int8_t{-1};
            space[c] = c == ' ' || (c >= 0x09 && c <= 0x0D);
        }
    }
};
constexpr ByteClasses kBytes;

// Takes an int so that a negative value standing for the end of the text gives -1 instead of
// indexing outside the table.
int hex_value(int c) { return c < 0 || c > 255 ? -1 : kBytes.digit[c]; }

// The shortest round-trip digits of v laid out without an exponent, written at `at` (room
// for kFloatTextBytes of a float, kDoubleTextBytes of a double); returns their end. `whole`
// tells whether the value is whole (the digits then have no point), so append_float can add
// its ".0".
template <class F>
char* put_float_digits(char* at, F v, bool& whole) {
    whole = false;
    const auto put = [&at](std::string_view s) {
        std::memcpy(at, s.data(), s.size());
        at += s.size();
    };
    if (std::isnan(v)) {
        // The sign of a NaN is kept as "-NaN", which read_float turns back into a NaN with its
        // sign bit set. NaN and the infinities leave `whole` false, so no ".0" is added to them.
        if (std::signbit(v)) *at++ = '-';
        put("NaN");
        return at;
    }
    if (std::isinf(v)) {
        put(v < 0 ? "-inf" : "inf");
        return at;
    }
    // Zero is handled apart so that negative zero keeps its sign: it becomes "-0", or "-0.0"
    // through put_float_text.
    if (v == 0) {
        put(std::signbit(v) ? "-0" : "0");
        whole = true;
        return at;
    }
    // Shortest round-trip digits as d.ddde±x, then laid out without the exponent.
    char buf[48];
    // Scientific form gives one digit, an optional fraction and a signed exponent, so the digits
    // and their scale can be picked apart without handling several layouts.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        *at++ = '-';
        ++p;
    }
    // The point is dropped while the digits are collected, and the first digit then has the weight
    // 10^exp. Shortest round-trip output of a double has at most 17 digits, so 24 places suffice.
    char digits[24];
    int n = 0;
    digits[n++] = *p++;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p) digits[n++] = *p;
    }
    ++p;  // 'e'
    const bool neg_exp = *p == '-';
    int exp = 0;
    for (++p; p < r.ptr; ++p) exp = exp * 10 + (*p - '0');
    if (neg_exp) exp = -exp;
    const auto zeros = [&at](int count) {
        std::memset(at, '0', static_cast<std::size_t>(count));
        at += count;
    };
    if (exp >= 0) {
        const int int_digits = exp + 1;
        // All digits lie before the point: 1500 arrives as 1.5e+03, so n is 2 and int_digits is 4,
        // and "15" is followed by two zeros.
        if (n <= int_digits) {
            put({digits, static_cast<std::size_t>(n)});
            zeros(int_digits - n);
            whole = true;
            return at;
        }
        // The point falls inside the digits: 1234.5 arrives as 1.2345e+03, so four digits go
        // before the point and the remaining "5" after it.
        put({digits, static_cast<std::size_t>(int_digits)});
        *at++ = '.';
        put({digits + int_digits, static_cast<std::size_t>(n - int_digits)});
    } else {
        // A negative exponent puts exp + 1 zeros, counted without the sign, after the point:
        // 0.00125 arrives as 1.25e-03 and is written as "0.", two zeros and "125".
        put("0.");
        zeros(-exp - 1);
        put({digits, static_cast<std::size_t>(n)});
    }
    return at;
}

template <class F>
char* put_float_text(char* at, F v) {
    bool whole = false;
    at = put_float_digits(at, v, whole);
    // The ".0" marks a whole value as a float in the text: 3 is written "3.0". append_float_digits
    // goes without this step and writes "3".
    if (whole) {
        *at++ = '.';
        *at++ = '0';
    }
    return at;
}

// The largest float is 39 digits before the point; the smallest subnormal of a double has
// 323 zeros after it.
constexpr std::size_t kDoubleTextBytes = 352;
static_assert(kFloatTextBytes >= 2 + 45 + 9 + 1, "sign, \"0.\", 44 zeros and 9 digits of a float");

template <class F>
void append_float_digits_impl(std::string& out, F v) {
    // put_float_digits checks no bounds, so the buffer has to hold the longest text of the type F.
    char buf[std::is_same_v<F, float> ? kFloatTextBytes : kDoubleTextBytes];
    bool whole = false;
    out.append(buf, put_float_digits(buf, v, whole));
}

template <class F>
void append_float_impl(std::string& out, F v) {
    char buf[std::is_same_v<F, float> ? kFloatTextBytes : kDoubleTextBytes];
    out.append(buf, put_float_text(buf, v));
}

// The notation's own words: a name equal to one is written with `r#` in front.
constexpr std::string_view kReservedWords[] = {"true", "false", "Some", "None", "inf",
                                               "NaN", "inff32", "inff64", "NaNf32", "NaNf64"};

// The order matters: read_header uses a name's position here as the index into its own array of
// flag pointers, so both lists have to change together.
constexpr std::string_view kExtensionNames[] = {"unwrap_newtypes", "implicit_some",
                                                "unwrap_variant_newtypes", "explicit_struct_names"};

// Correctly rounded parse of a validated decimal; out-of-range results become 0 or inf.
template <class F>
F parse_decimal(std::string_view s, std::string& scratch) {
    // The text has to have passed the caller's form check, because every error from from_chars is
    // treated as a range error below. from_chars also accepts no leading '+', which read_float
    // strips beforehand.
    F v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc{}) return v;
    // Beyond the range of F: strtod rounds to infinity or zero as IEEE does.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod needs a terminated string, which a view does not give, hence the copy. The fixed "C"
    // locale keeps '.' as the decimal point whatever locale the process has set.
    scratch.assign(s);
    if constexpr (std::is_same_v<F, float>) {
        return strtof_l(scratch.c_str(), nullptr, c_locale);
    } else {
        return strtod_l(scratch.c_str(), nullptr, c_locale);
    }
}

// Optional sign, digits with an optional point and fraction (not both empty), optional
// exponent with optional sign and at least one digit; nothing else.
bool decimal_form(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "-" fail.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_ascii_digit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
        // An exponent mark has to be followed by digits, so "1e" and "1e+" are refused.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

bool float_run_char(char c) {
    // Deliberately loose: it finds only where a number's text ends, so "1-2" is one run.
    // decimal_form then judges the whole run, and the error covers all of it rather than leaving a
    // tail behind.
    return is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
           c == 'e' || c == 'E' || c == '_';
}

std::string uint_description(int bits) {
    return fmt::format("an {}-bit unsigned integer", bits);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
    // No check is made here: cp has to be a code point that UTF-8 can encode, which read_escape
    // makes sure of before calling. U+00E9 becomes C3 A9, the lead byte taking the top bits and
    // the next one the low six.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time: the bulk of a project file.
        if (i + 8 <= n) {
            // memcpy reads the eight bytes without needing them aligned. The mask picks out the
            // top bit of each, so zero means that all eight are ASCII, in either byte order.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 1) return false;  // a byte >= 0x80 alone is never a character
        i += len;
    }
    return true;
}

std::string cut_message(std::string_view text, std::size_t max_bytes) {
    assert(max_bytes >= 3 && "room for the closing ellipsis");
    // A text that is short enough and valid is returned unchanged; one with broken bytes has to go
    // through the loop even when it is short.
    if (text.size() <= max_bytes && is_valid_utf8(text)) return std::string(text);
    constexpr std::string_view ellipsis = "\xe2\x80\xa6";
    std::string out;
    std::size_t keep = 0;  // the longest prefix of `out` that leaves room for the ellipsis
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = decode_utf8(text, i, cp);
        // Length 1 alone does not show a broken byte, since ASCII has it too; the high bit tells
        // them apart. Each such byte grows to the three bytes of U+FFFD, so the result can pass
        // the limit though the input did not.
        if (len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
            append_utf8(out, kReplacement);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
        if (out.size() > max_bytes) {
            // With a limit of 10 and plain ASCII, `keep` stops at 7, because 7 + 3 still fits. The
            // eleventh character passes the limit, so the text is cut back to 7 bytes and the
            // ellipsis brings it to exactly 10.
            out.resize(keep);
            out += ellipsis;
            return out;
        }
        // Updated only after a whole character has been added, so the cut never falls inside a
        // UTF-8 sequence.
        if (out.size() + ellipsis.size() <= max_bytes) keep = out.size();
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Writer

void append_float(std::string& out, float v) { append_float_impl(out, v); }
void append_float(std::string& out, double v) { append_float_impl(out, v); }
void append_float_digits(std::string& out, float v) { append_float_digits_impl(out, v); }

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the run of characters that need no attention in one go.
        std::size_t j = i;
        while (j < text.size()) {
            const auto c = static_cast<unsigned char>(text[j]);
            // The single quote is escaped as well, which lets show_char reuse this function for
            // text between single quotes. Bytes from 0x7F on leave the fast run because they need
            // decoding before it is known whether they are escaped.
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '\\') break;
            ++j;
        }
        out.append(text.data() + i, j - i);
        i = j;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        // Each `continue` here goes on with the outer loop, so the decoding below is reached only
        // by characters without a short escape.
        case '\0': out += "\\0"; ++i; continue;
        case '\t': out += "\\t"; ++i; continue;
        case '\n': out += "\\n"; ++i; continue;
        case '\r': out += "\\r"; ++i; continue;
        case '"': out += "\\\""; ++i; continue;
        case '\'': out += "\\'"; ++i; continue;
        case '\\': out += "\\\\"; ++i; continue;
        default: break;
        }
        char32_t cp;
        const std::size_t len = decode_utf8(text, i, cp);
        // A broken byte decodes as U+FFFD of length 1: written escaped, the text stays UTF-8.
        if (needs_unicode_escape(cp) || (cp == kReplacement && len == 1)) {
            append_unicode_escape(out, cp);
        } else {
            out.append(text.data() + i, len);
        }
        i += len;
    }
    out += '"';
}

NotationWriter::NotationWriter(NotationStyle style, std::uint32_t nesting_limit)
    : style_(std::move(style)), member_separator_("," + style_.separator), limit_(nesting_limit),
      budget_(nesting_limit) {
    // Other characters in these three strings would become part of the written data. The error is
    // stored rather than returned, as a constructor has no result; later calls see it and write
    // nothing, and finish() hands it out.
    if (!all_whitespace(style_.new_line) || !all_whitespace(style_.indent) ||
        !all_whitespace(style_.separator)) {
        error_ = fail("Invalid pretty style: line end, indentation and separator must be whitespace");
    }
}

void NotationWriter::fail_nesting() { error_ = fail("Exceeded the nesting limit of {}", limit_); }

std::string_view NotationWriter::line_start() {
    // The line end and the indentation of the deepest line so far are kept as one string, and a
    // shallower line is a prefix of it. With a one-byte line end, four blanks of indentation and
    // depth 2, the view is 1 + 2 * 4 = 9 bytes long.
    const std::size_t bytes = style_.new_line.size() + depth_ * style_.indent.size();
    if (line_starts_.size() < bytes) {
        line_starts_ = style_.new_line;
        // Eight levels more than needed are built, so going a little deeper does not rebuild the
        // string. A rebuild invalidates views returned earlier, so a caller has to use the view at
        // once.
        for (std::uint32_t i = 0; i < depth_ + 8; ++i) line_starts_ += style_.indent;
    }
    return std::string_view(line_starts_).substr(0, bytes);
}

// The largest 64-bit value has 20 digits, so the caller has to provide 20 bytes at `at`.
char* NotationWriter::put_uint(char* at, std::uint64_t v) { return std::to_chars(at, at + 20, v).ptr; }

char* NotationWriter::put_float(char* at, float v) { return put_float_text(at, v); }

void NotationWriter::open_block(char opener) {
    if (error_) return;
    out_ += opener;
    ++depth_;
    // first_ has one mark per open block: 1 until its first item is written. item_prologue reads
    // it to decide on a comma, close_block to decide whether the closer gets a line of its own.
    first_.push_back(1);
}

void NotationWriter::close_block(char closer) {
    if (error_) return;
    assert(!first_.empty() && depth_ > 0 && "close without open");
    const bool empty = first_.back() != 0;
    first_.pop_back();
    // The depth drops before line_start() is asked for, so the closer stands at the indentation of
    // the block's owner and not at that of its items. A block without items closes right behind
    // its opener, as in "()".
    --depth_;
    if (!empty) {
        out_ += ',';
        out_ += line_start();
    }
    out_ += closer;
}

void NotationWriter::spill_to(std::function<Status(std::string_view)> sink, std::size_t piece_bytes) {
    sink_ = std::move(sink);
    // A piece size of 0 is raised to 1.
    spill_at_ = std::max<std::size_t>(piece_bytes, 1);
    // A run of plain elements goes past a piece by at most one run.
    out_.reserve(spill_at_ + (std::size_t{1} << 16));
    // Text written before the sink was set is already in the buffer, so it is considered for
    // handing over here.
    spill_if_due();
}

void NotationWriter::spill() {
    if (error_ || out_.empty()) return;
    // The buffer is emptied whether or not the sink succeeded. A failure becomes the writer's
    // error, which stops further output, so the sink gets no later piece after a gap.
    Status handed = sink_(out_);
    out_.clear();
    if (!handed) error_ = std::move(handed).take_error();
}

void NotationWriter::item_prologue() {
    assert(!first_.empty() && "field or element outside a block");
    // Handing over here is harmless to the commas, because whether one is due is kept in first_
    // and not read from the end of the buffer.
    spill_if_due();
    // The comma belongs to the item before and is written only once another one follows; the last
    // item gets its comma from close_block.
    if (!first_.back()) out_ += ',';
    first_.back() = 0;
    out_ += line_start();
}

void NotationWriter::write_name(std::string_view name) {
    if (error_) return;
    bool reserved = false;
    // A field called None is written as `r#None`; bare, it would read as the notation's own word.
    // Each reserved word also passes raw_identifier, so it takes the branch with the prefix.
    for (std::string_view w : kReservedWords) reserved = reserved || name == w;
    if (!reserved && std_identifier(name)) {
        out_ += name;
    } else if (raw_identifier(name)) {
        out_ += "r#";
        out_ += name;
    } else {
        error_ = fail("Cannot write {} as a name", show_name(name));
    }
}

void NotationWriter::open_record() { open_block('('); }
void NotationWriter::close_record() { close_block(')'); }

void NotationWriter::open_record_variant(std::string_view name) {
    write_name(name);
    // If the name could not be written, the error is set by now and open_block adds nothing, so no
    // lone parenthesis follows.
    open_block('(');
}

void NotationWriter::open_list() { open_block('['); }
void NotationWriter::close_list() { close_block(']'); }

void NotationWriter::open_tuple() {
    if (error_) return;
    out_ += '(';
    // A tuple gets its mark in first_ but leaves depth_ as it is, so a block opened inside it is
    // indented as if it stood in the surrounding block. close_tuple mirrors this: it only pops the
    // mark and adds neither a comma nor a line break.
    first_.push_back(1);
}

void NotationWriter::close_tuple() {
    if (error_) return;
    first_.pop_back();
    out_ += ')';
}

void NotationWriter::none() {
    if (!error_) out_ += "None";
}

void NotationWriter::variant(std::string_view name) { write_name(name); }

void NotationWriter::text(std::string_view utf8) {
    if (!error_) append_quoted(out_, utf8);
}

void NotationWriter::boolean(bool v) {
    if (!error_) out_ += v ? "true" : "false";
}

void NotationWriter::uint(std::uint64_t v) {
    if (error_) return;
    char buf[20];
    out_.append(buf, put_uint(buf, v));
}

Result<std::string> NotationWriter::finish() && {
    // This has to come before the assertion: after an error the calls that open and close blocks
    // return early, so the marks may be unbalanced without any mistake by the caller.
    if (error_) return std::move(*error_);
    assert(depth_ == 0 && first_.empty() && "finish with a block still open");
    if (sink_) {
        // With a sink the remainder goes there too, so on success the returned string is empty.
        // Without one it is the whole text.
        spill();
        if (error_) return std::move(*error_);
    }
    return std::move(out_);
}

// ---------------------------------------------------------------------------------------
// Reader: errors and positions

NotationReader::NotationReader(std::string_view text, std::uint32_t nesting_limit)
    : text_(text), limit_(nesting_limit), budget_(nesting_limit) {}

ReadError NotationReader::error() const {
    assert(error_ && "error() without a failure");
    const PendingError& e = *error_;
    // The reader keeps only byte offsets and raw names when it fails. Messages, lines and columns
    // are worked out here, so successful reads never pay for counting lines.
    ReadError out;
    switch (e.kind) {
    case ErrorKind::Plain:
        out.message = cut_message(e.message);
        break;
    case ErrorKind::MissingField:
    case ErrorKind::DuplicateField: {
        const char* what = e.kind == ErrorKind::MissingField ? "missing" : "duplicate";
        out.message = fmt::format("Unexpected {} field named {}", what, show_name(e.message));
        // The record is named only if attach_record supplied one; a field error that passed no
        // record keeps the shorter message.
        if (!e.record.empty()) out.message += fmt::format(" in {}", show_name(e.record));
        out.message = cut_message(out.message);
        break;
    }
    }
    const auto position = [&](std::size_t offset) {
        offset = std::min(offset, text_.size());
        TextPosition p;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (text_[i] == '\n') {
                ++p.line;
                line_start = i + 1;
            }
        }
        for (std::size_t i = line_start; i < offset; ++i) {
            // Continuation bytes are left out, so a column counts characters: "é" takes two bytes
            // but moves the column by one.
            if ((static_cast<unsigned char>(text_[i]) & 0xC0u) != 0x80u) ++p.column;
        }
        return p;
    };
    out.start = position(e.start);
    // The end is raised to at least the start, so the range never runs backwards.
    out.end = position(std::max(e.start, e.end));
    return out;
}

std::string ReadError::text() const {
    if (start == end) return fmt::format("{}:{}: {}", start.line, start.column, message);
    return fmt::format("{}:{}-{}:{}: {}", start.line, start.column, end.line, end.column, message);
}

bool NotationReader::fail(std::string message) {
    // The first failure wins; later ones, raised while callers unwind, do not replace it. The
    // reported range runs from prev_ to cur_, so code that wants a certain span has to set both
    // before calling. The constant false lets callers write `return fail(...)`.
    if (!error_) error_ = PendingError{ErrorKind::Plain, std::move(message), {}, prev_, cur_};
    return false;
}

bool NotationReader::fail_eof() { return fail("Unexpected end of input"); }

bool NotationReader::fail_field(ErrorKind kind, std::string_view field) {
    // Here the message holds only the field's name; error() builds the sentence once the record is
    // known.
    if (!error_) error_ = PendingError{kind, std::string(field), {}, prev_, cur_};
    return false;
}

void NotationReader::attach_record(std::string_view name) {
    // The innermost record gets to call this first, and the test for an empty name keeps the outer
    // ones from overwriting it. Plain errors have no place for a record and pass unchanged.
    if (error_ && error_->kind != ErrorKind::Plain && error_->record.empty()) {
        error_->record = std::string(name);
    }
}

bool NotationReader::fail_nesting() { return fail(fmt::format("Exceeded the nesting limit of {}", limit_)); }

bool NotationReader::expect(char c, std::string_view message) {
    return consume(c) || fail(std::string(message));
}

bool NotationReader::ident_char_at(std::size_t pos) const {
    if (pos >= text_.size()) return false;
    char32_t c;
    decode_utf8(text_, pos, c);
    return xid_continue(c);
}

bool NotationReader::word_at(std::size_t pos, std::string_view word) const {
    // The word has to end there: "true" matches in "true," but not in "trueish". `pos` may equal
    // the length of the text but not exceed it, since substr throws beyond the end.
    return text_.substr(pos, word.size()) == word && !ident_char_at(pos + word.size());
}

bool NotationReader::consume_word(std::string_view word) {
    if (!word_at(cur_, word)) return false;
    // prev_ marks the start of the token just taken, so an error raised right after it covers that
    // token.
    prev_ = cur_;
    cur_ += word.size();
    return true;
}

// ---------------------------------------------------------------------------------------
// Reader: whitespace, comments, header, end

bool NotationReader::skip_space_and_comments() {
    if (failed()) return false;
    const std::size_t n = text_.size();
    // Each round takes a run of blanks and then at most one comment. It ends with success at the
    // first character that starts neither, or at the end of the text.
    for (;;) {
        const std::size_t start = cur_;
        std::size_t i = cur_;
        while (i < n) {
            // Eight blanks at a time: the indentation of every line.
            const auto c = static_cast<unsigned char>(text_[i]);
            std::uint64_t word;
            // All eight bytes compared are equal, so the test does not depend on byte order.
            if (c == ' ' && i + 8 <= n && (std::memcpy(&word, text_.data() + i, 8), word == 0x2020202020202020u)) {
                i += 8;
            } else if (kBytes.space[c]) {
                ++i;
            } else if (c >= 0x80) {
                char32_t cp;
                const std::size_t len = decode_utf8(text_, i, cp);
                if (!notation_space(cp)) break;
                i += len;
            } else {
                break;
            }
        }
        cur_ = i;
        // prev_ moves only if something was skipped, so with no blanks an error still points back
        // at the token before.
        if (cur_ != start) prev_ = start;
        if (cur_ >= n || text_[cur_] != '/') return true;
        prev_ = cur_;
        if (cur_ + 1 >= n) {
            cur_ = n;
            return fail_eof();
        }
        const char next = text_[cur_ + 1];
        if (next == '/') {
            const std::size_t lf = text_.find('\n', cur_ + 2);
            // The search stops at the line feed without taking it; the next round skips it as a
            // blank. A comment on the last line may end with the text.
            cur_ = lf == std::string_view::npos ? n : lf;
        } else if (next == '*') {
            cur_ += 2;
            std::size_t depth = 1;
            while (depth > 0) {
                const std::size_t at = text_.find_first_of("/*", cur_);
                // A mark needs two characters, so a single '/' or '*' as the very last byte can no
                // longer close anything.
                if (at == std::string_view::npos || at + 1 >= n) {
                    cur_ = n;
                    return fail("Unclosed block comment");
                }
                if (text_[at] == '/' && text_[at + 1] == '*') {
                    ++depth;
                    cur_ = at + 2;
                } else if (text_[at] == '*' && text_[at + 1] == '/') {
                    --depth;
                    cur_ = at + 2;
                } else {
                    cur_ = at + 1;
                }
            }
        } else {
            // Steps over the slash so that the reported range holds just the character behind it,
            // which is the one the message shows.
            ++cur_;
            prev_ = cur_;
            char32_t cp;
            cur_ += decode_utf8(text_, cur_, cp);
            return fail(fmt::format("Unexpected char {}", show_char(text_, prev_)));
        }
    }
}

bool NotationReader::read_header() {
    if (!skip_ws()) return false;
    const auto attribute_error = [&] { return fail("Expected an `#![enable(...)]` attribute"); };
    const auto closing_error = [&] { return fail("Expected closing `)]` after the enable attribute"); };
    // Several attributes may follow one another, with blanks and comments between any of their
    // parts. The names found set flags in `extensions`, which the value readers consult later, so
    // the header has to be read first.
    while (peek() == '#') {
        consume('#');
        if (!skip_ws()) return false;
        if (!consume('!')) return attribute_error();
        if (!skip_ws()) return false;
        if (!consume('[')) return attribute_error();
        if (!skip_ws()) return false;
        if (consume_word("enable")) {
            if (!skip_ws()) return false;
            if (!consume('(')) return attribute_error();
            for (;;) {
                if (!skip_ws()) return false;
                std::string_view name;
                if (!read_ident(name)) return false;
                std::size_t which = 0;
                while (which < 4 && kExtensionNames[which] != name) ++which;
                // 4 is the number of names in the table; reaching it means that none matched.
                if (which == 4) return fail(fmt::format("Unknown extension {}", show_name(name)));
                bool* flags[] = {&extensions.unwrap_newtypes, &extensions.implicit_some,
                                 &extensions.unwrap_variant_newtypes, &extensions.explicit_struct_names};
                *flags[which] = true;
                if (!skip_ws()) return false;
                if (consume(',')) {
                    if (!skip_ws()) return false;
                    // A comma directly before the parenthesis is allowed, as in
                    // `#![enable(implicit_some,)]`.
                    if (peek() == ')') break;
                    continue;
                }
                // Another name without a comma gets a message of its own; anything else falls
                // through to the check for the closing marks.
                if (ident_char_at(cur_)) return fail("Expected comma");
                break;
            }
            if (!consume(')')) return closing_error();
            if (!skip_ws()) return false;
            if (!consume(']')) return closing_error();
        } else if (consume_word("type") || consume_word("schema")) {
            if (!skip_ws()) return false;
            if (!consume('=')) return attribute_error();
            // The string has to be well formed, but its content is dropped: scratch_ is merely a
            // place to put it.
            if (!skip_ws() || !read_string(scratch_) || !skip_ws()) return false;
            if (!consume(']')) return closing_error();
        } else {
            return attribute_error();
        }
        if (!skip_ws()) return false;
    }
    return true;
}

bool NotationReader::expect_end() {
    if (!skip_ws()) return false;
    if (cur_ >= text_.size()) return true;
    // Start and end become the same point, so ReadError::text() prints one position and not a
    // range.
    prev_ = cur_;
    return fail("Non-whitespace trailing characters");
}

// ---------------------------------------------------------------------------------------
// Reader: identifiers, records, enums

bool NotationReader::read_ident(std::string_view& out) {
    if (failed()) return false;
    const std::size_t n = text_.size();
    if (cur_ >= n) return fail_eof();
    // These openers of byte and raw texts begin with letters that could also begin a name, so they
    // are turned away before any name is read. `r#name` is not in the list and is handled next.
    for (std::string_view text_start : {"b\"", "b'", "br\"", "br#", "r\"", "r#\"", "r##"}) {
        if (peek_is(text_start)) return fail("Expected identifier");
    }
    const auto raw_end = [&](std::size_t pos) {
        while (pos < n) {
            char32_t c;
            const std::size_t len = decode_utf8(text_, pos, c);
            if (!raw_ident_char(c)) break;
            pos += len;
        }
        return pos;
    };
    if (peek_is("r#")) {
        const std::size_t end = raw_end(cur_ + 2);
        if (end == cur_ + 2) return fail("Expected identifier");
        prev_ = cur_;
        // The prefix is left out of the result, so `r#None` and a field called None compare equal.
        // The view points into the reader's text and lives only as long as that does.
        out = text_.substr(cur_ + 2, end - cur_ - 2);
        cur_ = end;
        return true;
    }
    char32_t c;
    std::size_t std_end = cur_;
    std::size_t len = decode_utf8(text_, cur_, c);
    if (c == '_' || xid_start(c)) {
        std_end += len;
        while (std_end < n) {
            len = decode_utf8(text_, std_end, c);
            if (!xid_continue(c)) break;
            std_end += len;
        }
    }
    const std::size_t end = raw_end(cur_);
    // The raw reading went further than the standard one, so the name has characters that need the
    // prefix: `foo-bar` stops after "foo" as a standard name and after "bar" as a raw one. A
    // leading digit ends here too, since then std_end has not moved at all.
    if (end > std_end) {
        prev_ = cur_;
        cur_ = end;
        const std::string_view run = text_.substr(prev_, end - prev_);
        return fail(fmt::format("Found invalid std identifier \"{}\", try the raw identifier `r#{}` instead",
                                run, run));
    }
    // Neither reading took a character, so this is no name of any kind. It has to follow the check
    // above, which would otherwise lose its more helpful message for names like `2x`.
    if (std_end == cur_) return fail("Expected identifier");
    prev_ = cur_;
    out = text_.substr(cur_, std_end - cur_);
    cur_ = std_end;
    return true;
}

bool NotationReader::read_key(std::span<const std::string_view> keys, std::size_t& index) {
    std::string_view name;
    if (!read_ident(name)) return false;
    // An unknown name is not an error here: the call succeeds with kNoKey and the caller decides
    // what to do with the field.
    index = kNoKey;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == name) {
            index = i;
            break;
        }
    }
    return true;
}

bool NotationReader::open_named(std::string_view name, std::string_view open_message) {
    if (ident_char_at(cur_)) {
        std::string_view found;
        if (!read_ident(found)) {
            error_.reset();  // no name could be read: report the missing "(" instead
            return fail(fmt::format("{} {}", open_message, show_name(name)));
        }
        if (found != name) {
            return fail(fmt::format("Expected struct {} but found {}", show_name(name), show_name(found)));
        }
    } else if (extensions.explicit_struct_names) {
        return fail(fmt::format("Expected the explicit struct name {}, but none was found", show_name(name)));
    }
    if (!skip_ws()) return false;
    if (!consume('(')) return fail(fmt::format("{} {}", open_message, show_name(name)));
    return true;
}

bool NotationReader::missing_required(std::span<const std::string_view> keys, std::uint64_t required,
                                      std::uint64_t given) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Bit i of both masks stands for keys[i], so they cover at most 64 fields. With required
        // 0b101 and given 0b001 the loop reports keys[2]; if several are missing, the first in
        // table order is named.
        if ((required >> i & 1u) && !(given >> i & 1u)) {
            return fail_field(ErrorKind::MissingField, keys[i]);
        }
    }
    return true;
}

bool NotationReader::variant_error(std::string_view found, std::string_view enum_name,
                                   std::span<const std::string_view> variants) {
    std::string expected;
    if (variants.size() == 1) {
        expected = fmt::format("expected {} instead", show_name(variants[0]));
    } else if (variants.size() == 2) {
        expected = fmt::format("expected either {} or {} instead", show_name(variants[0]),
                               show_name(variants[1]));
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) {
            // Three variants read "expected one of `A`, `B`, or `C` instead": the last gets ", or
            // " and the others a plain comma.
            if (i > 0) expected += i + 1 == variants.size() ? ", or " : ", ";
            expected += show_name(variants[i]);
        }
        expected += " instead";
    }
    return fail(fmt::format("Unexpected variant named {} in enum {}, {}", show_name(found),
                            show_name(enum_name), expected));
}

// ---------------------------------------------------------------------------------------
// Reader: scalars

bool NotationReader::read_bool(bool& out) {
    if (failed()) return false;
    if (cur_ >= text_.size()) return fail_eof();
    // Words are matched whole, so `trueish` fails here instead of leaving "ish" for the next read.
    if (consume_word("true")) {
        out = true;
        return true;
    }
    if (consume_word("false")) {
        out = false;
        return true;
    }
    return fail("Expected boolean");
}

bool NotationReader::read_byte_literal(std::uint8_t& out) {
    prev_ = cur_;
    cur_ += 2;  // b'
    if (cur_ >= text_.size()) return fail("Expected byte literal");
    const auto c = static_cast<unsigned char>(text_[cur_]);
    if (c == '\\') {
        if (peek_is("\\u")) {
            cur_ += 2;
            return fail("Unexpected Unicode escape in byte literal");
        }
        scratch_.clear();
        if (!read_escape(scratch_, true)) return false;
        // With `bytes` set, a successful read_escape appends exactly one byte, so index 0 exists.
        out = static_cast<std::uint8_t>(scratch_[0]);
    } else {
        // A closing quote straight after the opening one means an empty literal, and a byte from
        // 0x80 on would be part of a longer character; neither is a single byte.
        if (c >= 0x80 || c == '\'') return fail("Expected byte literal");
        out = c;
        ++cur_;
    }
    if (peek() != '\'') return fail("Expected byte literal");
    ++cur_;
    return true;
}

// bits 8, 32 or 64 for an unsigned integer of that width; 0 while skipping, where any
// suffix and sign are taken and only the digits are checked.
bool NotationReader::read_uint(std::uint64_t& out, int bits) {
    if (failed()) return false;
    const std::size_t n = text_.size();
    if (cur_ >= n) return fail_eof();
    const std::size_t start = cur_;
    if (bits != 0 && is_ascii_digit(static_cast<unsigned char>(text_[cur_]))) {
        // The writer's form, plain decimal digits before a delimiter, is read at once. Up to
        // 19 digits cannot overflow; anything after them that the full reading below would
        // take (more digits, '_', a base letter, a suffix) goes that way.
        std::size_t p = cur_;
        std::uint64_t value = 0;
        while (p < n && p - start < 19 && is_ascii_digit(static_cast<unsigned char>(text_[p]))) {
            value = value * 10 + static_cast<unsigned>(text_[p++] - '0');
        }
        // A blank stands in for the end of the text, so the test below needs no separate case for
        // it.
        const int next = p < n ? static_cast<unsigned char>(text_[p]) : ' ';
        // For 8 bits the limit is (1 << 8) - 1 = 255. 64 is treated apart because shifting by the
        // full width is undefined. A larger value is not refused here but falls through to the
        // full reading, which reports it.
        const std::uint64_t limit =
            bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
        if (kBytes.digit[next] < 0 && next != '_' && next != 'i' && next != 'u' && next != 'o' && next != 'x' &&
            value <= limit) {
            prev_ = start;
            cur_ = p;
            out = value;
            return true;
        }
    }
    if (text_[cur_] == 'b' && peek_is("b'")) {
        std::uint8_t b = 0;
        if (!read_byte_literal(b)) return false;
        prev_ = start;
        // b'A' is read as 65, but only where an 8-bit integer is wanted or the value is being
        // skipped; the literal has been read in full, so the message can quote it.
        if (bits != 8 && bits != 0) {
            return fail(fmt::format("Expected {} but found {} instead", uint_description(bits),
                                    text_.substr(start, cur_ - start)));
        }
        out = b;
        return true;
    }
    std::size_t p = cur_;
    bool negative = false;
    if (text_[p] == '+' || text_[p] == '-') negative = text_[p++] == '-';
    unsigned base = 10;
    if (p + 1 < n && text_[p] == '0') {
        const char b = text_[p + 1];
        // For "0x1F" the base becomes 16 and the two prefix characters are passed. A plain leading
        // zero, as in "007", stays decimal.
        base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'x' ? 16 : 10;
        if (base != 10) p += 2;
    }
    const std::size_t digits_start = p;
    while (p < n && (kBytes.digit[static_cast<unsigned char>(text_[p])] >= 0 || text_[p] == '_')) ++p;
    // The run was collected with hexadecimal digits in any base, and both ends are set before the
    // checks. So "12a" is reported as a number with a wrong digit, not as 12 followed by something
    // unexpected.
    prev_ = start;
    cur_ = p;
    if (p == digits_start) return fail("Expected integer");
    if (text_[digits_start] == '_') return fail("Unexpected leading underscore in a number");
    std::uint64_t value = 0;
    bool overflow = false;
    for (std::size_t i = digits_start; i < p; ++i) {
        const char c = text_[i];
        if (c == '_') continue;
        const auto d = static_cast<unsigned>(kBytes.digit[static_cast<unsigned char>(c)]);
        // In "0b102" the 2 is not below base 2 and is refused.
        if (d >= base) {
            return fail(fmt::format("Invalid digit {} for base {} integers", show_char(text_, i), base));
        }
        // Once set, the flag stays set, and the short circuit leaves `value` meaningless. The loop
        // still runs on, so a wrong digit later in the number is reported in preference to the
        // overflow.
        overflow = overflow || __builtin_mul_overflow(value, base, &value) ||
                   __builtin_add_overflow(value, d, &value);
    }
    // A type suffix reads the digits for that type; it must then be the type being read.
    int suffix_bits = 0;
    bool suffix_signed = false;
    for (std::string_view s : {"i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64"}) {
        if (p >= n || (text_[p] != 'i' && text_[p] != 'u')) break;
        // Whole words only: "5u8x" has no suffix. atoi can read the width behind the first letter
        // because these views are made from terminated literals.
        if (word_at(p, s)) {
            suffix_signed = s[0] == 'i';
            suffix_bits = std::atoi(s.data() + 1);
            cur_ = p + s.size();
            break;
        }
    }
    // A value that is skipped gets no range or type check, so digits too many for 64 bits pass
    // here.
    if (bits == 0) {
        if (suffix_bits == 0 && (word_at(cur_, "f32") || word_at(cur_, "f64"))) cur_ += 3;
        out = 0;
        return true;
    }
    const int check_bits = suffix_bits != 0 ? suffix_bits : bits;
    const bool check_signed = suffix_bits != 0 && suffix_signed;
    std::uint64_t limit;
    if (check_signed) {
        // For i8 this is 128 - 1 = 127, or 128 with a minus sign, since the negative range reaches
        // one further.
        limit = (std::uint64_t{1} << (check_bits - 1)) - (negative ? 0 : 1);
    } else {
        limit = check_bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << check_bits) - 1;
        // "-0" is accepted for an unsigned type; any other negative value counts as out of bounds.
        if (negative && value != 0) overflow = true;
    }
    if (overflow || value > limit) return fail("Integer is out of bounds");
    // Range comes first, then type: 300u8 is out of bounds whatever is being read, while 5i8 fits
    // its own type and is then refused because an unsigned integer was wanted.
    if (suffix_bits != 0 && (suffix_signed || suffix_bits != bits)) {
        return fail(fmt::format("Expected {} but found {} instead", uint_description(bits),
                                text_.substr(start, cur_ - start)));
    }
    out = static_cast<std::uint64_t>(value);
    return true;
}

bool NotationReader::read_u8(std::uint8_t& out) {
    std::uint64_t v = 0;
    if (!read_uint(v, 8)) return false;
    // read_uint has kept the value within 8 bits, so the cast drops nothing. On failure `out`
    // keeps its old value.
    out = static_cast<std::uint8_t>(v);
    return true;
}

bool NotationReader::read_u32(std::uint32_t& out) {
    std::uint64_t v = 0;
    if (!read_uint(v, 32)) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool NotationReader::read_u64(std::uint64_t& out) { return read_uint(out, 64); }

template <class F>
bool NotationReader::read_float(F& out) {
    if (failed()) return false;
    const std::size_t n = text_.size();
    if (cur_ >= n) return fail_eof();
    constexpr bool is_f32 = std::is_same_v<F, float>;
    const auto suffix_error = [&](std::size_t start) {
        return fail(fmt::format("Expected {} but found {} instead",
                                is_f32 ? "a 32-bit floating point number" : "a 64-bit floating point number",
                                text_.substr(start, cur_ - start)));
    };
    // Returns 32 or 64 for a whole-word suffix at pos, else 0.
    const auto suffix_at = [&](std::size_t pos) {
        if (pos >= n || text_[pos] != 'f') return 0;
        // The suffix has to end the word, so "f32x" gives 0 and is not taken for a width.
        return word_at(pos, "f32") ? 32 : word_at(pos, "f64") ? 64 : 0;
    };
    const std::size_t start = cur_;
    std::size_t p = cur_;
    {
        // The writer's form, digits with an optional fraction and '-', before a delimiter, is
        // parsed at once; anything else the full reading below would take goes that way.
        if (text_[p] == '-') ++p;
        const std::size_t digits = p;
        while (p < n && is_ascii_digit(static_cast<unsigned char>(text_[p]))) ++p;
        bool plain = p > digits;
        if (plain && p < n && text_[p] == '.') {
            const std::size_t fraction = ++p;
            while (p < n && is_ascii_digit(static_cast<unsigned char>(text_[p]))) ++p;
            plain = p > fraction;
        }
        // An exponent, an underscore or an `f` directly behind the digits means that there is more
        // to the number, so "1e5" and "2.0f32" leave the short way. "5." does too, because a
        // fraction without digits is not the writer's form.
        if (plain && (p == n || (!float_run_char(text_[p]) && text_[p] != 'f'))) {
            std::string fallback;
            out = parse_decimal<F>(text_.substr(start, p - start), fallback);
            prev_ = start;
            cur_ = p;
            return true;
        }
        // The full reading starts afresh from the first character, sign included.
        p = cur_;
    }
    bool negative = false;
    if (text_[p] == '+' || text_[p] == '-') negative = text_[p++] == '-';
    for (std::string_view word : {"inf", "NaN"}) {
        if (p >= n || (text_[p] != 'i' && text_[p] != 'N') || text_.substr(p, 3) != word) continue;
        const int suffix = suffix_at(p + 3);
        // "info" starts with "inf" but is a longer word, so it is left to the number check below,
        // which refuses it.
        if (suffix == 0 && ident_char_at(p + 3)) continue;  // not a whole word
        prev_ = start;
        cur_ = p + 3 + (suffix ? 3 : 0);
        // The position is already past the suffix, so the message quotes all of it: reading
        // `inff64` as a 32-bit value names "inff64".
        if (suffix != 0 && suffix != (is_f32 ? 32 : 64)) return suffix_error(start);
        const F v = word == "inf" ? std::numeric_limits<F>::infinity() : std::numeric_limits<F>::quiet_NaN();
        out = negative ? -v : v;  // negation sets the sign bit of a NaN too
        return true;
    }
    // The run includes the sign, so it begins at cur_ again. A point followed by a second point
    // ends it, which keeps ".." out of the number.
    p = cur_;
    while (p < n && float_run_char(text_[p]) && !(text_[p] == '.' && p + 1 < n && text_[p + 1] == '.')) ++p;
    prev_ = start;
    cur_ = p;
    if (p == start) return fail("Expected float");
    if (text_[start] == '_') return fail("Unexpected leading underscore in a number");
    std::string_view run = text_.substr(start, p - start);
    if (run.find('_') != std::string_view::npos) {
        // A digit or exponent mark allows an underscore after it; a point forbids one.
        std::string cleaned;
        // Starts as false, so an underscore right after a sign is refused, as is the one in
        // "1._5". "1_000.5" passes and is parsed as 1000.5.
        bool allowed = false;
        for (char c : run) {
            if (c == '_') {
                if (!allowed) return fail("Unexpected underscore in float");
                continue;
            }
            if (is_ascii_digit(static_cast<unsigned char>(c)) || c == 'e' || c == 'E') allowed = true;
            if (c == '.') allowed = false;
            cleaned += c;
        }
        // `run` is used after this block, so the text moves into a member; a view of the local
        // string would dangle.
        scratch_ = std::move(cleaned);
        run = scratch_;
    }
    if (const int suffix = suffix_at(p)) {
        cur_ = p + 3;
        if (suffix != (is_f32 ? 32 : 64)) return suffix_error(start);
    }
    if (!decimal_form(run)) return fail("Expected float");
    // The form check has passed, so at least one digit is left behind the sign. It has to go
    // because from_chars does not take a plus.
    if (run[0] == '+') run.remove_prefix(1);
    std::string fallback;
    out = parse_decimal<F>(run, fallback);
    return true;
}

bool NotationReader::read_f32(float& out) { return read_float(out); }
bool NotationReader::read_f64(double& out) { return read_float(out); }

// ---------------------------------------------------------------------------------------
// Reader: texts

bool NotationReader::read_escape(std::string& out, bool bytes) {
    const std::size_t n = text_.size();
    // cur_ has to stand on the backslash. prev_ moves there, so an error covers the escape and not
    // the whole text around it.
    prev_ = cur_;
    ++cur_;  // the backslash
    if (cur_ >= n) return fail(bytes ? "Expected byte string" : "Expected end of string");
    const char c = text_[cur_++];
    const auto hex_byte = [&](int& value) {
        const int hi = cur_ < n ? hex_value(static_cast<unsigned char>(text_[cur_])) : -1;
        const int lo = cur_ + 1 < n ? hex_value(static_cast<unsigned char>(text_[cur_ + 1])) : -1;
        // Both digits are checked before the position moves, so a half-written pair is not
        // consumed. hex_value gives -1 for anything that is no digit, and so does a missing
        // character.
        if (hi < 0 || lo < 0) return fail("Non-hex digit found");
        cur_ += 2;
        value = hi * 16 + lo;
        return true;
    };
    switch (c) {
    case '"': case '\'': case '\\': out += c; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case '0': out += '\0'; return true;
    case 'x': {
        int b0 = 0;
        if (!hex_byte(b0)) return false;
        // In a byte text each value from 00 to FF stands for itself. In a normal text that holds
        // only for ASCII; anything higher has to be part of a UTF-8 character.
        if (bytes || b0 < 0x80) {
            out += static_cast<char>(b0);
            return true;
        }
        // Consecutive \x escapes spell one UTF-8 character of up to four bytes.
        const std::size_t len = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3
                                : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
        if (len == 0) return fail("Not a valid byte-escaped Unicode character");
        std::string seq(1, static_cast<char>(b0));
        for (std::size_t i = 1; i < len; ++i) {
            // "\xC3\xA9" is read as one character: C3 asks for two bytes, so a second \x escape
            // has to follow at once.
            if (!peek_is("\\x")) return fail("Not a valid byte-escaped Unicode character");
            cur_ += 2;
            int b = 0;
            if (!hex_byte(b)) return false;
            seq += static_cast<char>(b);
        }
        char32_t cp;
        // The assembled bytes go through the decoder once more, because the lead byte alone does
        // not rule out a wrong continuation byte, an overlong form or a surrogate. For all of
        // these it returns 1 and not `len`.
        if (decode_utf8(seq, 0, cp) != len) return fail("Not a valid byte-escaped Unicode character");
        out += seq;
        return true;
    }
    case 'u': {
        if (bytes) return fail("Unexpected Unicode escape in byte literal");
        if (peek() != '{') return fail("Missing { in Unicode escape");
        ++cur_;
        std::uint32_t cp = 0;
        int digits = 0;
        for (;;) {
            const int ch = peek();
            // The closing brace is looked for before the digits are counted, so six digits
            // followed by '}' are still accepted.
            if (ch == '}') break;
            if (digits == 6) return fail("No } at the end of Unicode escape");
            const int v = ch < 0 ? -1 : hex_value(ch);
            if (v < 0) return fail("Non-hex digit found");
            cp = cp * 16 + static_cast<std::uint32_t>(v);
            ++digits;
            ++cur_;
        }
        ++cur_;  // }
        if (digits == 0) return fail("Expected 1-6 digits, got 0 digits in Unicode escape");
        // Without this test append_utf8 would encode surrogates or values past the last code
        // point, and the text read would no longer be valid UTF-8.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail("Not a valid Unicode-escaped character");
        }
        append_utf8(out, cp);
        return true;
    }
    default:
        return fail("Unknown escape character");
    }
}

bool NotationReader::read_quoted(std::string& out, bool bytes) {
    const std::size_t n = text_.size();
    const std::size_t start = cur_;
    ++cur_;  // the opening quote
    for (;;) {
        std::size_t stop = cur_;
        while (stop < n && text_[stop] != '"' && text_[stop] != '\\') ++stop;
        out.append(text_.data() + cur_, stop - cur_);
        cur_ = stop;
        if (cur_ >= n) {
            // Escapes read on the way have moved prev_, so it goes back to the opening quote and
            // the error covers the whole literal.
            prev_ = start;
            return fail(bytes ? "Expected byte string" : "Expected end of string");
        }
        if (text_[cur_] == '"') {
            ++cur_;
            prev_ = start;
            return true;
        }
        if (!read_escape(out, bytes)) return false;
    }
}

bool NotationReader::read_raw(std::string& out, std::size_t hashes_at) {
    const std::size_t n = text_.size();
    const std::size_t start = cur_;
    std::size_t p = hashes_at;
    while (p < n && text_[p] == '#') ++p;
    // The closing quote has to be followed by as many hashes as came before the opening one. In
    // r#"a"b"# the quote after "a" has none behind it and is part of the content, which is a"b.
    const std::size_t hashes = p - hashes_at;
    prev_ = start;
    if (p >= n || text_[p] != '"') {
        cur_ = p;
        return fail("Expected string");
    }
    const std::size_t body = p + 1;
    for (std::size_t q = body; (q = text_.find('"', q)) != std::string_view::npos; ++q) {
        std::size_t h = 0;
        while (h < hashes && q + 1 + h < n && text_[q + 1 + h] == '#') ++h;
        if (h == hashes) {
            out.append(text_.data() + body, q - body);
            // Only as many hashes as were opened are consumed; further ones are left for the next
            // read to judge.
            cur_ = q + 1 + hashes;
            return true;
        }
    }
    cur_ = n;
    return fail("Expected end of string");
}

bool NotationReader::read_string(std::string& out) {
    if (failed()) return false;
    // The caller's string is emptied here because read_quoted and read_raw append to what they are
    // given.
    out.clear();
    if (cur_ >= text_.size()) return fail_eof();
    if (peek() == '"') return read_quoted(out, false);
    if (peek() == 'r' && cur_ + 1 < text_.size() && (text_[cur_ + 1] == '"' || text_[cur_ + 1] == '#')) {
        return read_raw(out, cur_ + 1);
    }
    prev_ = cur_;
    return fail("Expected string");
}

// ---------------------------------------------------------------------------------------
// Reader: skipping values of any form

bool NotationReader::skip_value() {
    if (failed()) return false;
    // The mark concerns only the content of the innermost Some(...), so it is cleared before
    // anything else can take it for its own.
    bare_ = false;
    const std::size_t n = text_.size();
    if (cur_ >= n) return fail_eof();
    if (consume_word("true") || consume_word("false")) return true;
    if (word_at(cur_, "Some") || word_at(cur_, "None")) {
        // The content of Some(...) comes bare when newtype variants are unwrapped.
        return read_optional([&] { return bare_ ? skip_paren_body() : skip_value(); });
    }
    // These come before the branch for names, which would also accept `inf` and then take a
    // parenthesised body after it.
    for (std::string_view w : {"inf", "inff32", "inff64", "NaN", "NaNf32", "NaNf64"}) {
        if (consume_word(w)) return true;
    }
    if (peek_is("b'")) {
        std::uint8_t b = 0;
        return read_byte_literal(b);
    }
    scratch_.clear();
    if (peek_is("b\"")) {
        // Passes the `b`, since read_quoted expects to stand on the opening quote.
        ++cur_;
        return read_quoted(scratch_, true) || renamed_error("Expected byte string");
    }
    if (peek_is("br\"") || peek_is("br#")) {
        ++cur_;
        return read_raw(scratch_, cur_ + 1) || renamed_error("Expected byte string");
    }
    if (peek_is("r\"") || peek_is("r#\"") || peek_is("r##")) return read_raw(scratch_, cur_ + 1);
    char32_t c;
    decode_utf8(text_, cur_, c);
    if (c == '_' || xid_start(c)) {
        std::string_view name;
        if (!enter() || !read_ident(name)) return false;
        leave();
        if (!skip_ws()) return false;
        // A name alone is a complete value, such as a variant without content; blanks and comments
        // may stand between it and its parenthesis.
        return peek() != '(' || skip_paren_body();
    }
    switch (peek()) {
    case '(': return skip_paren_body();
    case '[': return read_list([&] { return skip_value(); });
    case '{': return skip_map();
    case '"': return read_quoted(scratch_, false);
    case '\'': return skip_char_literal() || renamed_error("Expected char");
    case '+': case '-': case '.': return skip_number();
    default: break;
    }
    if (is_ascii_digit(c)) return skip_number();
    prev_ = cur_;
    cur_ += decode_utf8(text_, cur_, c);
    return fail(fmt::format("Unexpected char {}", show_char(text_, prev_)));
}

bool NotationReader::skip_number() {
    const std::size_t n = text_.size();
    std::size_t p = cur_;
    if (text_[p] == '+' || text_[p] == '-') ++p;
    // These prefixes settle that it is an integer: in "0x1e3" the e is a digit and not an
    // exponent.
    const bool prefixed = p + 1 < n && text_[p] == '0' &&
                          (text_[p + 1] == 'x' || text_[p + 1] == 'b' || text_[p + 1] == 'o');
    // Underscores belong to the digits: 1_000.5 and 1_0e3 are floats.
    std::size_t q = p;
    while (q < n && (is_ascii_digit(static_cast<unsigned char>(text_[q])) || text_[q] == '_')) ++q;
    // A point counts as a fraction only if no second point follows. "12" is skipped as an integer,
    // "12e3", "12." and "12f32" as floats.
    const bool floating = !prefixed && (text_.substr(p, 3) == "inf" || text_.substr(p, 3) == "NaN" ||
                                        (q < n && (text_[q] == 'e' || text_[q] == 'E' ||
                                                   (text_[q] == '.' && !(q + 1 < n && text_[q + 1] == '.')))) ||
                                        word_at(q, "f32") || word_at(q, "f64"));
    if (floating) {
        // Either width's suffix is fine for a value nobody keeps.
        std::size_t end = q;
        while (end < n && float_run_char(text_[end])) ++end;
        // The width has to match the suffix, because read_float refuses the other one.
        if (word_at(end, "f32")) {
            float f = 0;
            return read_float(f);
        }
        double d = 0;
        return read_float(d);
    }
    std::uint64_t v = 0;
    return read_uint(v, 0);
}

// A parenthesised body: entries key: value when it starts with an identifier and a colon,
// plain values otherwise. With bare_ set it is the content of Some(...), without the
// parentheses of its own.
bool NotationReader::skip_paren_body() {
    const bool bare = bare_;
    bare_ = false;
    if (!bare && !expect('(', "Expected opening `(`")) return false;
    if (!enter() || !skip_ws()) return false;
    // Look ahead for "identifier :" without consuming anything.
    bool entries = false;
    {
        const std::size_t save_cur = cur_;
        const std::size_t save_prev = prev_;
        std::string_view name;
        // `(x: 1)` and `(x, 1)` both start with a name; only the colon tells them apart.
        if (ident_char_at(cur_) && read_ident(name) && skip_ws() && peek() == ':') entries = true;
        // A failed look is no failure of the value: the error is dropped and the position
        // restored, so the loop below reads the same characters again. No earlier error can be
        // lost, since the step before this block succeeded.
        error_.reset();
        cur_ = save_cur;
        prev_ = save_prev;
    }
    bool need_comma = false;
    for (;;) {
        if (!skip_ws()) return false;
        if (peek() == ')') break;
        // After a value without a comma only the closing parenthesis may follow. A comma before it
        // is accepted, and so is an empty body.
        if (need_comma) return fail("Expected comma");
        if (entries) {
            std::string_view name;
            if (!enter() || !read_ident(name)) return false;
            leave();
            if (!skip_ws() || !expect(':', "Expected colon") || !skip_ws()) return false;
        }
        if (!enter() || !skip_value()) return false;
        leave();
        if (!skip_ws()) return false;
        need_comma = !consume(',');
    }
    leave();
    // Bare content has no parenthesis of its own, so the one that ended the loop is left for the
    // caller.
    return bare || (skip_ws() && expect(')', "Expected closing `)`"));
}

bool NotationReader::skip_map() {
    consume('{');
    if (!enter()) return false;
    bool need_comma = false;
    for (;;) {
        if (!skip_ws()) return false;
        if (peek() == '}') break;
        if (need_comma) return fail("Expected comma");
        // A key may be any value and not just a name, so `{(1, 2): "a"}` can be skipped; key and
        // value go through the same function.
        if (!enter() || !skip_value()) return false;
        leave();
        if (!skip_ws() || !expect(':', "Expected colon") || !skip_ws()) return false;
        if (!enter() || !skip_value()) return false;
        leave();
        if (!skip_ws()) return false;
        need_comma = !consume(',');
    }
    leave();
    return skip_ws() && expect('}', "Expected closing `}`");
}

bool NotationReader::renamed_error(std::string_view message) {
    // A malformed escape inside a skipped literal reports as the literal, where it was found.
    if (error_ && error_->kind == ErrorKind::Plain) error_->message = std::string(message);
    return false;
}

bool NotationReader::skip_char_literal() {
    const std::size_t start = cur_;
    ++cur_;  // '
    if (cur_ >= text_.size()) return fail("Expected char");
    if (text_[cur_] == '\\') {
        scratch_.clear();
        if (!read_escape(scratch_, false)) return false;
    } else {
        if (text_[cur_] == '\'') return fail("Expected char");
        char32_t c;
        // Takes one whole character however many bytes it has; if more follows, the test for the
        // closing quote fails.
        cur_ += decode_utf8(text_, cur_, c);
    }
    // An escape has moved prev_, so it returns to the opening quote before the last check.
    prev_ = start;
    if (peek() != '\'') return fail("Expected char");
    ++cur_;
    return true;
}

}  // namespace korvath
