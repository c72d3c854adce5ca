/*
 * Checks the host layer headlessly, through a `NullHost` whose frames the tests step by hand:
 * repaint requests, key state, text focus, fonts, textures and typed paint resources. Input goes
 * into `ImGuiIO` before `begin_frame()`, keys and widgets are used between it and `end_frame()`,
 * and ImGui carries state such as hold times and focus from one frame to the next. Several tests
 * therefore depend on the order of their frames. `frame_with` wraps one such frame for the key
 * tests, and `all_drawn` does the glyph check for the font tests. Each test builds its own
 * objects, so none relies on another having run.
 */
#include "host.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "host_null.hpp"

namespace korvath {
namespace {

using namespace std::chrono_literals;

TEST(RepaintSignal, CloseStopsRequestsFromManyThreadsAndLosesNoneBefore) {
    std::atomic<bool> close_returned{false};
    std::atomic<int> delivered{0};
    std::atomic<int> delivered_after_close{0};
    // Eight threads may be in here at once, hence the atomics. A call still running once
    // `close_returned` is set counts as late.
    auto signal = std::make_shared<RepaintSignal>([&] {
        delivered.fetch_add(1);
        if (close_returned.load()) delivered_after_close.fetch_add(1);
    });

    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::atomic<int> accepted_after_close{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            while (!stop.load()) {
                // Sampled before the request on purpose. Read afterwards, it could be true for a
                // request accepted just before the close, and the test would fail without cause.
                const bool was_closed = close_returned.load();
                if (signal->request()) {
                    accepted.fetch_add(1);
                    if (was_closed) accepted_after_close.fetch_add(1);
                }
            }
        });
    }
    // Releases all the threads together. The wait for 1000 accepted requests then makes `close()`
    // land in the middle of real traffic.
    go = true;
    while (accepted.load() < 1000) std::this_thread::yield();
    signal->close();
    close_returned = true;
    // Holds as the final count only if `close()` lets no callback finish after it returns; one
    // more delivery would break the comparison with `at_close` below.
    const int at_close = delivered.load();
    // The threads keep requesting during this pause. Without it they might stop before trying a
    // closed signal, and the zero counts would prove little.
    std::this_thread::sleep_for(5ms);
    stop = true;
    // A thread raises `accepted` only after `request()` returns, so the two totals can be compared
    // only once every thread has ended.
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(delivered_after_close.load(), 0);
    EXPECT_EQ(accepted_after_close.load(), 0);
    EXPECT_EQ(delivered.load(), at_close);
    EXPECT_EQ(accepted.load(), delivered.load()) << "every accepted request reached the host";
    EXPECT_FALSE(signal->request());
}

TEST(NullHost, RepaintSignalOutlivesTheHost) {
    std::shared_ptr<RepaintSignal> kept;
    {
        // The inner scope destroys the host while `kept` still owns the signal, so the last
        // request meets a live object that refuses it.
        NullHost host;
        kept = host.repaint_signal();
        EXPECT_TRUE(kept->request());
        EXPECT_EQ(host.repaint_requests(), 1);
    }
    EXPECT_FALSE(kept->request());
}

// One frame on the host with `held` keys down; returns the frame's keys as a copy.
FrameKeys frame_with(NullHost& host, std::initializer_list<Key> held, bool ctrl = false, bool shift = false) {
    ImGuiIO& io = host.io();
    // `KeysDown` persists between frames, so keys from an earlier call must be cleared. Only these
    // four are: a test that holds another key has to add it here, or the key stays down in later
    // frames.
    for (Key k : {Key::S, Key::P, Key::RightBracket, Key::Escape}) io.KeysDown[key_scancode(k)] = false;
    for (Key k : held) io.KeysDown[key_scancode(k)] = true;
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    host.begin_frame();
    FrameKeys keys = host.keys();
    host.end_frame();
    return keys;
}

TEST(FrameKeys, HeldKeyRepeatsAtImGuiRate) {
    NullHost host;
    ImGuiIO& io = host.io();
    // Binary fractions, so that ImGui's summed hold time is exact: the delay is 16 frames,
    // the rate 4 frames; the first repeat comes one rate after the delay.
    io.DeltaTime = 1.0f / 64.0f;
    io.KeyRepeatDelay = 0.25f;
    io.KeyRepeatRate = 1.0f / 16.0f;
    std::vector<int> pressed_frames;
    // The hold time at frame n is n/64 s. Frame 20 gives 0.3125 s, the 0.25 s delay plus one
    // 0.0625 s period, and each further 4 frames add a period. Counting to 33 takes in the repeat
    // at frame 32.
    for (int frame = 0; frame < 33; ++frame) {
        const FrameKeys keys = frame_with(host, {Key::RightBracket});
        EXPECT_TRUE(keys.down(Key::RightBracket));
        EXPECT_FALSE(keys.pressed(Key::LeftBracket));
        if (keys.pressed(Key::RightBracket)) pressed_frames.push_back(frame);
    }
    EXPECT_EQ(pressed_frames, (std::vector<int>{0, 20, 24, 28, 32}));
    // Released: neither down nor pressed; pressed again on the next press.
    const FrameKeys up = frame_with(host, {});
    EXPECT_FALSE(up.down(Key::RightBracket));
    EXPECT_FALSE(up.pressed(Key::RightBracket));
    EXPECT_TRUE(frame_with(host, {Key::RightBracket}).pressed(Key::RightBracket));
}

TEST(FrameKeys, ConsumedKeyIsHiddenForTheRestOfTheFrameOnly) {
    NullHost host;
    host.io().KeyCtrl = true;
    host.io().KeysDown[key_scancode(Key::S)] = true;
    host.io().KeysDown[key_scancode(Key::P)] = true;
    host.begin_frame();
    // A reference to the host's own keys, since `consume` has to change what later readers see;
    // the copy from `frame_with` would not show that.
    FrameKeys& keys = host.keys();
    ASSERT_TRUE(keys.pressed(Key::S));
    keys.consume(Key::S);
    EXPECT_FALSE(keys.pressed(Key::S)) << "later readers of the frame";
    EXPECT_TRUE(keys.down(Key::S));
    EXPECT_TRUE(keys.pressed(Key::P)) << "other keys untouched";
    EXPECT_TRUE(keys.ctrl());
    EXPECT_FALSE(keys.shift());
    host.end_frame();

    struct Row {
        std::string name;
        bool release_first;
        bool ctrl, shift;
    };
    // The rows run in order on one host. The second relies on S still being down from the first
    // row's frame, so it sees a hold and not a new press.
    const std::vector<Row> rows = {
        {"pressed again after a release", true, false, true},
        {"held on: no press without repeat", false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.release_first) frame_with(host, {});
        const FrameKeys next = frame_with(host, {Key::S}, row.ctrl, row.shift);
        EXPECT_EQ(next.pressed(Key::S), row.release_first);
        EXPECT_EQ(next.ctrl(), row.ctrl);
        EXPECT_EQ(next.shift(), row.shift);
    }
}

TEST(NullHost, TextInputFocusIsAnActiveTextFieldNotAFocusedWindow) {
    NullHost host;
    std::string text = "abc";
    auto frame = [&](bool with_field) {
        host.begin_frame();
        // Read before this frame submits any widget, so it reflects the focus left by earlier
        // frames.
        const bool focused_now = host.text_input_focused();
        // Keeps the panel focused in every frame, so a false result shows that window focus alone
        // does not count.
        ImGui::SetNextWindowFocus();
        ImGui::Begin("Panel");
        ImGui::Text("label");
        if (with_field) {
            // Asked for only while nothing is active, so that a field already being edited is not
            // given focus again each frame.
            if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
            ImGui::InputText("##field", &text);
        }
        ImGui::End();
        host.end_frame();
        return focused_now;
    };
    for (int i = 0; i < 3; ++i) frame(false);
    EXPECT_FALSE(frame(false));
    bool seen = false;
    // Only the last frame's value is kept, as the focus request needs a frame or more to take
    // effect.
    for (int i = 0; i < 4; ++i) seen = frame(true);
    EXPECT_TRUE(seen);
    // The field gone, focus goes with it.
    for (int i = 0; i < 3; ++i) frame(false);
    EXPECT_FALSE(frame(false));
}

TEST(NullHost, StartsHeadlessWithTheEditorFont) {
    NullHost host;
    const ImGuiIO& io = host.io();
    EXPECT_FALSE(host.gpu_available());
    EXPECT_EQ(io.DisplaySize.x, 1600.0f);
    EXPECT_EQ(io.DisplaySize.y, 1000.0f);
    // With a null name ImGui neither loads nor saves window settings, so no run affects the next.
    EXPECT_EQ(io.IniFilename, nullptr);
    ASSERT_TRUE(io.Fonts->IsBuilt());
    ASSERT_EQ(io.Fonts->Fonts.Size, 1);
    const ImFont* font = io.Fonts->Fonts[0];
    EXPECT_EQ(font->FontSize, 13.0f);
    // The lookup without fallback returns null for a missing glyph; plain `FindGlyph` would return
    // the fallback and hide the gap.
    EXPECT_NE(font->FindGlyphNoFallback(0x2026), nullptr) << "the ellipsis of menus and job labels";
    EXPECT_NE(font->FindGlyphNoFallback(0x00E9), nullptr);  // é, Latin-1

    // Names in other scripts were drawn as "?": every letter of these has a glyph of its own.
    for (const char* name :
         {"Трасса Москва", "Θεσσαλονίκη", "Łódź Žďár Kırşehir", "Hà Nội Đường", "תל אביב", "حلبة دبي", "สนามช้าง",
          "サーキット"}) {
        SCOPED_TRACE(name);
        for (const char* c = name; *c != '\0';) {
            unsigned int code = 0;
            // Returns the number of bytes read, which moves `c` to the next character. The null
            // end means the text stops at its terminator.
            c += ImTextCharFromUtf8(&code, c, nullptr);
            EXPECT_NE(font->FindGlyphNoFallback(static_cast<ImWchar>(code)), nullptr) << "U+" << std::hex << code;
        }
    }

    const ImTextureID a = host.upload_gui_texture(filled_image(2, 2, 1, 2, 3, 4));
    const ImTextureID b = host.upload_gui_texture(filled_image(1, 1, 1, 2, 3, 4));
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    // A 2 x 2 RGBA image needs 16 bytes and this one has none. The refused upload is not counted
    // either: two textures made and one released leave one live.
    EXPECT_EQ(host.upload_gui_texture(Rgba8Image{2, 2, {}}), nullptr) << "pixels missing";
    host.release_gui_texture(a);
    EXPECT_EQ(host.live_textures(), 1);

    host.request_repaint_after(100ms);
    EXPECT_EQ(host.delayed_repaints(), 1);
    EXPECT_EQ(host.last_repaint_delay(), 100ms);
    const HostClock::time_point t0 = host.now();
    host.advance(50ms);
    // Exact equality works because the clock moves by the amount given to `advance` and not with
    // real time.
    EXPECT_EQ(host.now() - t0, 50ms);
}

// Every code point of `utf8` has a glyph of its own in `font`.
::testing::AssertionResult all_drawn(const ImFont& font, std::string_view utf8) {
    // The end is passed explicitly because a `string_view` need not be zero-terminated. The first
    // missing glyph ends the check, and an empty text passes.
    for (const char* c = utf8.data(); c < utf8.data() + utf8.size();) {
        unsigned int code = 0;
        c += ImTextCharFromUtf8(&code, c, utf8.data() + utf8.size());
        if (font.FindGlyphNoFallback(static_cast<ImWchar>(code)) == nullptr) {
            return ::testing::AssertionFailure() << "no glyph for U+" << std::hex << code << " of " << utf8;
        }
    }
    return ::testing::AssertionSuccess();
}

// The atlas holds the alphabets from the start and an ideograph or a Hangul syllable only
// once a noted text uses it; what no font has (emoji) never makes the atlas stale.
TEST(EditorFont, AddsTheCharactersOfNotedTextsToTheNextAtlas) {
    EditorFont font;
    ASSERT_TRUE(font.has_cjk() && font.has_thai()) << "fonts-droid-fallback and fonts-tlwg-loma-ttf (scripts/setup.sh)";
    ImFontAtlas atlas;
    font.build(atlas);
    const ImFont& built = *atlas.Fonts[0];
    const std::string names = "鈴鹿 서울 北京";
    EXPECT_TRUE(all_drawn(built, "サーキット ｆｕｌｌ「」"));
    EXPECT_FALSE(built.FindGlyphNoFallback(0x9234)) << "鈴 waits for a text that uses it";
    EXPECT_FALSE(font.stale(atlas));

    // Letters already in the atlas, an emoji that no font has and a byte that is not valid UTF-8:
    // none may call for a rebuild.
    font.note_text("Monza, Трасса, \U0001F3C1, \xff");
    EXPECT_FALSE(font.stale(atlas)) << "nothing new that a font has";
    font.note_text(names);
    EXPECT_TRUE(font.stale(atlas));
    EXPECT_TRUE(font.refresh(atlas));
    // The font is fetched from the atlas again, since a rebuild may leave `built` pointing at a
    // font that is gone.
    EXPECT_TRUE(all_drawn(*atlas.Fonts[0], names));
    EXPECT_TRUE(all_drawn(*atlas.Fonts[0], "サーキット"));
    EXPECT_FALSE(font.refresh(atlas));
    font.note_text(names);
    EXPECT_FALSE(font.stale(atlas));

    // Another atlas (the path prompt's) is stale until built itself.
    ImFontAtlas other;
    // Noted texts belong to `font`, while staleness is judged per atlas. Building `other`
    // therefore brings in `names` without noting them again.
    EXPECT_TRUE(font.stale(other));
    font.build(other);
    EXPECT_TRUE(all_drawn(*other.Fonts[0], names));
}

// Without the Thai and CJK fonts the compiled-in one still draws every alphabet it has.
TEST(EditorFont, WithoutTheDebianFontsTheCompiledInOneServes) {
    // The second CJK candidate exists and can be read but is no font, so `has_cjk()` must depend
    // on more than the file opening.
    EditorFont font(EditorFontFiles{{"/nonexistent/thai.ttf"}, {"/nonexistent/cjk.ttf", "/proc/self/status"}});
    EXPECT_FALSE(font.has_thai());
    EXPECT_FALSE(font.has_cjk());
    ImFontAtlas atlas;
    font.build(atlas);
    ASSERT_TRUE(atlas.IsBuilt());
    EXPECT_TRUE(all_drawn(*atlas.Fonts[0], "Трасса Θεσσαλονίκη תל אביב حلبة…"));
    font.note_text("鈴鹿");
    // Were a character that no loaded font has to count as stale, each refresh would rebuild the
    // atlas and gain nothing.
    EXPECT_FALSE(font.stale(atlas));
    font.note_text("→");  // DejaVu has it, past the fixed ranges
    EXPECT_TRUE(font.refresh(atlas));
    EXPECT_TRUE(all_drawn(*atlas.Fonts[0], "→"));
}

// Typed characters reach the atlas before the frame that shows them.
TEST(NullHost, TypedCharactersAreInTheAtlasOfTheirFrame) {
    NullHost host;
    // Nothing calls `note_text` here: `begin_frame()` itself has to pick the character out of
    // ImGui's input queue.
    host.io().AddInputCharactersUTF8("鈴");
    host.begin_frame();
    EXPECT_TRUE(all_drawn(*ImGui::GetFont(), "鈴"));
    // A rebuilt atlas needs its texture uploaded again before anything can be drawn from it.
    EXPECT_NE(ImGui::GetIO().Fonts->TexID, nullptr);
    host.end_frame();
}

TEST(PaintResources, FindsByTypeAndASecondInsertReplaces) {
    struct Renderer {
        int id;
    };
    struct Other {
        std::string name;
    };
    NullHost host;
    PaintResources& res = host.paint_resources();
    EXPECT_EQ(res.find<Renderer>(), nullptr);
    res.insert(std::make_shared<Renderer>(Renderer{1}));
    res.insert(std::make_shared<Other>(Other{"x"}));
    const Renderer* renderer = res.find<Renderer>();
    const Other* other = res.find<Other>();
    ASSERT_NE(renderer, nullptr);
    ASSERT_NE(other, nullptr);
    // Read before the next insert of a `Renderer`, which replaces this object and leaves the
    // pointer dangling.
    EXPECT_EQ(renderer->id, 1);
    EXPECT_EQ(other->name, "x");

    auto first = std::make_shared<Renderer>(Renderer{2});
    std::weak_ptr<Renderer> first_weak = first;
    // Moved in, so that `res` holds the only strong reference; a copy kept here would stop
    // `first_weak` from expiring.
    res.insert(std::move(first));
    Renderer& second = res.insert(std::make_shared<Renderer>(Renderer{3}));
    EXPECT_TRUE(first_weak.expired()) << "the replaced object is released";
    EXPECT_EQ(res.find<Renderer>(), &second);
    EXPECT_EQ(second.id, 3);
    res.clear();
    EXPECT_EQ(res.find<Other>(), nullptr);
}

}  // namespace
}  // namespace korvath
