#include "editor_font.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include <imgui_internal.h>
#include <stb/stb_truetype.h>

#include "resources.hpp"

namespace korvath {

namespace fs = std::filesystem;

// A font's bytes and what stb_truetype made of them (to ask which characters it has; the
// atlas reads its own copy of the bytes).
struct EditorFont::Bytes {
    std::vector<std::uint8_t> owned;  // a file's; empty for the compiled-in font
    std::span<const std::uint8_t> bytes;
    stbtt_fontinfo info{};

    bool has(std::uint32_t c) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(c)) != 0; }
};

namespace {

constexpr float kFontPx = 13.0f;
// No system font comes near this; a larger file is not a font to load.
constexpr std::uintmax_t kMaxFontFileBytes = 64u << 20;

// The characters in the atlas from the start, by font (pairs of first and last, ended by 0).
// The scripts of track, layout and place names; General Punctuation holds "…" (U+2026),
// which menus and job labels use; U+FFFD is what the toolkit draws for a character no font
// has (it takes it before "?").
constexpr ImWchar kDejaVuRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and Cyrillic Supplement
    0x0590, 0x05FF,  // Hebrew
    0x0600, 0x06FF,  // Arabic
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation
    0xFFFD, 0xFFFD,  // the replacement character
    0,
};
constexpr ImWchar kThaiRanges[] = {0x0E00, 0x0E7F, 0};
constexpr ImWchar kCjkRanges[] = {
    0x3000, 0x30FF,  // CJK Symbols and Punctuation, Hiragana, Katakana
    0x3130, 0x318F,  // Hangul Compatibility Jamo
    0xFF00, 0xFFEF,  // Halfwidth and Fullwidth Forms (what a Japanese IME types)
    0,
};

std::shared_ptr<EditorFont::Bytes> parsed(std::shared_ptr<EditorFont::Bytes> font) {
    const unsigned char* data = font->bytes.data();
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    if (offset < 0 || stbtt_InitFont(&font->info, data, offset) == 0) return nullptr;
    return font;
}

// The first font of `files` that can be read, each file read once per process.
std::shared_ptr<const EditorFont::Bytes> first_readable(const std::vector<fs::path>& files) {
    static std::mutex mutex;
    static std::map<fs::path, std::shared_ptr<const EditorFont::Bytes>> read;  // null: unreadable
    const std::lock_guard lock(mutex);
    for (const fs::path& file : files) {
        auto [it, fresh] = read.try_emplace(file);
        if (fresh) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(file, ec);
            if (ec || size == 0 || size > kMaxFontFileBytes) continue;
            auto font = std::make_shared<EditorFont::Bytes>();
            font->owned.resize(static_cast<std::size_t>(size));
            std::FILE* f = std::fopen(file.c_str(), "rb");
            if (f == nullptr) continue;
            const std::size_t got = std::fread(font->owned.data(), 1, font->owned.size(), f);
            std::fclose(f);
            if (got != font->owned.size()) continue;
            font->bytes = font->owned;
            it->second = parsed(std::move(font));
        }
        if (it->second) return it->second;
    }
    return nullptr;
}

std::shared_ptr<const EditorFont::Bytes> compiled_in_font() {
    static const std::shared_ptr<const EditorFont::Bytes> font = [] {
        auto bytes = std::make_shared<EditorFont::Bytes>();
        bytes->bytes = resource_bytes("fonts/DejaVuSans.ttf");
        return bytes->bytes.empty() ? nullptr : parsed(std::move(bytes));
    }();
    return font;
}

// `fixed` followed by the noted characters as ranges, ended by 0.
void fill_ranges(std::vector<ImWchar>& out, const ImWchar* fixed, const std::set<ImWchar>& noted) {
    out.clear();
    for (; fixed[0] != 0; ++fixed) out.push_back(fixed[0]);
    for (auto it = noted.begin(); it != noted.end();) {
        const ImWchar first = *it;
        ImWchar last = first;
        for (++it; it != noted.end() && *it == last + 1; ++it) last = *it;
        out.push_back(first);
        out.push_back(last);
    }
    out.push_back(0);
}

ImFont* add_font(ImFontAtlas& atlas, const EditorFont::Bytes& font, const std::vector<ImWchar>& ranges, bool merge) {
    ImFontConfig config;
    config.MergeMode = merge;
    // ImGui 1.86 answers this flag by copying the bytes into the atlas, which then owns the
    // copy: the shared bytes are never freed by it.
    config.FontDataOwnedByAtlas = false;
    // ImGui takes a mutable pointer but never writes through it when it does not own the data.
    return atlas.AddFontFromMemoryTTF(const_cast<std::uint8_t*>(font.bytes.data()),
                                      static_cast<int>(font.bytes.size()), kFontPx, &config, ranges.data());
}

}  // namespace

EditorFontFiles installed_editor_font_files() {
    return {
        {"/usr/share/fonts/truetype/tlwg/Loma.ttf",          // fonts-tlwg-loma-ttf
         "/usr/share/fonts/truetype/tlwg/Garuda.ttf",        // fonts-tlwg-garuda-ttf
         "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"},  // fonts-noto-core
        {// fonts-droid-fallback: this one of its two files has the Hangul syllables
         "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf",
         "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",           // fonts-wqy-microhei
         "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",   // fonts-noto-cjk
         "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"},
    };
}

EditorFont::EditorFont(const EditorFontFiles& files)
    : dejavu_(compiled_in_font()), thai_(first_readable(files.thai)), cjk_(first_readable(files.cjk)) {
    // Characters of the fixed ranges are in the atlas from the start (where a font has them).
    for (const ImWchar* ranges : {kDejaVuRanges, kThaiRanges, kCjkRanges}) {
        for (; ranges[0] != 0; ranges += 2) {
            for (std::uint32_t c = ranges[0]; c <= ranges[1]; ++c) known_.set(c);
        }
    }
    for (std::uint32_t c = 0; c < 0x80; ++c) known_.set(c);
}

void EditorFont::note_char(std::uint32_t c) {
    // Past the BMP the toolkit's 16-bit characters hold nothing but U+FFFD.
    if (c >= known_.size() || known_.test(c)) return;
    known_.set(c);
    const bool drawn = (dejavu_ && dejavu_->has(c)) || (thai_ && thai_->has(c)) || (cjk_ && cjk_->has(c));
    if (!drawn) return;
    noted_.insert(static_cast<ImWchar>(c));
    ++generation_;
}

void EditorFont::note_text(std::string_view utf8) {
    const char* at = utf8.data();
    const char* const end = at + utf8.size();
    while (at < end) {
        if (static_cast<unsigned char>(*at) < 0x80) {
            ++at;
            continue;
        }
        unsigned int c = 0;
        at += std::max(1, ImTextCharFromUtf8(&c, at, end));
        note_char(c);
    }
}

bool EditorFont::stale(const ImFontAtlas& atlas) const {
    const auto it = std::find_if(built_.begin(), built_.end(), [&](const auto& b) { return b.first == &atlas; });
    return it == built_.end() || it->second != generation_;
}

void EditorFont::build(ImFontAtlas& atlas) {
    atlas.Clear();
    if (!dejavu_) {
        atlas.AddFontDefault();
    } else {
        // Every font is offered every noted character: the first that has it draws it.
        fill_ranges(dejavu_ranges_, kDejaVuRanges, noted_);
        add_font(atlas, *dejavu_, dejavu_ranges_, false);
        if (thai_) {
            fill_ranges(thai_ranges_, kThaiRanges, noted_);
            add_font(atlas, *thai_, thai_ranges_, true);
        }
        if (cjk_) {
            fill_ranges(cjk_ranges_, kCjkRanges, noted_);
            add_font(atlas, *cjk_, cjk_ranges_, true);
        }
    }
    atlas.Build();
    const auto it = std::find_if(built_.begin(), built_.end(), [&](const auto& b) { return b.first == &atlas; });
    if (it != built_.end()) {
        it->second = generation_;
    } else {
        built_.emplace_back(&atlas, generation_);
    }
}

bool EditorFont::refresh(ImFontAtlas& atlas) {
    if (!stale(atlas)) return false;
    build(atlas);
    return true;
}

}  // namespace korvath
