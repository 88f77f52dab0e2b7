// Every public engine header in one translation unit with the standard
// headers and libraw's, which bring std::lerp and the C maths functions into
// the global namespace: a global name of ours that collides with one of
// theirs fails to compile here. The headers come after the standard ones;
// test_all_headers_first.cpp includes them the other way round.
#include <algorithm>
#include <cmath>
#include <math.h>
#include <numeric>
#include <libraw/libraw.h>

#include "all_engine_headers.h"

#include <gtest/gtest.h>

TEST(EngineHeaders, CompileWithTheStandardHeaders) {
    // Our lerp lives in namespace tv and agrees with the standard one.
    EXPECT_FLOAT_EQ(tv::lerp(2.0f, 6.0f, 0.25f), std::lerp(2.0f, 6.0f, 0.25f));
    EXPECT_FLOAT_EQ(tv::lerp(-1.0f, 1.0f, 0.5f), 0.0f);
}
