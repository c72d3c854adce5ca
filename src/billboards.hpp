#pragma once
// Props that a document places by itself along its main road.

#include <vector>

#include "doc.hpp"

namespace korvath {

// The automatic props of `doc` (the resolved copy being built: roads joined, snapped and
// lifted), to follow its own props: billboards (model "gen/billboard", showing the
// document's images in turn) along the longest straight and before the braking zones when
// auto_billboards is on, and lamp posts (model "gen/lamp") every max(every_m, 10) m on
// alternating sides when night is present, all along the first Main road of at least 3
// control points, each clear of every road's dressing. Not placed yet: the list is empty
// until the placement is built.
std::vector<Prop> place_auto_billboards(const Doc& doc);

}  // namespace korvath
