// Chromatic-aberration correction on the St. Louis night photographs. With
// a known aberration added the correction removes most of it, as on daylight
// photographs. Without one, the fields fitted at a quarter of the size stay
// within 0.2 px, but at half size the +1.18 EV photograph gets fields of
// 0.8 px (red) and 1.6 px (blue), and at full size 2.4 px, while its red and
// blue lie within 0.2 px of green: the edge responses of the dark channels
// mislead the fit. The fit is kept as it is (the figures below are the ones
// it gives, so any change shows); the correction measures the
// misregistration before and after each field and keeps a channel that the
// field would not line up better. Larger images than the engine tests use,
// so not labelled engine.
#include <gtest/gtest.h>

#include "ca_real_measure.h"
#include "test_support.h"

namespace {

TEST(CaCorrectNightPhotos, AddedAberrationIsRemoved) {
    TV_REQUIRE_TESTDATA();
    tvca::check_added_aberration({"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 4});
}

TEST(CaCorrectNightPhotos, CorrectionNeverAddsAShift) {
    TV_REQUIRE_TESTDATA();
    // +1.18 EV at full and half size is where the fit is misled (fields of
    // 2.4 and 1.6 px on channels within 0.2 px): the correction keeps red
    // and blue as they are. At a quarter size the fields are right and
    // applied. The daylight photographs, nearly free of aberration, are kept
    // or moved by no more than the measurement varies.
    for (const tvca::Photo& ph :
         {tvca::Photo{"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 1},
          tvca::Photo{"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 2},
          tvca::Photo{"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 4},
          tvca::Photo{"brackets/venice_handheld_aeb/IMG_4209.jpg", 1},
          tvca::Photo{"jpeg/landscape_6.jpg", 1}})
        tvca::check_no_added_shift(ph);
}

TEST(CaCorrectNightPhotos, FieldsFittedWithoutAberration) {
    TV_REQUIRE_TESTDATA();
    tvca::check_fields({"brackets/stlouis_arch/StLouisArchMultExpEV-4.72.jpeg", 4, 0.0, 0.0});
    tvca::check_fields({"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 4, 0.2, 0.2});
    tvca::check_fields({"brackets/stlouis_arch/StLouisArchMultExpEV+1.18.jpeg", 2, 0.8, 1.6});
}

}  // namespace
