// Exposure estimation on the real brackets of the shared test data: the
// times estimated from the photographs' brightness codes against the
// relative exposures their EXIF gives (time x ISO / f-number^2). The
// estimate is an empirical table, not a measurement; these figures record
// how far it lands on real sets, and the test fails if that changes.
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
    int code;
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
    std::vector<int> codes(n);
    std::vector<float> times(n);
    EXPECT_EQ(mediane_images(n, w, h, 3 * w, 3, 8, src.data(), codes.data()),
              int(0.5 * double(w) * h));
    for (int k = 0; k < n; ++k) rows[k].code = codes[k];
    EXPECT_EQ(guess_ev(0, n, codes.data(), times.data(), 0.0f), n);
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
    const Bracket brackets[] = {
        {"stlouis_arch",
         {"StLouisArchMultExpEV-4.72.jpeg", "StLouisArchMultExpEV-1.82.jpeg",
          "StLouisArchMultExpEV+1.18.jpeg", "StLouisArchMultExpEV+4.09.jpeg"},
         4,
         {1, 7.5, 60, 450},
         // The two darkest have medians of bin 4 or less, so their codes are
         // their 95 % bins (18, 108), while the brighter two are median x 256
         // (6400, 29952): across that change of scale the 8:1 step between
         // the second and third reads as some 185:1.
         {1, 7.217, 1333.1, 15994}},
        {"venice_handheld_aeb",
         {"IMG_4210.jpg", "IMG_4209.jpg", "IMG_4211.jpg"},
         2,
         {1, 4, 16},
         {1, 6.747, 53.67}},
    };
    for (const Bracket& b : brackets) {
        SCOPED_TRACE(b.dir);
        const std::vector<Row> rows = estimate(b);
        const Row& ref = rows.front();  // the shortest exposure
        std::printf("%s\n  %-34s %7s %12s %12s\n", b.dir, "file", "code", "EXIF ratio",
                    "estimated");
        for (const Row& r : rows)
            std::printf("  %-34s %7d %12.3f %12.3f\n", r.file.c_str(), r.code, r.exif / ref.exif,
                        r.estimated / ref.estimated);
        std::printf("  span: EXIF %.2f EV, estimated %.2f EV\n", span_ev(rows, &Row::exif),
                    span_ev(rows, &Row::estimated));
        ASSERT_EQ(rows.size(), b.exifRatio.size());
        for (size_t k = 0; k < rows.size(); ++k) {
            SCOPED_TRACE(rows[k].file);
            EXPECT_NEAR(rows[k].exif / ref.exif, b.exifRatio[k], 1e-3 * b.exifRatio[k]);
            // The estimate keeps the EXIF order and lands where it was measured.
            EXPECT_NEAR(rows[k].estimated / ref.estimated, b.estimatedRatio[k],
                        0.03 * b.estimatedRatio[k]);
            if (k > 0) {
                EXPECT_GT(rows[k].estimated, rows[k - 1].estimated);
            }
        }
    }
}

}  // namespace
