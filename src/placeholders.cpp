// Placeholder bodies of calls into parts of the editor that are not built yet: each shows or
// does nothing. Whoever builds the real body deletes its placeholder here in the same change.

#include "checks.hpp"
#include "render/renderer.hpp"

namespace korvath {

void create_renderer(Host&) {}


std::vector<TrackIssue> run_track_checks(const Doc&, ModelTable&) { return {}; }

}  // namespace korvath
