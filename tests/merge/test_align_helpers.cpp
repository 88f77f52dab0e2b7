// Feature detection, matching helpers, the translation-only alignment and
// the small alignment helpers, on hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "align_scene.h"
#include "wq_align_old.h"
#include "wq_features.h"
#include "wq_matching.h"
#include "wq_transform.h"

namespace {

using namespace aligntest;

// Assumes three interleaved 8-bit samples per pixel and returns one grey byte per pixel, the
// layout the detector calls below are given.
std::vector<unsigned char> grey_of(const std::vector<uint8_t>& rgb, int w, int h) {
    std::vector<unsigned char> g(size_t(w) * h);
    greyscale(w, h, 3, 8, 0, rgb.data(), g.data());
    return g;
}

// Output arrays for one detector run. They hold 1310 entries because the scan may store one
// feature more than its limit: the default limit of 1309 fills at most 1310. Each feature owns 64
// consecutive floats in d.
struct Detected {
    std::vector<int> x = std::vector<int>(1310), y = std::vector<int>(1310),
                     s = std::vector<int>(1310);
    std::vector<float> d = std::vector<float>(1310 * 64);
    int count = 0;
};

// Runs the detector with zero offsets. A maxFeatures above 1309 could write past the arrays of
// Detected.
Detected detect(const std::vector<unsigned char>& g, int w, int h, int maxFeatures = 1309) {
    Detected f;
    f.count = wqdetect(1, w, h, maxFeatures, 0, 0, g.data(), nullptr, f.x.data(), f.y.data(),
                       f.s.data(), f.d.data());
    return f;
}

// ---- Brightness order and grey conversion.

TEST(Features, BrightnessOrderAndMeanLuma) {
    const int w = 4, h = 2, n = 3;
    // The photographs lie one after another, so sample i of photograph k is at k * w * h * 3 + i.
    std::vector<uint16_t> buf(size_t(n) * w * h * 3);
    // The low byte of 255 tells truncation from rounding: 51455 / 256 is 200.996, which must count
    // as 200 and not 201.
    const uint16_t level[3] = {100 * 256, 200 * 256 + 255, 50 * 256};
    for (int k = 0; k < n; ++k)
        for (int i = 0; i < w * h * 3; ++i) buf[size_t(k) * w * h * 3 + i] = level[k];
    float bright[3];
    int order[3];
    EXPECT_EQ(classementImages(n, w, h, 3, 16, buf.data(), bright, order), 3);
    // The order runs from brightest to darkest: levels 200, 100, 50 belong to photographs 1, 0, 2.
    EXPECT_EQ(order[0], 1);
    EXPECT_EQ(order[1], 0);
    EXPECT_EQ(order[2], 2);
    // 16-bit samples count by their high byte: (54 + 183 + 19) x 200 >> 8.
    EXPECT_FLOAT_EQ(bright[1], 200.0f);
    EXPECT_FLOAT_EQ(bright[2], 50.0f);
    // The result is the number of photographs, so an empty set gives 0.
    EXPECT_EQ(classementImages(0, w, h, 3, 16, buf.data(), bright, order), 0);
    // An unsupported depth sums nothing.
    EXPECT_EQ(classementImages(n, w, h, 3, 12, buf.data(), bright, order), 3);
    // The call still reports three photographs, so a caller cannot learn from the return value
    // that the depth was refused; only the zero mean shows it.
    EXPECT_EQ(bright[0], 0.0f);
}

TEST(Features, GreyscaleUsesFirstMiddleAndLastSample) {
    // Sample 2 must not count. For the second pixel 183 x 200 = 36600 gives 142 after the shift by
    // 8; taking sample 2 (100) as the last one would give 38500 and so 150.
    const uint8_t px[2 * 4] = {255, 0, 0, 9, 0, 200, 100, 0};  // spp 4: samples 0, 1, 3
    unsigned char g[2] = {7, 7};
    EXPECT_EQ(greyscale(2, 1, 4, 8, 0, px, g), 1);
    EXPECT_EQ(g[0], (54 * 255 + 183 * 0 + 19 * 9) >> 8);
    EXPECT_EQ(g[1], (54 * 0 + 183 * 200 + 19 * 0) >> 8);
    // A depth of 10 bits returns 0 and must leave the output as it was, which the preset 7 makes
    // visible.
    unsigned char untouched[2] = {7, 7};
    EXPECT_EQ(greyscale(2, 1, 4, 10, 0, px, untouched), 0);
    EXPECT_EQ(untouched[0], 7);
}

// Box sums of an integral image: corners inclusive, the rectangle clipped to
// the image (a column past a row's end must not read the next row).
TEST(Features, BoxSumIsClippedToTheImage) {
    const int w = 4, h = 4;
    std::vector<int> I(size_t(w) * h);
    // In an image of ones the integral at (x, y) is the number of pixels in the rectangle from (0,
    // 0) to (x, y), so each expected sum below is simply a count of pixels.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) I[size_t(y) * w + x] = (x + 1) * (y + 1);  // all ones
    // Corners x0, y0, x1, y1, then the sum. {-3, -2, 1, 0} keeps columns 0 to 1 of row 0 and gives
    // 2; {2, 0, 5, 1} keeps columns 2 to 3 of rows 0 to 1 and gives 4. In the last case x1 lies
    // left of x0, so the rectangle is empty and the sum 0.
    struct Case {
        int x0, y0, x1, y1, expected;
    } cases[] = {
        {0, 0, 3, 3, 16}, {1, 1, 2, 2, 4}, {-3, -2, 1, 0, 2},
        {2, 0, 5, 1, 4},  {3, 2, 3, 2, 1}, {2, 2, 1, 3, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wqsubcalc(I.data(), w, 0, c.x0, c.y0, c.x1, c.y1), c.expected)
            << c.x0 << "," << c.y0 << " .. " << c.x1 << "," << c.y1;
}

// ---- Detector.

TEST(Features, FlatAndSmallRegionsGiveNoFeature) {
    // A constant image has no second derivative at any place, so there is nothing to detect
    // whatever its size.
    std::vector<unsigned char> flat(size_t(200) * 150, 128);
    EXPECT_EQ(detect(flat, 200, 150).count, 0);
    const auto scene = grey_of(blob_scene(200, 150), 200, 150);
    // One pixel short of the 43 needed on each side. The crop comes from a textured scene, so the
    // size, not a lack of contrast, explains the count of 0.
    std::vector<unsigned char> small(42 * 42);
    // The rows are copied one at a time because the source row is 200 pixels long and the crop's
    // only 42.
    for (int y = 0; y < 42; ++y) memcpy(&small[size_t(y) * 42], &scene[size_t(y) * 200], 42);
    EXPECT_EQ(detect(small, 42, 42).count, 0);
}

// A 43 x 43 region has one candidate position, (21, 21): a blob centred
// there is found, with the sign of its Laplacian.
TEST(Features, SingleCandidateOfA43PixelRegion) {
    // The dark blob and the bright one use the same shape, so only the sign of the response should
    // differ.
    for (int sign : {-1, 1}) {
        std::vector<unsigned char> g(43 * 43);
        for (int y = 0; y < 43; ++y)
            for (int x = 0; x < 43; ++x) {
                const double d2 = (x - 21) * (x - 21) + (y - 21) * (y - 21);
                // A Gaussian with a standard deviation of 3 pixels (2 x 9 = 18). The values stay
                // between 28 and 228, so the cast to a byte cannot wrap.
                g[size_t(y) * 43 + x] = (unsigned char)(128 + sign * 100 * std::exp(-d2 / 18.0));
            }
        const Detected f = detect(g, 43, 43);
        // The checks that follow read entry 0, which is filled only if a feature was found.
        ASSERT_EQ(f.count, 1) << sign;
        EXPECT_EQ(f.x[0], 21);
        EXPECT_EQ(f.y[0], 21);
        EXPECT_GE(f.s[0], -70);
        EXPECT_LE(f.s[0], 70);
        // A bright blob has a negative second derivative.
        if (sign > 0)
            EXPECT_LE(f.s[0], 0);
        else
            EXPECT_GE(f.s[0], 0);
        // The descriptor has unit length, so its squared elements add up to 1.
        float sum = 0;
        for (int i = 0; i < 64; ++i) sum += f.d[size_t(i)] * f.d[size_t(i)];
        EXPECT_NEAR(sum, 1.0f, 1e-4f);
    }
}

TEST(Features, ScanStopsAfterMaxFeaturesPlusOne) {
    const int w = 320, h = 240;
    const auto g = grey_of(blob_scene(w, h), w, h);
    const Detected all = detect(g, w, h);
    // The scene must offer well over 11 features, or the limit of 10 in the next run would cut
    // nothing off.
    ASSERT_GT(all.count, 40);
    const Detected few = detect(g, w, h, 10);
    // The limit is passed by one before the scan ends: 10 yields 11. Callers must size their
    // arrays for maxFeatures + 1.
    EXPECT_EQ(few.count, 11);
    for (int i = 0; i < few.count; ++i) {
        // Positions keep at least 20 pixels from the left and right edges: for a width of 320 they
        // lie within 20 to 299.
        EXPECT_GE(few.x[size_t(i)], 20);
        EXPECT_LE(few.x[size_t(i)], w - 21);
    }
    // Offsets move the coordinates only.
    Detected off;
    // Image and limit are those of the run before, so entry 0 is the same feature and differs only
    // by the offsets (100, 7).
    EXPECT_EQ(wqdetect(1, w, h, 10, 100, 7, g.data(), nullptr, off.x.data(), off.y.data(),
                       off.s.data(), off.d.data()),
              11);
    EXPECT_EQ(off.x[0], few.x[0] + 100);
    EXPECT_EQ(off.y[0], few.y[0] + 7);
    // A missing image and a limit of 0 are both refused with -2.
    EXPECT_EQ(wqdetect(1, w, h, 10, 0, 0, nullptr, nullptr, off.x.data(), off.y.data(),
                       off.s.data(), off.d.data()),
              -2);
    EXPECT_EQ(wqdetect(1, w, h, 0, 0, 0, g.data(), nullptr, off.x.data(), off.y.data(),
                       off.s.data(), off.d.data()),
              -2);
}

// The descriptor survives a change of exposure: scaling the grey values
// leaves it (unit length) and the Laplacian sign unchanged up to rounding.
TEST(Features, DescriptorIgnoresExposure) {
    const int w = 240, h = 180;
    auto g = grey_of(blob_scene(w, h), w, h);
    // Halving cuts the fraction off, for example 201 becomes 100, so the dark image is not an
    // exact multiple of the bright one.
    auto dark = g;
    for (unsigned char& v : dark) v = (unsigned char)(v / 2);
    const Detected a = detect(g, w, h);
    // The positions come from the bright image and the descriptors are computed again at those
    // places, so a difference cannot stem from the detector choosing other points.
    std::vector<int> x(a.x.begin(), a.x.begin() + a.count), y(a.y.begin(), a.y.begin() + a.count);
    // A copy, since the signs are read back from sb after the call and compared with the bright
    // image's values in a.s.
    std::vector<int> sb(a.s.begin(), a.s.begin() + a.count);
    std::vector<int> integral(size_t(w) * h);
    // Builds the integral image in one pass: the running sum of this row plus the total stored
    // directly above. Row 0 has nothing above it and adds 0.
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0, row = 0; xx < w; ++xx) {
            row += dark[size_t(yy) * w + xx];
            integral[size_t(yy) * w + xx] = row + (yy ? integral[size_t(yy - 1) * w + xx] : 0);
        }
    std::vector<float> db(size_t(a.count) * 64);
    ASSERT_EQ(wqdescriptor(a.count, w, x.data(), y.data(), sb.data(), integral.data(), db.data()),
              a.count);
    // Halving rounds each grey value, so a Laplacian near 0 may flip: allow a
    // few.
    int flips = 0, far = 0;
    for (int i = 0; i < a.count; ++i) {
        // Adds 1 when exactly one of the two values is negative; 0 counts as not negative.
        flips += (sb[size_t(i)] < 0) != (a.s[size_t(i)] < 0);
        float dist = 0;
        for (int j = 0; j < 64; ++j) {
            const float e = db[size_t(i) * 64 + j] - a.d[size_t(i) * 64 + j];
            dist += e * e;
        }
        // This is a squared distance: 0.01 corresponds to a length of 0.1 between two unit
        // vectors.
        far += dist > 0.01f;
    }
    // At most one feature in twenty may differ: 100 features allow 5. Multiplying keeps the test
    // in integers, where count / 20 would round down.
    EXPECT_LE(flips * 20, a.count);
    EXPECT_LE(far * 20, a.count);
}

// ---- Matching.

struct Pairs {
    // Room for eight pairs, the same 8 that is passed to find_paires as its first argument.
    std::vector<int> x1 = std::vector<int>(8), y1 = std::vector<int>(8), x2 = std::vector<int>(8),
                     y2 = std::vector<int>(8);
    std::vector<float> d = std::vector<float>(8);
};

TEST(Matching, ScaleWindowAndShiftLimits) {
    std::vector<float> unit(64, 0.0f), other(64, 0.0f);
    // The query is a unit vector along the first axis, which makes the squared distances below
    // easy to work out by hand.
    unit[0] = 1, other[1] = 1;
    const int x1[1] = {50}, y1[1] = {50}, s1[1] = {0};
    // Both candidates carry the query's own descriptor, so only scale and position decide. With
    // the query at x = 50 and a limit of 20, x = 80 and 81 are 30 and 31 away and fail, 69 is 19
    // away and passes, and 90 is 40 away and fails.
    struct Case {
        const char* name;
        int x2[2], y2[2], s2[2];
        int maxShiftX;
        int expected;
    } cases[] = {
        // The first candidate above the scale window ends the scan even
        // though an identical feature follows.
        {"scale_stop", {50, 50}, {50, 50}, {60, 0}, 20, 0},
        {"scale_order", {50, 50}, {50, 50}, {0, 60}, 20, 1},
        {"beyond_max_shift_x", {80, 81}, {50, 50}, {0, 0}, 20, 0},
        {"within_max_shift_x", {69, 90}, {50, 50}, {0, 0}, 20, 1},
    };
    std::vector<float> d2(128);
    for (const Case& c : cases) {
        std::copy(unit.begin(), unit.end(), d2.begin());
        std::copy(unit.begin(), unit.end(), d2.begin() + 64);
        Pairs p;
        EXPECT_EQ(
            find_paires(8, c.maxShiftX, 20, 1, x1, y1, s1, unit.data(), 2, c.x2, c.y2, c.s2,
                        d2.data(), p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.d.data()),
            c.expected)
            << c.name;
    }
    // An ambiguous best (ratio above 0.4) is refused; a clear one accepted.
    const int xs[2] = {50, 52}, ys[2] = {50, 50}, ss[2] = {0, 0};
    // Candidate 0 starts at element 0 and candidate 1 at element 64. Distances are squared: 1 + 1
    // = 2 for the first, 0.01 + 0.01 = 0.02 for the second, a ratio of 0.01.
    std::vector<float> near(128, 0.0f);
    near[1] = 1;                       // distance 2
    near[64] = 0.9f, near[65] = 0.1f;  // distance 0.02: best after a worse one
    Pairs p;
    EXPECT_EQ(find_paires(8, 20, 20, 1, x1, y1, s1, unit.data(), 2, xs, ys, ss, near.data(),
                          p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.d.data()),
              1);
    // The pair must name the second candidate: a better one found later replaces the earlier best,
    // which then serves as the runner-up for the ratio.
    EXPECT_EQ(p.x2[0], 52);
    // 0.25 + 1 = 1.25 is still the best distance, but 1.25 / 2 = 0.625, so the match is not
    // distinct enough.
    near[64] = 0.5f, near[65] = 1.0f;  // 1.25 after 2: ratio above 0.4
    EXPECT_EQ(find_paires(8, 20, 20, 1, x1, y1, s1, unit.data(), 2, xs, ys, ss, near.data(),
                          p.x1.data(), p.y1.data(), p.x2.data(), p.y2.data(), p.d.data()),
              0);
}

TEST(Matching, NoConsensusGivesTheIdentity) {
    // Matches scattered at random: no base finds 5 inliers.
    const int k = 40;
    std::vector<int> x1(k), y1(k), x2(k), y2(k);
    std::vector<float> d(k);
    // A fixed seed repeats the same points on each run. The sequence belongs to the C library, so
    // another platform may test other points.
    srand(3);
    for (int i = 0; i < k; ++i) {
        x1[size_t(i)] = rand() % 400, y1[size_t(i)] = rand() % 300;
        x2[size_t(i)] = rand() % 400, y2[size_t(i)] = rand() % 300;
        d[size_t(i)] = float(i);
    }
    // A variable that lives outside this test; 60 is above the 40 matches passed in.
    MAX_MATCHES_OPTIMIZED = 60;
    srand(0);
    // Filled with 9 so that an identity found afterwards must have been written by the call.
    float T[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(find_at7(400, 300, k, x1.data(), y1.data(), x2.data(), y2.data(), d.data(), T),
              k - 1);
    // Two rows of three: T[2] and T[5] are the shifts in x and y, the rest is the linear part.
    const float id[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(T[i], id[i]);
    // A single match gives 0 instead of the k - 1 seen above.
    EXPECT_EQ(find_at7(400, 300, 1, x1.data(), y1.data(), x2.data(), y2.data(), d.data(), T), 0);
}

TEST(Matching, StartTransformWithTooFewMatchesLeftFails) {
    // The seven matches fit the start transform exactly, each point having the same coordinates in
    // both photographs, so the failure comes from their number and not from a poor fit.
    const int k = 7;
    std::vector<int> x1(k), y1(k), x2(k), y2(k);
    std::vector<float> d(k, 1.0f);
    for (int i = 0; i < k; ++i)
        x1[size_t(i)] = x2[size_t(i)] = 30 * i, y1[size_t(i)] = y2[size_t(i)] = 20 * i + 5;
    std::vector<AlignPhotoRecord> rec(3, AlignPhotoRecord{});
    const float start[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    float T[8];
    int unreliable = 0;
    EXPECT_EQ(find_at9(400, 300, k, x1.data(), y1.data(), x2.data(), 100.0f, y2.data(), d.data(), T,
                       nullptr, rec.data(), 1, 3, 0, start, &unreliable),
              -1.0f);
    // Failure is reported twice, by the negative result and by this flag, while T holds the start
    // values and stays usable.
    EXPECT_EQ(unreliable, 1);
    EXPECT_EQ(T[0], 1.0f);
    EXPECT_EQ(T[2], 0.0f);
}

TEST(Matching, BorrowedGuessWithoutMatchesIsTheFirstEligibleRecord) {
    std::vector<AlignPhotoRecord> rec(4, AlignPhotoRecord{});
    // Its address serves only as a non-null pointer; the match count of 0 means there are no
    // matches to read.
    int kept = 0;
    rec[1].error = -1;  // unresolved
    rec[2].error = 3, make_identity(rec[2].T, 8);
    rec[3].error = 1, make_identity(rec[3].T, 8);
    // Record 2 is taken although record 3 has the smaller error, 1 against 3: without matches the
    // order of the records decides.
    EXPECT_EQ(mostSuitableTransform(4, rec.data(), 1, 0, &kept, &kept, &kept, &kept), 2);
    EXPECT_EQ(mostSuitableTransform(4, rec.data(), 2, 0, &kept, &kept, &kept, &kept), 3);
    // A non-null x1 marks a record that still keeps its matches. With record 1 unresolved and
    // record 3 now barred, nothing is left and the answer is -1.
    rec[3].x1 = &kept;  // still keeps matches: not eligible
    EXPECT_EQ(mostSuitableTransform(4, rec.data(), 2, 0, &kept, &kept, &kept, &kept), -1);
    // With matches the record that explains them wins.
    const int x1[6] = {10, 50, 90, 130, 170, 210}, y1[6] = {10, 40, 70, 100, 130, 160};
    int x2[6], y2[6];
    for (int i = 0; i < 6; ++i) x2[i] = x1[i] + 5, y2[i] = y1[i] - 2;
    // Makes record 3 eligible again, so that two records compete for the matches.
    rec[3].x1 = nullptr;
    // Record 2 now maps each match exactly, as x2 = x1 + 5 and y2 = y1 - 2. The identity in record
    // 3 misses each by 5 and 2 pixels.
    rec[2].T[2] = 5, rec[2].T[5] = -2;
    EXPECT_EQ(mostSuitableTransform(4, rec.data(), 1, 6, x1, y1, x2, y2), 2);
}

TEST(Matching, FrameMeasures) {
    const double id[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    float disp[4], side[4], corner[4];
    // One value per corner or side: disp is a squared distance in pixels, while side and corner
    // are angles in degrees.
    getPerspectTransformDiff(400, 300, nullptr, id, disp, side, corner);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(disp[i], 0, 1e-6);
        EXPECT_NEAR(side[i], 0, 1e-4);
        EXPECT_NEAR(corner[i], 90, 1e-4);
    }
    // A shift of (3, 4) moves every corner by 25 squared pixels and bends nothing.
    const double shift[8] = {1, 0, 3, 0, 1, 4, 0, 0};
    // The corner angles are optional: a null pointer skips them.
    getPerspectTransformDiff(400, 300, nullptr, shift, disp, side, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(disp[i], 25, 1e-3);
    // A limit of 6 pixels allows 36 squared, and 25 stays below it. With a limit of 4 each corner
    // exceeds 16 by 9, which makes 36 over the four corners.
    EXPECT_EQ(perspectTransformTooDifferentAmount(400, 300, nullptr, shift, 6, 1), 0.0f);
    EXPECT_NEAR(perspectTransformTooDifferentAmount(400, 300, nullptr, shift, 4, 1), 4 * 9, 1e-3);
    // A rotation by 2 degrees changes every side by 2 degrees: 30000 x 4 x 1.
    const double a = 2 * 3.14159265358979323846 / 180;
    const double rot[8] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0};
    // The limit of 1000 pixels is far above what the corners travel, about 17 pixels at most (500
    // x 0.035), so only the turning of the sides adds to the result.
    EXPECT_NEAR(perspectTransformTooDifferentAmount(400, 300, nullptr, rot, 1000, 1), 120000, 5);
}

// ---- Translation-only alignment.

// Photograph shifted so that its pixel (x + dx, y + dy) shows the scene's
// pixel (x, y); uncovered pixels get the scene's own value.
std::vector<uint8_t> shifted(const std::vector<uint8_t>& s, int w, int h, int dx, int dy) {
    // Starting from a copy of the scene gives the uncovered border its values: for dx = 5 columns
    // 0 to 4 are skipped below and keep them.
    std::vector<uint8_t> out(s);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Walks over the output and looks back into the scene, so each output pixel is written
            // at most once and no holes appear.
            const int sx = x - dx, sy = y - dy;
            if (sx < 0 || sy < 0 || sx >= w || sy >= h) continue;
            memcpy(&out[(size_t(y) * w + x) * 3], &s[(size_t(sy) * w + sx) * 3], 3);
        }
    return out;
}

TEST(OldAlign, RecoversAKnownShift) {
    const int w = 320, h = 240, dx = 5, dy = -3;
    const auto A = blob_scene(w, h);
    const auto B = expose(shifted(A, w, h, dx, dy), 0.6f);
    for (int keep : {0, 1}) {
        // The shifted, darker photograph comes first and the scene itself second, back to back in
        // one buffer.
        std::vector<uint8_t> buf(B);
        buf.insert(buf.end(), A.begin(), A.end());
        // io[0] works both ways: it carries the keep flag in and the resulting width out, with the
        // height in io[1].
        int io[2] = {keep, 0};
        EXPECT_EQ(tr_align(2, w, h, 3, 8, io, 0.05f, buf.data()), 8);
        if (keep) {
            EXPECT_EQ(io[0], w);
            EXPECT_EQ(io[1], h);
            continue;
        }
        // Without keep the result is cut to the common area, 315 x 237. These are assertions
        // because the indexing below depends on the new size.
        ASSERT_EQ(io[0], w - 5);
        ASSERT_EQ(io[1], h - 3);
        const int nw = io[0], nh = io[1];
        // The buffer is packed again after the crop: the second photograph starts right behind the
        // smaller first one, at plane and not at its old offset.
        const size_t plane = size_t(nw) * nh * 3;
        // Pixel for pixel the same scene, apart from the exposure.
        double err = 0;
        // Compares the middle sample of each pixel and divides by 0.6 to undo the exposure. One
        // grey level lost in the dark photograph grows to 1 / 0.6 = 1.67 here, hence a bound on
        // the mean and not on single pixels.
        for (size_t i = 0; i < plane; i += 3)
            err += std::fabs(buf[i + 1] / 0.6 - buf[plane + i + 1]);
        EXPECT_LT(err / double(plane / 3), 1.5);
    }
}

TEST(OldAlign, BadArguments) {
    // A constant fill makes any write to the buffer visible; each call below spoils one argument.
    std::vector<uint8_t> buf(64 * 64 * 3, 9);
    int io[2] = {0, 0};
    EXPECT_EQ(tr_align(1, 64, 64, 3, 8, nullptr, 0.1f, buf.data()), -2);
    EXPECT_EQ(tr_align(1, 64, 64, 3, 8, io, 0.1f, nullptr), -2);
    EXPECT_EQ(tr_align(0, 64, 64, 3, 8, io, 0.1f, buf.data()), -2);
    EXPECT_EQ(tr_align(1, 0, 64, 3, 8, io, 0.1f, buf.data()), -2);
    EXPECT_EQ(tr_align(1, 64, 64, 1, 8, io, 0.1f, buf.data()), -2);
    EXPECT_EQ(tr_align(1, 64, 64, 3, 12, io, 0.1f, buf.data()), -2);
    for (uint8_t v : buf) ASSERT_EQ(v, 9);
    // One photograph: unchanged, span 0, whatever the shift limit (a zero,
    // negative, NaN or huge limit must not reach the level count's int
    // conversion as -inf, NaN or a value past int).
    for (float shift : {0.0f, -0.5f, std::nanf(""), 1e30f, 0.1f}) {
        // The previous round left the width 64 in io[0], which the next call would take for the
        // keep flag.
        io[0] = 0;
        EXPECT_EQ(tr_align(1, 64, 64, 3, 8, io, shift, buf.data()), 0) << shift;
        EXPECT_EQ(io[0], 64);
        for (uint8_t v : buf) ASSERT_EQ(v, 9);
    }
}

TEST(OldAlign, ThresholdBitsAndRank) {
    // 10 x 2 pixels: a partial last byte, which stays 0.
    const int w = 10, h = 2;
    std::vector<uint8_t> px(size_t(w) * h * 3);
    // Even pixels are dark and odd ones bright. Equal samples keep their value as grey because the
    // weights 54 + 183 + 19 add up to 256.
    for (int i = 0; i < w * h; ++i) memset(&px[size_t(i) * 3], i % 2 ? 200 : 20, 3);
    int hist[256];
    std::vector<unsigned char> grey(w * h), work2(w * h), bits(size_t(remplPyramSize(w, h, 1)));
    // Each row is padded to whole bytes: 10 pixels take 2 bytes and two rows take 4, where packing
    // 20 bits without padding would need only 3.
    EXPECT_EQ(bits.size(), 4u);
    // Rank 9 lies among the ten dark pixels; rank 10 would be the first bright one.
    EXPECT_EQ(
        remplPyram(w, h, 3, 8, 0, hist, grey.data(), work2.data(), px.data(), bits.data(), 1, 10),
        200);
    EXPECT_EQ(
        remplPyram(w, h, 3, 8, 0, hist, grey.data(), work2.data(), px.data(), bits.data(), 1, 9),
        20);
    // Still 10 after two calls, so the histogram is cleared on each call and does not accumulate.
    EXPECT_EQ(hist[20], 10);
    EXPECT_EQ(hist[200], 10);
    // 0x55 is 01010101 in binary, alternating like the pixels. The row's last two pixels belong to
    // the partial byte after it.
    EXPECT_EQ(bits[0], 0x55);
    EXPECT_EQ(bits[1], 0);
    // Rank adjustment: a rank on a dark value climbs until it reaches a usable one.
    int hists[1][256] = {};
    // Ranks 0 to 99 lie on value 10 and ranks 100 to 199 on value 100, so rank 50 starts on the
    // dark value and has to reach at least 100. The upper bound lets the climb overshoot by up to
    // 5.
    hists[0][10] = 100, hists[0][100] = 100;
    const int r = verifPercentile2(hists, 0, 40, 50);
    EXPECT_GE(r, 100);
    EXPECT_LT(r, 106);
    hists[0][10] = 0, hists[0][250] = 100;  // bright values above 235 push the rank down
    // Rank 150 now lies on value 250 and must fall below 100 to land on value 100.
    EXPECT_LT(verifPercentile2(hists, 0, 40, 150), 100);
}

// ---- Helpers.

TEST(Helpers, RigidTwoPointEstimate) {
    float T[6] = {};
    // The first two points are mapped onto the last two; equal pairs therefore give the identity.
    EXPECT_EQ(trRot(T, {10, 20}, {50, 80}, {10, 20}, {50, 80}), 1);
    const float id[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(T[i], id[i], 1e-6);
    // A rotation by 10 degrees about the origin, then a shift.
    const double a = 10 * 3.14159265358979323846 / 180, c = std::cos(a), s = std::sin(a);
    // The expected motion: rotate by 10 degrees, then add (7, -3). In T this appears as cosine at
    // 0, sine at 3 and the shifts at 2 and 5.
    auto R = [&](float x, float y) {
        return WQPointF{float(c * x - s * y + 7), float(s * x + c * y - 3)};
    };
    ASSERT_EQ(trRot(T, {100, 50}, {300, 250}, R(100, 50), R(300, 250)), 1);
    EXPECT_NEAR(T[0], c, 1e-5);
    EXPECT_NEAR(T[3], s, 1e-5);
    EXPECT_NEAR(T[2], 7, 1e-3);
    EXPECT_NEAR(T[5], -3, 1e-3);
    float before[6] = {5, 5, 5, 5, 5, 5};
    // Two source points with the same x are refused with -1, and T keeps its former content.
    EXPECT_EQ(trRot(before, {10, 20}, {10, 80}, {1, 1}, {2, 2}), -1);  // same x
    EXPECT_EQ(before[0], 5);
}

TEST(Helpers, MersenneTwisterFirstWordsAreUntempered) {
    // Element 0 is the read position and the 624 state words follow it.
    std::vector<unsigned> st(625);
    mt_init(st.data());
    // Position 624 means the block is used up, so the first draw has to generate new words.
    EXPECT_EQ(st[0], 624u);
    // The expected values follow from word i starting out as i. The first result is word 397 xor
    // (1 >> 1 = 0) xor the matrix constant; the second is word 398 xor (2 >> 1 = 1), without the
    // matrix since 2 is even.
    EXPECT_EQ(mt_random(st.data()), 397u ^ 0x9908B0DFu);  // y = 1: odd, matrix applied
    EXPECT_EQ(mt_random(st.data()), 398u ^ 1u);           // y = 2
    // Two words have been handed out, so the position stands at 2.
    EXPECT_EQ(st[0], 2u);
}

TEST(Helpers, SmallMeasures) {
    int minX = 9, minY = 9, maxX = 9, maxY = 9;
    // With no points the four outputs are overwritten with 0 and do not keep the 9s.
    getCurPointsBoundingRect(nullptr, 0, &minX, &minY, &maxX, &maxY);
    EXPECT_EQ(minX + minY + maxX + maxY, 0);
    const int xs[3] = {5, -2, 7}, ys[3] = {4, 9, -1};
    const WQPointList pts{xs, ys};
    // The extremes come from different points, so x and y must be tracked separately.
    getCurPointsBoundingRect(&pts, 3, &minX, &minY, &maxX, &maxY);
    EXPECT_EQ(minX, -2);
    EXPECT_EQ(maxX, 7);
    EXPECT_EQ(minY, -1);
    EXPECT_EQ(maxY, 9);
    // The first pair is the common origin of both vectors, the next two pairs are their end
    // points.
    EXPECT_NEAR(angleBetweenVectors(0, 0, 1, 0, 0, 1), 90.0f, 1e-4);
    EXPECT_NEAR(angleBetweenVectors(0, 0, 1, 1, 2, 2), 0.0f, 1e-2);
    int v[4] = {3, 9, -1, 4};
    qsort(v, 4, sizeof(int), compareIntRev);
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(v[3], -1);
    const float a[4] = {1, 2, 3, 4}, b[4] = {0, 2, 5, 4};
    float sum = 0;
    EXPECT_EQ(descr_diff5(a, 1, b, 0, 3, &sum), 3);
    EXPECT_FLOAT_EQ(sum, 4 + 1 + 1);  // a[1..3] = 2, 3, 4 against b[0..2] = 0, 2, 5
    const float A[4] = {1, 2, 3, 4}, B[4] = {0, 1, 1, 0};
    float C[4];
    // Row by row storage, A on the left: B swaps the columns of A and gives 2, 1, 4, 3. The
    // opposite order would swap the rows and give 3, 4, 1, 2.
    EXPECT_EQ(matrix_mult(2, A, B, C), 2);
    EXPECT_EQ(C[0], 2);
    EXPECT_EQ(C[1], 1);
    EXPECT_EQ(C[2], 4);
    EXPECT_EQ(C[3], 3);
}

TEST(Helpers, ResidualSumsAndInverse) {
    const int x1[3] = {10, 200, 50}, y1[3] = {20, 30, 150};
    int x2[3], y2[3];
    // The offset counts floats: reading from 2 gives 1, 0, 2, 0, 1, -1, a shift by (2, -1). The 9s
    // in front would spoil the sum if the offset were ignored.
    const float table[14] = {9,  9, 1, 0, 2, 0, 1,
                             -1, 1, 0, 2, 0, 1, -1};  // affine at 2, perspective at 6
    for (int i = 0; i < 3; ++i) x2[i] = x1[i] + 2, y2[i] = y1[i] - 1;
    EXPECT_EQ(calc_diff4trans(3, table, 2, x1, y1, x2, y2), 0);
    const float persp[8] = {1, 0, 2, 0, 1, -1, 0, 0};
    EXPECT_EQ(calc_diff8trans(3, persp, 0, x1, y1, x2, y2), 0);
    // Only the second match is disturbed. The sum uses absolute differences, 3 + 4 = 7, not
    // squares (25) or the length (5).
    x2[1] += 3, y2[1] -= 4;
    EXPECT_EQ(calc_diff4trans(3, table, 2, x1, y1, x2, y2), 7);
    EXPECT_EQ(calc_diff8trans(3, persp, 0, x1, y1, x2, y2), 7);
    const WQMatchData md{x1, y1, x2, y2};
    const double p[8] = {1, 0, 2, 0, 1, -1, 0, 0};
    // Two residuals per match, x then y, so three matches need 6 and the second match sits at 2
    // and 3. The sign is measured minus predicted.
    double r[6];
    evaluate_single_transform8(p, 6, &md, r);
    EXPECT_DOUBLE_EQ(r[2], 3);
    EXPECT_DOUBLE_EQ(r[3], -4);
    EXPECT_DOUBLE_EQ(r[0], 0);
    // The inverse undoes a perspective transform.
    const float T[8] = {1.02f, 0.01f, 5, -0.02f, 0.98f, -3, 1.5f, -2.0f};
    float inv[8];
    inverse_transform_perspect(T, inv);
    double ax, ay, bx, by, cx, cy, dx, dy;
    // The rectangle function takes doubles while the other transform helpers here take floats.
    const double Td[8] = {T[0], T[1], T[2], T[3], T[4], T[5], T[6], T[7]};
    transformRectPerspectD(Td, 100, 100, 700, 500, &ax, &ay, &bx, &by, &cx, &cy, &dx, &dy);
    EXPECT_LT(corner_error(inv, T, 800, 600), 0.05);
    double ex, ey;
    // (700, 100) combines the right edge with the top one, so the second corner returned must be
    // this point.
    map8(T, 700, 100, ex, ey);
    EXPECT_NEAR(bx, ex, 1e-3);
    EXPECT_NEAR(by, ey, 1e-3);
}

TEST(Helpers, PerspectiveSimplexImprovesAGuess) {
    const int k = 12;
    std::vector<int> x1(k), y1(k), x2(k), y2(k);
    for (int i = 0; i < k; ++i) {
        // The y values wrap at 300 (i = 9 gives 333 and so 33), which keeps the points off a
        // single line.
        x1[size_t(i)] = 30 * i + 10, y1[size_t(i)] = (i * 37) % 300;
        x2[size_t(i)] = x1[size_t(i)] + 4, y2[size_t(i)] = y1[size_t(i)] + 2;
    }
    // A simplex over 8 parameters needs 9 vertices, stored one after another with 8 floats each.
    std::vector<float> vert(9 * 8, 0.0f);
    for (int v = 0; v < 9; ++v) {
        float* t = &vert[size_t(v) * 8];
        t[0] = t[4] = 1;
        // The vertices spread around shifts of 3 to 3.6 in x and 1 to 2.2 in y, while the true
        // shift is (4, 2). The perspective terms start at 0 in each vertex.
        t[2] = 3 + 0.3f * (v % 3), t[5] = 1 + 0.4f * (v % 4);
        if (v == 8) t[0] = 1.01f;
    }
    float T[8];
    // The reference guess is a shift by (3, 1), off by one pixel in x and in y for each match: 12
    // x 2 = 24 to beat.
    const float id[8] = {1, 0, 3, 0, 1, 1, 0, 0};
    const int before = calc_diff8trans(k, id, 0, x1.data(), y1.data(), x2.data(), y2.data());
    EXPECT_EQ(find_transform(8, k, x1.data(), y1.data(), x2.data(), y2.data(), vert.data(), T), 1);
    EXPECT_LT(calc_diff8trans(k, T, 0, x1.data(), y1.data(), x2.data(), y2.data()), before);
    // The same data with 6 parameters is refused with -2.
    EXPECT_EQ(find_transform(6, k, x1.data(), y1.data(), x2.data(), y2.data(), vert.data(), T), -2);
}

}  // namespace
