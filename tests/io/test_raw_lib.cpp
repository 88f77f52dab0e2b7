// The processor's own steps on synthetic images: the banded PPG demosaic and
// colour conversion against libraw's single-threaded steps for any thread
// count (also when threads cannot be started), the geometry steps against
// libraw's (same pixels, written into the processor's own buffer), the
// highlight recovery on worked pixels, and the daylight-locus white point.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "test_support.h"
#include "thread_starters.h"
#include "wq_libraw.h"
#include "wq_raw.h"

namespace {

using Pixels = std::vector<std::array<uint16_t, 4>>;

// Reaches the protected libraw steps so the banded ones can be checked
// against them.
class Probe : public WQLibRaw {
  public:
    // Gives the object the state the steps under test read, without opening a file. The random
    // generator starts from the seed, so two probes made with equal arguments hold equal pixels,
    // which every comparison with libraw below relies on. With a non-zero pattern each pixel gets
    // one mosaic channel; with zero its first `colors` channels are filled.
    void make_image(int width, int height, unsigned filters, int colors, uint32_t seed) {
        imgdata.sizes.width = imgdata.sizes.iwidth = static_cast<ushort>(width);
        imgdata.sizes.height = imgdata.sizes.iheight = static_cast<ushort>(height);
        imgdata.idata.filters = filters;
        imgdata.idata.colors = colors;
        // Four 16-bit channels make 8 bytes a pixel. The zero fill matters: channels the loop
        // skips, such as two of the three colours at a mosaic pixel, must start equal in both
        // probes. The buffer holds exactly width times height pixels, so a step that enlarges the
        // image needs a larger one.
        imgdata.image = static_cast<ushort(*)[4]>(calloc(size_t(width) * height, 8));
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d(0, 65535);
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c) {
                ushort* p = imgdata.image[size_t(r) * width + c];
                // FC reads the pattern from imgdata.idata.filters, so that field has to be set
                // before this loop runs.
                if (filters)
                    p[FC(r, c)] = static_cast<ushort>(d(rng));
                else
                    for (int k = 0; k < colors; ++k) p[k] = static_cast<ushort>(d(rng));
            }
    }
    // Copies the image at its current size, so after stretch or fuji_rotate the vector has the new
    // pixel count. Comparing two such vectors with == therefore fails on a different total size as
    // well as on different values.
    Pixels pixels() const {
        Pixels out(size_t(imgdata.sizes.width) * imgdata.sizes.height);
        std::memcpy(out.data(), imgdata.image, out.size() * 8);
        return out;
    }
    // The qualified name calls libraw's own step even where WQLibRaw has one of the same name.
    // Without it the reference would run the code under test and the comparison would prove
    // nothing.
    void libraw_ppg() { LibRaw::ppg_interpolate(); }
    void run_pre_interpolate() { pre_interpolate(); }
    void libraw_convert() {
        // libraw's conversion clears and fills the histogram table, so the table has to exist
        // before the call.
        ensure_histogram();
        LibRaw::convert_to_rgb();
    }
    void libraw_stretch() { LibRaw::stretch(); }
    void libraw_fuji_rotate() { LibRaw::fuji_rotate(); }
    void set_fuji_width(int w) { internal().internal_output_params.fuji_width = ushort(w); }
    int fuji_width() { return internal().internal_output_params.fuji_width; }
    // Each matrix row sums to 1, so a neutral pixel stays neutral when this matrix is used alone.
    // The negative entries and those above 1 drive random pixels out of range: 65535 in channel 0
    // alone gives 1.6 * 65535 = 104856, so clipping is compared too.
    void set_colour(int output_color) {
        imgdata.params.output_color = output_color;
        const float m[3][4] = {
            {1.6f, -0.4f, -0.2f, 0}, {-0.3f, 1.5f, -0.2f, 0}, {0.1f, -0.6f, 1.5f, 0}};
        std::memcpy(imgdata.color.rgb_cam, m, sizeof m);
    }
};

// Two bits name a channel, read from the low end: 0x94 gives 0, 1 on even rows and 1, 2 on odd
// ones, 0x61 gives 1, 0 and 2, 1. Both greens share channel 1, which is why three colours are
// enough for these images.
const unsigned kRGGB = 0x94949494, kGRBG = 0x61616161;

// The sizes aim at the band edges: 100 rows do not divide by 3 or 8, 23, 7 and 9 rows get more
// threads than there are rows, and one case has an odd width. One thread covers the undivided run.
TEST(RawLib, BandedPpgMatchesLibrawForAnyThreadCount) {
    struct Case {
        int w, h;
        unsigned filters;
        int threads;
    } cases[] = {{64, 100, kRGGB, 3}, {64, 100, kGRBG, 8}, {37, 23, kRGGB, 32},
                 {40, 7, kGRBG, 8},   {16, 9, kRGGB, 64},  {50, 61, kGRBG, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " threads " << c.threads);
        Probe ref, ours;
        ref.make_image(c.w, c.h, c.filters, 3, 7);
        ours.make_image(c.w, c.h, c.filters, 3, 7);
        ref.libraw_ppg();
        ours.ppg_interpolate(c.threads);
        const Pixels a = ref.pixels(), b = ours.pixels();
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) {
                // The index is turned back into a position: at width 37, index 100 is row 2,
                // column 26. Stopping at the first difference keeps a broken band from printing a
                // message for each of its pixels.
                ADD_FAILURE() << "first difference at row " << i / c.w << " column " << i % c.w
                              << " channel values " << a[i][0] << "," << a[i][1] << "," << a[i][2]
                              << " / " << b[i][0] << "," << b[i][1] << "," << b[i][2];
                break;
            }
    }
}

TEST(RawLib, BandedStepsRunOnTheCallingThreadWhenThreadsCannotStart) {
    Probe ref, ours;
    ref.make_image(48, 40, kRGGB, 3, 11);
    ours.make_image(48, 40, kRGGB, 3, 11);
    ref.libraw_ppg();
    ref.set_colour(1);
    ref.libraw_convert();
    {
        // Both banded steps run while this object is alive, so each has to finish its whole image
        // without a helper thread.
        tvtest::StarterScope refuse(&tvtest::refuse_start);
        ours.ppg_interpolate(8);
        ours.set_colour(1);
        ours.convert_to_rgb(8);
    }
    EXPECT_TRUE(ref.pixels() == ours.pixels());
}

// Checks three routes from the same input: libraw's conversion, the banded one and the one with a
// histogram. All must give the same pixels, but only the banded one leaves the counts at zero.
TEST(RawLib, BandedConversionMatchesLibrawAndLeavesHistogramCleared) {
    for (int output_color : {1, 2, 4}) {
        for (int threads : {1, 3, 8, 32}) {
            SCOPED_TRACE(testing::Message() << "colour " << output_color << " threads " << threads);
            Probe ref, ours, histo;
            for (Probe* p : {&ref, &ours, &histo}) {
                p->make_image(33, 100, 0, 3, 5);
                p->set_colour(output_color);
            }
            ref.libraw_convert();
            ours.convert_to_rgb(threads);
            histo.convert_to_rgb_with_histo();
            EXPECT_TRUE(ref.pixels() == ours.pixels());
            EXPECT_TRUE(ref.pixels() == histo.pixels());
            int64_t ours_sum = 0, histo_sum = 0, ref_sum = 0;
            for (int c = 0; c < 4; ++c)
                for (int i = 0; i < LIBRAW_HISTOGRAM_SIZE; ++i) {
                    ours_sum += ours.histogram()[c][i];
                    histo_sum += histo.histogram()[c][i];
                    ref_sum += ref.histogram()[c][i];
                }
            EXPECT_EQ(ours_sum, 0);
            // Each pixel is counted once per colour: 3 * 33 * 100 = 9900. The sum runs over four
            // channels, so stray counts in the unused fourth would show here, while the memcmp
            // below compares only the first three.
            EXPECT_EQ(histo_sum, 3 * 33 * 100);
            EXPECT_EQ(histo_sum, ref_sum);
            EXPECT_EQ(0, std::memcmp(ref.histogram(), histo.histogram(),
                                     sizeof(int) * 3 * LIBRAW_HISTOGRAM_SIZE));
        }
    }
}

TEST(RawLib, UnconvertedImageStillMixesItsGreens) {
    // Raw output (no colour conversion) of a four-colour image whose greens
    // are to be mixed: channel 1 becomes the mean of the greens, three
    // colours remain, the other channels stay.
    for (int threads : {1, 3, 8}) {
        for (bool histo : {false, true}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << " histo " << histo);
            Probe p;
            p.make_image(17, 40, 0, 4, 9);
            p.set_colour(0);
            p.internal().internal_output_params.mix_green = 1;
            // The conversion works in place, so the input must be copied before it.
            const Pixels before = p.pixels();
            if (histo)
                p.convert_to_rgb_with_histo();
            else
                p.convert_to_rgb(threads);
            const Pixels after = p.pixels();
            EXPECT_EQ(p.imgdata.idata.colors, 3);
            size_t wrong = 0;
            for (size_t i = 0; i < before.size(); ++i) {
                const auto& b = before[i];
                const auto& a = after[i];
                // The sum is formed as int and cannot wrap at 16 bits: 65535 and 65534 give
                // 131069, halved to 65534. An odd sum rounds down.
                const uint16_t green = static_cast<uint16_t>((b[1] + b[3]) >> 1);
                if (a[0] != b[0] || a[1] != green || a[2] != b[2] || a[3] != b[3]) ++wrong;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

TEST(RawLib, IdentifiedAndOutputSizes) {
    // The processor's state after opening a file, and the sizes get_raw_info
    // reports from it (before and after the orientation exchange).
    struct Case {
        const char* what;
        int width, height, fuji_width;
        double aspect;
        int flip;
        bool ycbcr;
        // id_w and id_h are the sizes before rotation, aspect correction and orientation exchange;
        // w and h are those after all three.
        int64_t id_w, id_h, w, h;
        int32_t orientation;
        int fuji_left;
    };
    // For the 45 degree case the left width drops to 1440, then 1440 / sqrt(0.5) = 2036 and (2881
    // - 1440) / sqrt(0.5) = 2037, truncated. An aspect below 1 lengthens the height (2000 / 0.5 =
    // 4000), one above 1 the width (1000 * 2). Flips given in degrees come back as codes, 270 as 5
    // and 180 as 3; 5 and 6 exchange width and height.
    const Case cases[] = {
        {"plain", 3000, 2000, 0, 1.0, 0, false, 3000, 2000, 3000, 2000, 0, 0},
        {"fuji 45 degrees", 2882, 2881, 1441, 1.0, 0, false, 2882, 2881, 2036, 2037, 0, 1440},
        {"fuji, portrait", 2882, 2881, 1441, 1.0, 6, false, 2882, 2881, 2037, 2036, 6, 1440},
        {"aspect 0.5", 3000, 2000, 0, 0.5, 0, false, 3000, 2000, 3000, 4000, 0, 0},
        {"aspect 0.5, portrait", 3000, 2000, 0, 0.5, 6, false, 3000, 2000, 4000, 3000, 6, 0},
        {"aspect 2", 1000, 1500, 0, 2.0, 0, false, 1000, 1500, 2000, 1500, 0, 0},
        {"270 degrees", 3000, 2000, 0, 1.0, 270, false, 3000, 2000, 2000, 3000, 5, 0},
        {"180 degrees", 3000, 2000, 0, 1.0, 180, false, 3000, 2000, 3000, 2000, 3, 0},
        {"Kodak YCbCr", 767, 511, 0, 1.0, 0, true, 768, 512, 768, 512, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Probe p;
        auto& S = p.imgdata.sizes;
        auto& IO = p.internal().internal_output_params;
        S.width = static_cast<ushort>(c.width);
        S.height = static_cast<ushort>(c.height);
        S.pixel_aspect = c.aspect;
        S.flip = c.flip;
        IO.fuji_width = static_cast<ushort>(c.fuji_width);
        const tv::RawInfoSizes r = tv::raw_info_sizes(p, c.ycbcr);
        EXPECT_EQ(r.id_width, c.id_w);
        EXPECT_EQ(r.id_height, c.id_h);
        EXPECT_EQ(r.width, c.w);
        EXPECT_EQ(r.height, c.h);
        EXPECT_EQ(r.orientation, c.orientation);
        // The call also changes the processor: a non-zero fuji_width comes out one smaller, 1441
        // as 1440, while zero stays zero and does not wrap around.
        EXPECT_EQ(IO.fuji_width, c.fuji_left);
    }
}

TEST(RawLib, ProcessingBeforeTheRawDataIsLoadedIsRefused) {
    WQLibRaw raw;
    RawInfo info{};
    // A marker value: finding it unchanged afterwards shows that the refused call did not write
    // this field.
    info.v[19] = 7;
    EXPECT_EQ(raw.wq_raw_process(&info), -4);
    EXPECT_EQ(raw.wq_raw_process(nullptr), -4);
    EXPECT_EQ(info.v[19], 7);
    EXPECT_EQ(raw.imgdata.image, nullptr);
}

// An aspect below 1 grows the height to height / aspect, one above 1 the width to width * aspect,
// rounded to nearest: 9 / 0.7 = 12.86 gives 13 rows.
TEST(RawLib, StretchWritesLibrawsPixelsIntoTheImageBuffer) {
    struct Case {
        int w, h;
        double aspect;
        int out_w, out_h;
    } cases[] = {{30, 20, 0.5, 30, 40}, {10, 15, 2.0, 20, 15}, {17, 9, 0.7, 17, 13}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        Probe ref, ours;
        for (Probe* p : {&ref, &ours}) {
            p->make_image(c.w, c.h, 0, 3, 3);
            p->imgdata.sizes.pixel_aspect = c.aspect;
        }
        ref.libraw_stretch();
        ours.stretch();
        EXPECT_EQ(ours.imgdata.sizes.width, c.out_w);
        EXPECT_EQ(ours.imgdata.sizes.height, c.out_h);
        // The capacity counts pixels, not bytes. In the last case the image grows from 17 * 9 =
        // 153 to 17 * 13 = 221 pixels, so the first buffer would be too small.
        EXPECT_GE(ours.image_capacity(), uint64_t(c.out_w) * c.out_h);
        EXPECT_TRUE(ref.pixels() == ours.pixels());
    }
}

TEST(RawLib, FujiRotateWritesLibrawsPixelsIntoTheImageBuffer) {
    Probe ref, ours;
    for (Probe* p : {&ref, &ours}) {
        p->make_image(82, 81, 0, 3, 9);
        p->set_fuji_width(41);
    }
    ref.libraw_fuji_rotate();
    ours.fuji_rotate();
    // (41 - 1) / sqrt(0.5) and (81 - 40) / sqrt(0.5), truncated.
    EXPECT_EQ(ours.imgdata.sizes.width, 56);
    EXPECT_EQ(ours.imgdata.sizes.height, 57);
    // Zero marks the rotation as done; libraw's step does nothing when it finds zero, so an image
    // is not turned twice.
    EXPECT_EQ(ours.fuji_width(), 0);
    EXPECT_TRUE(ref.pixels() == ours.pixels());
}

TEST(RawLib, HighlightRecoveryBlendsTowardTheLargestMultiplier) {
    Probe p;
    p.make_image(3, 1, 0, 3, 1);
    // Channel 0 has the largest multiplier, so red is the value the other channels are drawn
    // toward.
    const float mul[4] = {1.0f, 0.5f, 0.8f, 0.0f};
    std::memcpy(p.imgdata.color.pre_mul, mul, sizeof mul);
    // In the first pixel green and blue both move about 7.7 percent of the way to red: 18000 gains
    // 154 of 2000, and 25000 loses 386 of 5000. The second lies below the knee and must stay
    // exactly as it was.
    const ushort px[3][3] = {{20000, 18000, 25000}, {15000, 16000, 16000}, {65535, 65535, 40000}};
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) p.imgdata.image[i][c] = px[i][c];
    EXPECT_EQ(p.highlight_recovery(), 1);
    // The third pixel is far above the knee: f = 0, all channels take red.
    const ushort want[3][3] = {{20000, 18154, 24614}, {15000, 16000, 16000}, {65535, 65535, 65535}};
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(p.imgdata.image[i][c], want[i][c]) << i << "," << c;
}

TEST(RawLib, DaylightLocus) {
    struct Case {
        int kelvin;
        float x, z;
    } cases[] = {{6500, 0.95017f, 1.08765f}, {5000, 0.96396f, 0.82414f}};
    for (const Case& c : cases) {
        float xyz[3] = {0, 0, 0};
        dclib_kelvin2XYZ(c.kelvin, xyz);
        EXPECT_NEAR(xyz[0], c.x, 2e-4) << c.kelvin;
        // The white is scaled to Y = 1, so this can be compared exactly, while X and Z come from
        // fitted curves and need a tolerance.
        EXPECT_EQ(xyz[1], 1.0f);
        EXPECT_NEAR(xyz[2], c.z, 2e-4) << c.kelvin;
    }
    // 7000 and 7001 take different coefficient sets but meet nearly.
    float a[3], b[3];
    dclib_kelvin2XYZ(7000, a);
    dclib_kelvin2XYZ(7001, b);
    EXPECT_NEAR(a[0], b[0], 2e-3);
}

TEST(RawLib, TemperatureMultipliersFromTheCameraMatrix) {
    // A camera that sees XYZ directly: R = X, G = Y, B = Z of the white.
    const float cam_xyz[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    float red = -1, blue = -1, xyz[3];
    dclib_kelvin2XYZ(5000, xyz);
    ASSERT_TRUE(WQLibRaw::temperature_multipliers(cam_xyz, 5000, &red, &blue));
    // The multiplier is the camera's green response to the white divided by its red one. Green is
    // Y = 1 here, so red is 1 / 0.96396, about 1.037, and blue 1 / 0.82414, about 1.213.
    EXPECT_FLOAT_EQ(red, 1.0f / xyz[0]);
    EXPECT_FLOAT_EQ(blue, 1.0f / xyz[2]);
    for (int k : {0, -1, 50001})
        EXPECT_FALSE(WQLibRaw::temperature_multipliers(cam_xyz, k, &red, &blue));
    const float none[4][3] = {};
    // An empty matrix gives the white no response in any channel, so there is nothing to divide by
    // and the call must report failure.
    EXPECT_FALSE(WQLibRaw::temperature_multipliers(none, 5000, &red, &blue));

    // Through the identification hook: the flag and the multipliers.
    WQLibRaw raw;
    // The temperature has to be set before cam_xyz_coeff runs, because the multipliers are worked
    // out during that call.
    raw.set_user_temperature(5000);
    double cx[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
    float rgb_cam[3][4];
    raw.imgdata.idata.colors = 3;
    raw.cam_xyz_coeff(rgb_cam, cx);
    EXPECT_TRUE(raw.camera_matrix_flag());
    EXPECT_FLOAT_EQ(raw.user_red_multiplier(), 1.0f / xyz[0]);
    EXPECT_FLOAT_EQ(raw.user_blue_multiplier(), 1.0f / xyz[2]);
}

TEST(RawLib, ScaleColorsTakesTheTemperatureMultipliersOnlyWithACameraMatrix) {
    struct Case {
        bool matrix;
        int kelvin;
        // Read only where the temperature does not apply; the zeros in the first case are
        // placeholders, as its expected values are computed in the test.
        float want_red, want_blue;  // pre_mul relative to green afterwards
    } cases[] = {{true, 5000, 0, 0}, {false, 5000, 2.0f, 1.5f}, {true, 0, 2.0f, 1.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.matrix << " " << c.kelvin);
        Probe p;
        p.make_image(4, 4, 0, 3, 1);
        for (int i = 0; i < 16; ++i)
            for (int k = 0; k < 3; ++k) p.imgdata.image[i][k] = 1000;
        p.imgdata.idata.colors = 3;
        p.set_user_temperature(c.kelvin);
        // The identification's matrix step computes the temperature's
        // multipliers: R = X / 1.7, G = Y, B = Z / 1.3 for this camera.
        double cx[4][3] = {{1 / 1.7, 0, 0}, {0, 1, 0}, {0, 0, 1 / 1.3}, {0, 0, 0}};
        float rgb_cam[3][4];
        p.cam_xyz_coeff(rgb_cam, cx);
        // Set after the matrix step, which raises the flag itself; this is how the second case
        // gets a temperature without a camera matrix.
        p.set_camera_matrix_flag(c.matrix);
        const float pre[4] = {2.0f, 1.0f, 1.5f, 0.0f};
        // Written after cam_xyz_coeff because libraw's matrix step stores multipliers of its own
        // in pre_mul.
        std::memcpy(p.imgdata.color.pre_mul, pre, sizeof pre);
        // With this maximum a sample of 1000 scales to about 16000 in green and 32000 at a
        // multiplier of 2.0. Both stay under 65535, so no clipping disturbs the ratio checked at
        // the end.
        p.imgdata.color.maximum = 4095;
        p.imgdata.params.use_camera_wb = 0;
        p.imgdata.params.use_auto_wb = 0;
        // Options the caller may have left: ignored by this step.
        p.imgdata.params.user_mul[0] = 9.0f;
        p.imgdata.params.user_mul[2] = 9.0f;
        p.scale_colors();
        const float* pm = p.imgdata.color.pre_mul;
        if (c.matrix && c.kelvin) {
            float xyz[3] = {0, 0, 0};
            dclib_kelvin2XYZ(c.kelvin, xyz);
            EXPECT_NEAR(p.user_red_multiplier(), 1.7f / xyz[0], 1e-5);
            EXPECT_NEAR(p.user_blue_multiplier(), 1.3f / xyz[2], 1e-5);
            // Only ratios to green are compared, since the step may rescale all multipliers
            // together.
            EXPECT_FLOAT_EQ(pm[0] / pm[1], p.user_red_multiplier());
            EXPECT_FLOAT_EQ(pm[2] / pm[1], p.user_blue_multiplier());
        } else {
            EXPECT_FLOAT_EQ(pm[0] / pm[1], c.want_red);
            EXPECT_FLOAT_EQ(pm[2] / pm[1], c.want_blue);
        }
        // Samples scale with the multipliers (normalised by the smallest).
        EXPECT_NEAR(float(p.imgdata.image[5][0]) / p.imgdata.image[5][1], pm[0] / pm[1], 0.002);
        EXPECT_EQ(p.imgdata.params.user_mul[0], 9.0f);
    }
}

// The Kodak DC50 file up to the demosaic, as the processing chain leaves it.
bool prepare_kodak(Probe& p) {
    const auto file = tvtest::shared_testdata() / "raw" / "RAW_KODAK_DC50.KDC";
    if (p.open_file(file.c_str()) != LIBRAW_SUCCESS || p.unpack() != LIBRAW_SUCCESS) return false;
    // The argument asks libraw to subtract the black level while it copies the raw samples into
    // the image, so scale_colors must come after this.
    if (p.raw2image_ex(1) != LIBRAW_SUCCESS) return false;
    p.scale_colors();
    p.run_pre_interpolate();
    // libraw keeps small filter values for layouts that are not plain Bayer, such as 9 for
    // X-Trans, and zero for full colour. The PPG comparison needs a true Bayer pattern, so other
    // data counts as a failed preparation.
    return p.imgdata.idata.filters > 1000;
}

TEST(RawLib, BandedStepsOnRealBayerData) {
    TV_REQUIRE_TESTDATA();
    Probe ref;
    ASSERT_TRUE(prepare_kodak(ref));
    ref.libraw_ppg();
    ref.imgdata.params.output_color = 1;  // the camera's own matrix
    ref.libraw_convert();
    for (int threads : {1, 2, 8, 32}) {
        SCOPED_TRACE(threads);
        Probe ours;
        // The steps overwrite their input, so the file is decoded afresh for each thread count.
        ASSERT_TRUE(prepare_kodak(ours));
        ours.ppg_interpolate(threads);
        ours.imgdata.params.output_color = 1;
        ours.convert_to_rgb(threads);
        EXPECT_TRUE(ref.pixels() == ours.pixels());
    }
}

}  // namespace
