#pragma once
// Writing an App's rebuild caches from a test or benchmark: to set up a shaping no job made,
// or to start a rebuild from nothing kept, which no edit reaches.

#include "app.hpp"

namespace korvath {

struct RebuildCachesForTests {
    static RebuildCaches& of(App& app) { return app.caches(RebuildKey{}); }
};

inline RebuildCaches& writable_caches(App& app) { return RebuildCachesForTests::of(app); }

}  // namespace korvath
