#pragma once
// Vectors compared component by component, for the geometry tests.

#include <gtest/gtest.h>

#include "vec.hpp"

namespace korvath::test {

// Each component of `a` within `tol` of the same component of `b`.
inline void expect_near(Vec3 a, Vec3 b, float tol = 1e-4f) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

}  // namespace korvath::test
