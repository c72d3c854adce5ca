// Undo and Redo give back exactly the document of the state they return to: seeded runs of
// edits, undos and redos through the editor's own actions on the null host, over projects
// whose bridges stand near several crossings. The test keeps its own account of the
// history, the saved text of every state as it was pushed, and compares the saved text
// after every Undo and Redo with it; a rebuild that follows no edit must leave the text as
// it was. KORVATH_UNDO_RUNS=n runs n seeds per project, of 300 edits each, instead of the
// one of the test command.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <set>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "actions.hpp"
#include "app.hpp"
#include "bridge.hpp"
#include "brush_tools.hpp"
#include "doc_actions.hpp"
#include "frame.hpp"
#include "host_null.hpp"
#include "jobs.hpp"
#include "preview.hpp"
#include "project_file.hpp"
#include "prop_tools.hpp"
#include "sanitizers.hpp"

namespace korvath {
namespace {

// ---- The projects ----

CtrlPt point(float x, float z, float width = 12.0f) { return CtrlPt{Vec3{x, 0.0f, z}, width, 0.0f, std::nullopt}; }

Road road_of(RoadKind kind, std::vector<CtrlPt> points, bool closed = false) {
    Road r;
    r.kind = kind;
    r.closed = closed;
    r.profile = default_profile();
    r.points = std::move(points);
    return r;
}

Road ring(float radius_x, float radius_z, int n) {
    std::vector<CtrlPt> points;
    for (int k = 0; k < n; ++k) {
        const float a = static_cast<float>(k) * 6.2831855f / static_cast<float>(n);
        points.push_back(point(radius_x * std::cos(a), radius_z * std::sin(a)));
    }
    return road_of(RoadKind::Main, std::move(points), true);
}

// A ring crossed by a road west to east and one south to north, and a road weaving across
// the first every 30 m or so: crossings close enough together that a bridge lies within
// reach of two. Four bridges: one beside a crossing of the ring, one between two crossings
// of the weave, one beside a third, one far from every road.
Doc crossings_project() {
    Doc doc = default_doc();
    doc.meta.name = "Crossings";
    doc.roads.push_back(ring(100.0f, 90.0f, 16));
    doc.roads.push_back(road_of(RoadKind::Main, {point(-150, 10), point(0, 14), point(150, 10)}));
    std::vector<CtrlPt> weave;
    for (int k = 0; k <= 5; ++k) weave.push_back(point(-75.0f + 30.0f * static_cast<float>(k), k % 2 == 0 ? -4.0f : 30.0f, 8.0f));
    doc.roads.push_back(road_of(RoadKind::Main, std::move(weave)));
    doc.roads.push_back(road_of(RoadKind::Main, {point(22, -150), point(30, 0), point(25, 150)}));
    doc.bridges = {
        Bridge{{-94, 4}, {1, 0}, 5.5f},
        Bridge{{-15, 14}, {0.3f, 1}, 5.0f},
        Bridge{{48, 18}, {1, 0.1f}, 6.0f},
        Bridge{{140, -140}, {0, 1}, 5.0f},
    };
    for (int k = 0; k < 4; ++k) {
        Prop p;
        p.model = k % 2 == 0 ? "gen/tyre_stack" : "gen/grandstand";
        p.pos = Vec3{-45.0f + 30.0f * static_cast<float>(k), 0.0f, -50.0f};
        doc.props.push_back(p);
    }
    return doc;
}

// A dressed circuit: the ring with kerbs, run-off and a style, a pit lane along its south
// side, a shortcut across it, three layouts, and two roads from south to north over the
// ring and the shortcut, 30 m apart, with bridges between and beside their crossings.
Doc layouts_project() {
    Doc doc = default_doc();
    doc.meta.name = "Three layouts";
    Road main = ring(90.0f, 75.0f, 12);
    main.profile.runoff = Runoff{};
    main.profile.kerbs = true;
    Style style;
    style.left = Side{Verge::Gravel, 6.0f, Barrier::Armco, 3.0f};
    style.kerb = KerbStyle::RedWhite;
    main.points[3].style = style;
    doc.roads.push_back(main);
    std::vector<CtrlPt> pit;
    for (const float deg : {-110.0f, -90.0f, -70.0f, -50.0f}) {
        const float a = deg * 3.1415927f / 180.0f;
        pit.push_back(point(99.0f * std::cos(a), 82.5f * std::sin(a), 8.0f));
    }
    doc.roads.push_back(road_of(RoadKind::Pit, std::move(pit)));
    doc.roads.push_back(road_of(RoadKind::Shortcut, {point(-90, 0, 10), point(-30, 10, 10), point(30, -10, 10), point(90, 0, 10)}));
    doc.roads.push_back(road_of(RoadKind::Main, {point(-75, -150, 9), point(-76, 0, 9), point(-75, 150, 9)}));
    doc.roads.push_back(road_of(RoadKind::Main, {point(-45, -150, 9), point(-44, 0, 9), point(-45, 150, 9)}));
    doc.layouts = {Layout{"Full", {}, 0.0f, 8, true}, Layout{"Short", {2}, 0.0f, 6, true}, Layout{"Club", {2}, 80.0f, 4, false}};
    doc.bridges = {
        Bridge{{-70, -38}, {0, 1}, 5.5f},
        Bridge{{-60, 53}, {0.1f, 1}, 5.0f},
        Bridge{{-41, 4}, {0, -1}, 5.0f},
    };
    return doc;
}

// Gentle hills over the projects, coarse enough that the layers' text stays short.
HeightGrid hills() {
    HeightGrid g;
    g.origin = Vec2{-256.0f, -256.0f};
    g.spacing = 16.0f;
    g.nx = g.nz = 33;
    for (std::uint64_t z = 0; z < g.nz; ++z) {
        for (std::uint64_t x = 0; x < g.nx; ++x) {
            const float wx = g.origin.x + g.spacing * static_cast<float>(x);
            const float wz = g.origin.y + g.spacing * static_cast<float>(z);
            g.data.push_back(3.0f * std::sin(wx / 41.0f) * std::cos(wz / 57.0f));
        }
    }
    return g;
}

// Jobs run at once on the calling thread; their results wait for the next frame.
std::shared_ptr<const JobServices> inline_jobs() {
    JobServices s = real_job_services();
    s.start_thread = [](JobTask task) { task(); };
    return std::make_shared<const JobServices>(std::move(s));
}

std::string saved_text(const Doc& doc) {
    Result<std::string> text = write_doc_text(doc);
    return text.ok() ? std::move(text).value() : "(not written: " + text.error() + ")";
}

// The first line where two saved texts part, with its number, both ways.
std::string first_difference(const std::string& got, const std::string& expected) {
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    const auto line_of = [](const std::string& s, std::string::const_iterator at) {
        const std::size_t pos = static_cast<std::size_t>(at - s.begin());
        const std::size_t begin = pos == 0 ? 0 : s.rfind('\n', pos - 1) + 1;
        const std::size_t end = s.find('\r', pos);
        return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    };
    const auto line = 1 + std::count(got.begin(), g, '\n');
    return fmt::format("line {}: \"{}\" where the state had \"{}\"", line, line_of(got, g), line_of(expected, e));
}

// ---- A session ----

// What an edit leaves in the history: always one step, one step when the document changed
// (a gesture ending in push_undo_if_changed), none, or an Undo or Redo.
enum class Step { Pushed, IfChanged, None, Undo, Redo };

struct Session {
    NullHost host;
    App app = create_app(host);
    std::mt19937_64 rng;
    std::deque<std::string> undo_texts;  // the test's own account of app.history
    std::deque<std::string> redo_texts;
    int names = 0;

    Session(std::uint64_t seed, Doc project) : rng(seed) {
        app.services = inline_jobs();
        install_height_grid(app, hills());
        replace_document(app, std::move(project));  // as Open does, with an empty history
        app.history = {};
    }

    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(rng() % 10001) / 10000.0f; }
    bool coin() { return rng() % 2 == 0; }
    Vec3 ground() { return Vec3{uniform(-200.0f, 200.0f), 0.0f, uniform(-200.0f, 200.0f)}; }

    void frame() {
        host.begin_frame();
        update(app, host);
        host.end_frame();
    }

    // A road with points, selected; false when there is none.
    bool select_road() {
        if (app.doc.roads.empty()) return false;
        app.selected_road = pick(app.doc.roads.size());
        return !app.doc.roads[app.selected_road].points.empty();
    }

    // The point nearest a crossing on one of its roads, or any point of a road.
    std::uint64_t some_point() {
        if (!app.crossings.empty() && coin()) {
            const RoadCrossing& c = app.crossings[pick(app.crossings.size())];
            const std::uint64_t r = coin() ? c.a.road : c.b.road;
            if (r < app.doc.roads.size() && !app.doc.roads[r].points.empty()) {
                app.selected_road = r;
                const std::vector<CtrlPt>& points = app.doc.roads[r].points;
                std::uint64_t nearest = 0;
                for (std::uint64_t p = 1; p < points.size(); ++p) {
                    const auto d = [&](std::uint64_t i) { return glm::length(Vec2{points[i].pos.x, points[i].pos.z} - c.point); };
                    if (d(p) < d(nearest)) nearest = p;
                }
                return nearest;
            }
        }
        select_road();
        return pick(app.doc.roads[app.selected_road].points.size());
    }

    // A point dragged over two frames, as Select drags it: one step at the start.
    void drag_point() {
        const std::uint64_t p = some_point();
        app.selected_point = p;
        push_edit_snapshot(app);
        for (int k = 0; k < 2; ++k) {
            app.doc.roads[app.selected_road].points[p].pos += Vec3{uniform(-6.0f, 6.0f), 0.0f, uniform(-6.0f, 6.0f)};
            rebuild_preview_scene(app);
        }
    }

    // A point's width dragged in the side panel: a step only when it ends changed.
    void drag_width() {
        const std::uint64_t p = some_point();
        const std::uint64_t road = app.selected_road;
        WidgetResponse r;
        r.id = 7;
        r.activated = true;
        commit_continuous_edit(app, r, [](Doc&) {});
        r = WidgetResponse{};
        r.id = 7;
        r.edited = true;
        const float width = coin() ? uniform(6.0f, 16.0f) : app.doc.roads[road].points[p].width;
        commit_continuous_edit(app, r, [&](Doc& doc) { doc.roads[road].points[p].width = width; });
        r = WidgetResponse{};
        r.id = 7;
        r.deactivated = true;
        commit_continuous_edit(app, r, [](Doc&) {});
    }

    // A point appended some way on from the selected road's last one.
    void append_point() {
        if (!select_road()) return;
        const Vec3 last = app.doc.roads[app.selected_road].points.back().pos;
        const float a = uniform(0.0f, 6.2831855f), d = uniform(20.0f, 60.0f);
        append_point_to_selected_road(app, Vec3{last.x + d * std::cos(a), 0.0f, last.z + d * std::sin(a)});
    }

    void place_prop() {
        app.prop_model = coin() ? "gen/tyre_stack" : "gen/billboard";
        place_selected_prop(app, ground());
    }

    void move_prop() {
        app.selected_prop = pick(app.doc.props.size());
        app.gizmo_dragging = false;
        for (int k = 0; k < 2; ++k) {
            GizmoTransform t = prop_gizmo_transform(app.doc.props[*app.selected_prop]);
            t.translation += glm::dvec3(uniform(-5.0f, 5.0f), 0.0, uniform(-5.0f, 5.0f));
            apply_prop_gizmo_change(app, t);
        }
        app.gizmo_dragging = false;
    }

    // A stroke of three dabs of `tool`, often across a road.
    void stroke(Tool tool) {
        app.tool = tool;
        app.paint_channel = static_cast<std::uint32_t>(pick(4));
        app.sculpt_mode = coin() ? SculptMode::Raise : SculptMode::Lower;
        app.stroke_snapshot = app.doc;
        Vec3 at = ground();
        if (coin() && select_road()) {
            const std::vector<CtrlPt>& points = app.doc.roads[app.selected_road].points;
            at = points[pick(points.size())].pos;
        }
        const bool erase = coin();
        for (int dab = 0; dab < 3; ++dab) {
            const float x = at.x + 8.0f * static_cast<float>(dab), z = at.z;
            switch (tool) {
                case Tool::Sculpt: sculpt_stroke(app, x, z, 0.1f); break;
                case Tool::PaintGround: paint_ground_stroke(app, x, z, 0.1f); break;
                default: paint_tree_density_stroke(app, x, z, erase, 0.1f); break;
            }
        }
        finish_brush_stroke(app);
        app.tool = Tool::Select;
    }

    void rename() {
        app.name_edit = fmt::format("Track {}", ++names);
        commit_name_edit(app);
    }

    // A bridge as the crossings panel adds one, on a crossing, or dropped up to 25 m off it.
    void add_bridge() {
        const RoadCrossing c = app.crossings[pick(app.crossings.size())];
        const Vec2 off = coin() ? Vec2{0.0f} : Vec2{uniform(-25.0f, 25.0f), uniform(-25.0f, 25.0f)};
        commit_click_edit(app, [&](Doc& doc) { doc.bridges.push_back(Bridge{c.point + off, c.a.dir, 5.0f}); });
    }

    // A rebuild that no edit asked for: the racing line or the layout switched.
    void view_change() {
        if (coin()) {
            app.show_racing_line = !app.show_racing_line;
        } else {
            app.layout_index = pick(std::max<std::size_t>(app.doc.layouts.size(), 1));
        }
        rebuild_preview_scene(app);
    }

    void pushed(std::string before) {
        redo_texts.clear();
        undo_texts.push_back(std::move(before));
        if (undo_texts.size() > kMaxUndoSteps) undo_texts.pop_front();
    }
};

struct Edit {
    std::string_view name;
    int weight;
    Step step;
    std::function<bool(const Session&)> can;  // whether the edit applies (none: always)
    std::function<void(Session&)> run;
};

const std::vector<Edit>& edits() {
    const auto roads = [](const Session& s) { return !s.app.doc.roads.empty(); };
    const auto props = [](const Session& s) { return !s.app.doc.props.empty(); };
    const auto crossings = [](const Session& s) { return !s.app.crossings.empty(); };
    static const std::vector<Edit> table = {
        {"drag a point", 6, Step::Pushed, roads, [](Session& s) { s.drag_point(); }},
        {"drag a width", 3, Step::IfChanged, roads, [](Session& s) { s.drag_width(); }},
        {"append a point", 3, Step::Pushed, roads, [](Session& s) { s.append_point(); }},
        {"place a prop", 2, Step::Pushed, nullptr, [](Session& s) { s.place_prop(); }},
        {"move a prop", 2, Step::Pushed, props, [](Session& s) { s.move_prop(); }},
        {"delete a prop", 1, Step::Pushed, props, [](Session& s) { delete_prop(s.app, s.pick(s.app.doc.props.size())); }},
        {"sculpt stroke", 2, Step::IfChanged, nullptr, [](Session& s) { s.stroke(Tool::Sculpt); }},
        {"paint stroke", 2, Step::IfChanged, nullptr, [](Session& s) { s.stroke(Tool::PaintGround); }},
        {"tree stroke", 2, Step::IfChanged, nullptr, [](Session& s) { s.stroke(Tool::PaintTrees); }},
        {"rename", 2, Step::Pushed, nullptr, [](Session& s) { s.rename(); }},
        {"add a bridge", 2, Step::Pushed, crossings, [](Session& s) { s.add_bridge(); }},
        {"view change", 2, Step::None, nullptr, [](Session& s) { s.view_change(); }},
        {"frame", 1, Step::None, nullptr, [](Session& s) { s.frame(); }},
        {"undo", 9, Step::Undo, nullptr, [](Session& s) { undo_edit(s.app); }},
        {"redo", 5, Step::Redo, nullptr, [](Session& s) { redo_edit(s.app); }},
    };
    return table;
}

// `steps` random edits from `seed` on `project`; fails at the first Undo or Redo whose
// document is not the text of the state it returns to, or at a rebuild without an edit that
// changed the document, naming the seed, the step and the edit. Returns the edits that left
// a step in the history or took one back.
std::set<std::string_view> run_edits(std::string_view project_name, Doc project, std::uint64_t seed, int steps) {
    Session s(seed, std::move(project));
    std::set<std::string_view> stepped;
    int total = 0;
    for (const Edit& e : edits()) total += e.weight;
    std::string_view last_edit = "the start";
    for (int step = 1; step <= steps; ++step) {
        int draw = static_cast<int>(s.pick(static_cast<std::uint64_t>(total)));
        const Edit* edit = &edits().front();
        for (const Edit& e : edits()) {
            if (draw < e.weight) {
                edit = &e;
                break;
            }
            draw -= e.weight;
        }
        if (edit->can && !edit->can(s)) continue;
        const std::string where = fmt::format("{}, seed {}, step {} ({} after {})", project_name, seed, step, edit->name, last_edit);
        std::string before = saved_text(s.app.doc);
        const Doc before_doc = clone_doc(s.app.doc);
        edit->run(s);
        const std::string after = saved_text(s.app.doc);
        switch (edit->step) {
            case Step::Pushed:
                s.pushed(std::move(before));
                stepped.insert(edit->name);
                break;
            case Step::IfChanged:
                if (!(before_doc == s.app.doc)) {
                    s.pushed(std::move(before));
                    stepped.insert(edit->name);
                }
                break;
            case Step::None:
                if (after != before) {
                    ADD_FAILURE() << where << ": the document changed without an edit, at " << first_difference(after, before);
                    return stepped;
                }
                break;
            case Step::Undo:
            case Step::Redo: {
                const bool undo = edit->step == Step::Undo;
                auto& from = undo ? s.undo_texts : s.redo_texts;
                if (from.empty()) break;
                stepped.insert(edit->name);
                const std::string expected = std::move(from.back());
                from.pop_back();
                if (undo) {
                    s.redo_texts.push_back(std::move(before));
                } else {
                    s.undo_texts.push_back(std::move(before));
                }
                if (after != expected) {
                    ADD_FAILURE() << where << ": not the state's document, at " << first_difference(after, expected);
                    return stepped;
                }
                break;
            }
        }
        if (s.app.history.undo.size() != s.undo_texts.size() || s.app.history.redo.size() != s.redo_texts.size()) {
            ADD_FAILURE() << where << ": the history holds " << s.app.history.undo.size() << " undo and "
                          << s.app.history.redo.size() << " redo steps, not " << s.undo_texts.size() << " and "
                          << s.redo_texts.size();
            return stepped;
        }
        last_edit = edit->name;
    }
    return stepped;
}

// The sanitizer build runs the rebuilds unoptimised, ten times slower: it walks fewer edits,
// too few to meet every kind.
#if defined(KORVATH_ADDRESS_SANITIZER)
constexpr int kSteps = 20;
constexpr bool kMeetsEveryEdit = false;
#else
constexpr int kSteps = 300;
constexpr bool kMeetsEveryEdit = true;
#endif

// Every edit that can leave a step left one, and Undo and Redo each took one back: the run
// did what it is meant to.
void expect_every_edit_stepped(const std::set<std::string_view>& stepped) {
    if (!kMeetsEveryEdit || ::testing::Test::HasFailure()) return;
    for (const Edit& e : edits()) {
        if (e.step != Step::None) {
            EXPECT_TRUE(stepped.contains(e.name)) << e.name;
        }
    }
}

std::uint64_t runs() {
    const char* text = std::getenv("KORVATH_UNDO_RUNS");
    const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

TEST(UndoRedo, GiveBackTheSavedTextOfTheirStateOverBridgesNearSeveralCrossings) {
    for (std::uint64_t seed = 1; seed <= runs(); ++seed) {
        expect_every_edit_stepped(run_edits("crossings", crossings_project(), seed, kSteps));
    }
}

TEST(UndoRedo, GiveBackTheSavedTextOfTheirStateOnACircuitWithLayoutsAndAPitLane) {
    for (std::uint64_t seed = 1; seed <= runs(); ++seed) {
        expect_every_edit_stepped(run_edits("layouts", layouts_project(), 100 + seed, kSteps));
    }
}

}  // namespace
}  // namespace korvath
