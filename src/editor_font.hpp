#pragma once
// The editor's font, so that a name in any script is drawn with its own glyphs: DejaVu Sans
// (compiled in) for Latin, Greek, Cyrillic, Hebrew and Arabic, merged with the Thai and the
// CJK font of the Debian packages where they are installed (fonts-tlwg-loma-ttf,
// fonts-droid-fallback; others as alternatives). Without them the alphabets still draw.
//
// Ideographs and Hangul syllables are tens of thousands of glyphs, megabytes of atlas and a
// fifth of a second of start-up, so the atlas holds only those the editor has shown: the
// alphabets, kana and CJK punctuation are there from the start, and any other character a
// font has is added once a text the editor notes (note_text) or typed text uses it. The
// host then rebuilds its atlas between two frames (refresh), so a new character costs one
// frame drawn with U+FFFD in its place and one rebuild.
//
// Arabic and Hebrew are drawn letter by letter, left to right, in their isolated forms:
// the GUI toolkit does not shape text. Emoji and whatever no font has show as U+FFFD.

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

namespace korvath {

// Where the fonts beside the compiled-in one come from: of each list the first file that
// can be read serves (a TrueType or OpenType file, or the first font of a collection).
struct EditorFontFiles {
    std::vector<std::filesystem::path> thai;
    std::vector<std::filesystem::path> cjk;
};

// The Debian packages' files, the one scripts/setup.sh installs first.
EditorFontFiles installed_editor_font_files();

class EditorFont {
public:
    // Reads the font files (each file once per process; a missing or unreadable one is
    // passed over).
    explicit EditorFont(const EditorFontFiles& files = installed_editor_font_files());

    // Whether a Thai and a CJK font were found.
    bool has_thai() const { return thai_ != nullptr; }
    bool has_cjk() const { return cjk_ != nullptr; }

    // The characters of `utf8` (a text the editor shows; invalid sequences are skipped):
    // one that a font has and the atlas lacks (an ideograph, a Hangul syllable, an arrow)
    // goes into the next atlas. UI thread; a few nanoseconds a character already seen.
    void note_text(std::string_view utf8);
    // One character (typed text).
    void note_char(std::uint32_t c);

    // Whether a character was noted that the atlas `atlas` was built without.
    bool stale(const ImFontAtlas& atlas) const;

    // Clears `atlas` and builds it: DejaVu Sans at 13 px (ImGui's default font where the
    // compiled-in file is missing), the Thai and CJK fonts merged into it, with the fixed
    // ranges and every character noted so far. The atlas keeps copies of the font bytes.
    void build(ImFontAtlas& atlas);

    // build() when stale(atlas); returns whether it built, so that the host uploads the
    // atlas again. Call between frames only (never between NewFrame and Render).
    bool refresh(ImFontAtlas& atlas);

    struct Bytes;  // a font file as read

private:
    std::shared_ptr<const Bytes> dejavu_;
    std::shared_ptr<const Bytes> thai_;
    std::shared_ptr<const Bytes> cjk_;
    std::bitset<0x10000> known_;   // characters in the fixed ranges or already noted
    std::set<ImWchar> noted_;      // characters past the fixed ranges that a font has
    std::uint64_t generation_ = 0;  // rises with every character noted
    // The ranges of each font, read by the atlas while it builds.
    std::vector<ImWchar> dejavu_ranges_;
    std::vector<ImWchar> thai_ranges_;
    std::vector<ImWchar> cjk_ranges_;
    std::vector<std::pair<const ImFontAtlas*, std::uint64_t>> built_;  // atlas, generation
};

}  // namespace korvath
