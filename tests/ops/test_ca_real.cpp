// Chromatic-aberration correction on real daylight photographs: with a known
// lateral aberration added (red and blue scaled radially about the image
// centre) the red/blue misregistration against green falls to a third or
// less; without one, the fitted fields stay within the 0.25 px asked of the
// correction.
#include <gtest/gtest.h>

#include "ca_real_measure.h"
#include "test_support.h"

namespace {

TEST(CaCorrectRealPhotos, AddedAberrationIsRemoved) {
    TV_REQUIRE_TESTDATA();
    tvca::check_added_aberration({"brackets/venice_handheld_aeb/IMG_4209.jpg", 2});
    tvca::check_added_aberration({"jpeg/landscape_6.jpg", 1});
}

TEST(CaCorrectRealPhotos, FieldsFittedWithoutAberration) {
    TV_REQUIRE_TESTDATA();
    tvca::check_fields({"brackets/venice_handheld_aeb/IMG_4209.jpg", 2, 0.0, 0.2});
    tvca::check_fields({"jpeg/landscape_6.jpg", 1, 0.0, 0.0});
}

}  // namespace
