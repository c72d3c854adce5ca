#pragma once
// The resolved copy of a document, from which the preview, the export and the test drive
// all build: pit lanes joined to the main road, shortcut ends on it, roads lifted over
// their bridges and the automatic props appended. The live document is never changed.

#include "doc.hpp"

namespace korvath {

// The resolved copy of `doc`. Pit lanes are joined and shortcut ends snapped, then the
// bridges lift the roads they carry. When some road got a lift, the joining and snapping
// run once more on the document's own roads carrying those lifts, so tapers and snapped
// ends follow the raised heights (the bridges are not raised a second time). The
// automatic props follow the document's own props. Never fails; without a main road,
// pit lanes, shortcuts or bridges the roads come back as they are.
Doc resolve_doc(const Doc& doc);

}  // namespace korvath
