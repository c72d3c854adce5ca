#pragma once
// The track checks: what is wrong or risky in a project, listed after every preview rebuild.
// Only layouts that cannot be built are errors; errors block the export.

#include <optional>
#include <string>
#include <vector>

#include "doc.hpp"
#include "props.hpp"
#include "vec.hpp"

namespace korvath {

struct TrackIssue {
    std::string message;
    std::optional<Vec3> pos;  // where the finding is, local metres; none for the whole project
    bool is_error = false;
};

// The findings of the resolved document, errors first. Never fails.
std::vector<TrackIssue> run_track_checks(const Doc& doc, ModelTable& models);

}  // namespace korvath
