// File-safe names of an export: track and layout folders, lossy UTF-8 for messages and zip
// entries, the marker's text. Non-ASCII names are written in Latin letters by ICU first.
#include "export/track.hpp"

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "siphash.hpp"

namespace korvath {

namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    // ICU counts in int32; no name comes anywhere near that, so a longer text is cut.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), n));
}

bool is_ascii_alnum(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The one transliterator of names to Latin ASCII, made on first use (it loads rules for
// every script: tens of milliseconds); null where ICU has not the data. ICU's
// transliterators must not be used by two threads at once, hence the lock. Never destroyed:
// an export thread may still name files while the process ends.
struct Latinizer {
    std::mutex mutex;
    std::unique_ptr<icu::Transliterator> rules;
};

Latinizer& latinizer() {
    static Latinizer* const made = [] {
        auto* latin = new Latinizer;
        UErrorCode status = U_ZERO_ERROR;
        latin->rules.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) latin->rules.reset();
        return latin;
    }();
    return *made;
}

// `text` in Latin letters where ICU knows how to write it so.
void latinize(icu::UnicodeString& text) {
    Latinizer& latin = latinizer();
    if (!latin.rules) return;
    const std::lock_guard lock(latin.mutex);
    latin.rules->transliterate(text);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    from_utf8(bytes).toUTF8String(out);
    return out;
}

std::string sanitize_file_name(std::string_view text) {
    icu::UnicodeString lower = from_utf8(text);
    // ASCII keeps its result of old without the cost: the folders of earlier exports stay.
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        latinize(lower);
    }
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    for (std::int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        i += U16_LENGTH(c);
        if (is_ascii_alnum(c)) {
            out.push_back(static_cast<char>(c));
        } else if (out.empty() || out.back() != '_') {
            out.push_back('_');
        }
    }
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) return "korvath_track";
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

std::string short_file_name(std::string_view text, std::size_t max_bytes) {
    constexpr std::size_t kHashPart = 17;  // "_" and 16 hex digits
    assert(max_bytes >= kHashPart);
    std::string name = sanitize_file_name(text);
    if (name.size() <= max_bytes) return name;
    const std::uint64_t hash = siphash13(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    std::string kept = name.substr(0, max_bytes - kHashPart);
    while (!kept.empty() && kept.back() == '_') kept.pop_back();
    return kept.empty() ? fmt::format("{:016x}", hash) : fmt::format("{}_{:016x}", kept, hash);
}

bool is_reserved_device_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {"con", "prn", "aux", "nul"};
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
    return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) && name[3] >= '1' &&
           name[3] <= '9';
}

std::string track_folder_name(std::string_view track_name) {
    std::string name = short_file_name(track_name, kMaxTrackFolderName);
    if (is_reserved_device_name(name)) name += "_track";
    return name;
}

std::string export_marker_text(std::string_view track_name) {
    return fmt::format("track: {}\n", trim_unicode_space(track_name));
}

}  // namespace korvath
