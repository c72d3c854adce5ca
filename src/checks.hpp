#pragma once
// The track checks: what is wrong or risky in a project, listed after every preview rebuild
// and before every export. Only layouts that cannot be built are errors; errors block the
// export, every other finding is a warning. A layout whose lap's asphalt spans more than its
// AI lines' grid can hold (2048 cells of 10 m less 350 m on each side: 19780 m) cannot be
// exported: "The track is {:.0f} m across, more than the {:.0f} m its AI lines can cover."
//
// Findings come in this order: layout errors, then the name, gradient, corner, pit-lane
// (the main road's pit-lane ends, then layout by layout the ends a layout's shortcuts leave
// off its lap, whose layouts get no AI pit lane), crossing and bridge, deck, banking and
// solid-prop warnings. Numbers in messages are
// fixed-point; a value that is not finite (NaN banking, widths, heights) gives no finding
// rather than "nan" in a message, and a finding at a place that is not finite (a banked
// control point of a damaged file) has no position.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bridge.hpp"
#include "doc.hpp"
#include "export/dummies.hpp"
#include "lap.hpp"
#include "props.hpp"
#include "road.hpp"
#include "vec.hpp"
#include "workers.hpp"

namespace korvath {

struct TrackIssue {
    std::string message;
    std::optional<Vec3> pos;  // where the finding is, local metres; none for the whole project
    bool is_error = false;
    bool operator==(const TrackIssue&) const = default;
};

// One run of steep 10-sample windows of a road.
struct SteepStretch {
    Vec3 pos{0.0f};      // the pos of the sample where the run's first window starts
    float grade = 0.0f;  // the run's largest rise over run (0.18 for 18 %)
    bool operator==(const SteepStretch&) const = default;
};

inline constexpr float kSteepGrade = 0.18f;

// The findings of a resolved document (resolve_doc), errors first, each group in the order
// above. `models` is the model table the solid props are built through. Never fails.
std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models);

// The same with every road's 1 m samples at hand (sample_all_roads_1m of doc.roads).
std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples);

// The same with the roads' crossings at hand too (find_road_crossings of doc.roads and
// `samples`), its layouts and props examined side by side on `workers`: the same findings
// in the same order. The model table is read on the calling thread only.
std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples,
                                         std::span<const RoadCrossing> crossings, Workers& workers);

// What the checks find of one layout, from its lap (build_layout_lap) and, when the lap is
// built, its dummies (build_ac_dummies): the lap's or the dummies' failure, else a lap too
// wide for the AI lines (lap_too_wide_for_ai_lines); and for a layout that uses the pit
// lane, the ends of the pit road its lap leaves behind (pit_ends_off_lap).
struct LayoutFindings {
    std::optional<std::string> failure;
    std::vector<PitEndOffLap> off_lap;
};
LayoutFindings layout_findings(const Doc& doc, std::span<const std::vector<RoadSample>> samples, const Layout& layout,
                               const Result<Lap>& lap, const Result<std::vector<AcDummy>>& dummies);

// Parts of the checks that a caller worked out already, each as the checks would: a caller
// that builds every layout's lap anyway, or keeps parts whose inputs did not change, passes
// them in and the checks make only the rest.
struct KnownFindings {
    // layout_findings of layout_by_index(doc, i) for every i < max(layouts, 1); empty: made here.
    std::span<const LayoutFindings> layouts;
    // solid_prop_findings of the same inputs; null: made here.
    const std::vector<TrackIssue>* solid_props = nullptr;
};

// run_track_checks over the roads' crossings with what `known` holds taken as given: the
// same findings in the same order.
std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models,
                                         std::span<const std::vector<RoadSample>> samples,
                                         std::span<const RoadCrossing> crossings, Workers& workers,
                                         const KnownFindings& known);

// The warnings of the solid props that stand on the asphalt, in the order the checks list
// them. Reads doc.props, the props' models (through `models`) and the samples alone.
std::vector<TrackIssue> solid_prop_findings(const Doc& doc, ModelTable& models,
                                            std::span<const std::vector<RoadSample>> samples, Workers* workers);

// What a search of the solid props found run by run of props, for the next search of the
// same solid props and models to keep the runs that no changed road comes near.
struct SolidPropSearch {
    std::vector<std::uint64_t> stamps;  // per road, equal only where its samples are
    std::vector<std::shared_ptr<RoadPointHash>> hashes;  // per road; rebound to its samples at each use
    std::vector<std::vector<Vec3>> standing;             // per run, the vertices on some road's asphalt
    std::vector<std::vector<std::uint32_t>> near;        // per run, the roads some prop of it came near
};

// solid_prop_findings, taking from `before` (the search of the same solid props with the
// same models, over roads whose stamps it holds; null: none) what no road of another stamp
// can change, and leaving this search in `made`. The same findings.
std::vector<TrackIssue> solid_prop_findings(const Doc& doc, ModelTable& models,
                                            std::span<const std::vector<RoadSample>> samples,
                                            std::span<const std::uint64_t> stamps, Workers* workers,
                                            const SolidPropSearch* before, SolidPropSearch& made);

// The failure of a lap whose asphalt spans more than its AI lines' grid can hold ("The
// track is {:.0f} m across, ..." above; a width of 3e38 m gives one), or none. The export
// refuses such a layout with it before it builds anything.
std::optional<std::string> lap_too_wide_for_ai_lines(std::span<const RoadSample> lap);

// The steep stretches of a road in road order: window i (samples i and i + 10, none with
// 10 samples or fewer) has the grade |dy| / max(ds, 0.001) and is steep above 0.18; each run
// of consecutive steep windows is one stretch. A grade that is not finite is not steep.
std::vector<SteepStretch> find_steep_stretches(std::span<const RoadSample> samples);

// Appends one warning per stretch: "{grade x 100:.0f}% gradient: steeper than most cars can
// manage." at the stretch's position. The caller passes at most 3.
void format_gradient_issues(std::span<const SteepStretch> stretches, std::vector<TrackIssue>& out);

// Copies of the props whose `solid` is set, in order.
std::vector<Prop> collect_solid_props(std::span<const Prop> props);

// Copies, in order, of the samples within half_deck + ramp of the lift's s along a road of
// `length` m (the s of its last sample), the short way round when `closed`.
std::vector<RoadSample> collect_ramp_samples(std::span<const RoadSample> samples, const BridgeLift& lift, bool closed,
                                             float length);

}  // namespace korvath
