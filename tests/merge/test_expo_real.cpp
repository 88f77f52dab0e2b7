// Exposure estimation on the real brackets of the shared test data: the
// times estimated from the photographs' mean levels against the
// relative exposures their EXIF gives (time x ISO / f-number^2). Every step
// between neighbouring exposures is estimated within a factor 1.5 of its
// EXIF ratio; the figures measured are recorded too, so any change shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "jpeg_decode.h"
#include "test_support.h"
#include "wq_exif.h"
#include "wq_expo.h"

namespace {

struct Bracket {
    const char* dir;
    std::vector<const char*> files;
    int denom;
    // Ratios to the shortest exposure: from EXIF, and as this estimate gives
    // them (measured; the photographs are decoded at 1/denom size).
    std::vector<double> exifRatio;
    std::vector<double> estimatedRatio;
};

struct Row {
    std::string file;
    int level;         // mean level x 256
    double exif;       // relative exposure from EXIF
    double estimated;  // time from guess_ev
};

std::vector<Row> estimate(const Bracket& b) {
    const auto dir = tvtest::shared_testdata() / "brackets" / b.dir;
    std::vector<Row> rows;
    std::vector<uint8_t> src;
    int w = 0, h = 0;
    for (const char* f : b.files) {
        tvtest::Image8 img;
        EXPECT_TRUE(tvtest::decode_jpeg(dir / f, img, b.denom)) << f;
        if (rows.empty()) w = img.width, h = img.height;
        EXPECT_EQ(img.width, w);
        EXPECT_EQ(img.height, h);
        src.insert(src.end(), img.px.begin(), img.px.end());
        ExifInfo info;
        EXPECT_EQ(getExifData((dir / f).c_str(), EXIF_KIND_JPEG, &info), 1) << f;
        const double n = info.fNumber > 0 ? info.fNumber : 1.0;
        rows.push_back({f, 0, info.exposureTime * std::max(info.iso, 1) / (n * n), 0.0});
    }
    const int n = int(rows.size());
    std::vector<int> levels(n);
    std::vector<float> times(n);
    EXPECT_EQ(mean_levels(n, w, h, 3 * w, 3, 8, src.data(), levels.data()), n);
    for (int k = 0; k < n; ++k) rows[k].level = levels[k];
    EXPECT_EQ(guess_ev(0, n, levels.data(), times.data(), 0.0f), n);
    for (int k = 0; k < n; ++k) rows[k].estimated = times[k];
    return rows;
}

double span_ev(const std::vector<Row>& rows, double Row::*field) {
    double lo = 1e30, hi = 0;
    for (const Row& r : rows) lo = std::min(lo, r.*field), hi = std::max(hi, r.*field);
    return std::log2(hi / lo);
}

TEST(ExposureEstimateRealBrackets, EstimatedAgainstExifRatios) {
    TV_REQUIRE_TESTDATA();
    // The photographs of each bracket from the shortest exposure to the
    // longest. The estimate reads mean levels x 256, one scale for all. From
    // the percentile brightness codes, the two darkest St. Louis photographs
    // (medians of bin 1 and 2) were coded by their raw 95 % bins (18, 108)
    // and the brighter two by median x 256 (6400, 29952): the 8:1 step
    // across that change of scale read as some 185:1 (ratios 1, 7.2, 1333,
    // 15994), and Venice's 4:1 steps read as 6.7:1 and 8:1 from its medians.
    const Bracket brackets[] = {
        {"stlouis_arch",
         {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
          "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
         4,
         {1, 7.5, 60, 450},
         {1, 6.968, 39.30, 222.99}},
        {"venice_handheld_aeb",
         {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"},
         2,
         {1, 4, 16},
         {1, 4.692, 27.51}},
        // The complete 5-frame auto-bracket (one ISO change) and the
        // incomplete 2-frame one.
        {"sony_rx100m6_sequence",
         {"DSC08199.JPG", "DSC08197.JPG", "DSC08196.JPG", "DSC08198.JPG", "DSC08200.JPG"},
         1,
         {1, 1.6, 2.4, 3.692, 6},
         {1, 1.641, 2.722, 4.351, 6.948}},
        {"sony_rx100m6_sequence", {"DSC08195.JPG", "DSC08194.JPG"}, 1, {1, 1.667}, {1, 1.545}},
    };
    for (const Bracket& b : brackets) {
        SCOPED_TRACE(b.dir);
        const std::vector<Row> rows = estimate(b);
        const Row& ref = rows.front();  // the shortest exposure
        std::printf("%s\n  %-34s %7s %12s %12s %12s\n", b.dir, "file", "level", "EXIF ratio",
                    "estimated", "step/EXIF");
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row& r = rows[k];
            const double step =
                k == 0 ? 1.0 : (r.estimated / rows[k - 1].estimated) / (r.exif / rows[k - 1].exif);
            std::printf("  %-34s %7d %12.3f %12.3f %12.3f\n", r.file.c_str(), r.level,
                        r.exif / ref.exif, r.estimated / ref.estimated, step);
        }
        std::printf("  span: EXIF %.2f EV, estimated %.2f EV\n", span_ev(rows, &Row::exif),
                    span_ev(rows, &Row::estimated));
        ASSERT_EQ(rows.size(), b.exifRatio.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            SCOPED_TRACE(rows[k].file);
            EXPECT_NEAR(rows[k].exif / ref.exif, b.exifRatio[k], 1e-3 * b.exifRatio[k]);
            EXPECT_NEAR(rows[k].estimated / ref.estimated, b.estimatedRatio[k],
                        0.03 * b.estimatedRatio[k]);
            if (k == 0) continue;
            // Each step keeps the EXIF order and lies within a factor 1.5 of
            // the EXIF step.
            const double est = rows[k].estimated / rows[k - 1].estimated;
            const double exif = rows[k].exif / rows[k - 1].exif;
            EXPECT_GT(est, 1.0);
            EXPECT_LT(est, 1.5 * exif);
            EXPECT_GT(est, exif / 1.5);
        }
    }
}

}  // namespace
