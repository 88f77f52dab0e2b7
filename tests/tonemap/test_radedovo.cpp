// Ravu Radedovo drivers: request types, the statistics pass on a reduced
// copy, stored points, cache, threads and argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tm_test_util.h"

namespace {

using tmtest::geometry;

// Holds what one driver call left behind. The parameter array is kept beside the image because the
// driver writes its points into slots 17 and 18, and several tests compare those slots or feed the
// whole array into a second call.
struct Call {
    std::vector<uint8_t> out;
    std::vector<float> s;
    int rc;
};

// Takes the parameters by value, so the driver writes into this copy and the caller's vector can
// serve for further runs. A depth of 12 bits still gets a buffer, since 12 / 8 is 1 byte per
// sample.
Call call(const std::vector<uint8_t>& src, int w, int h, std::vector<float> s, int requestType,
          int threads = 1, uint8_t* cache = nullptr, int bits = 8, int inBits = 32) {
    Call c;
    DimParam d = geometry(w, h, inBits, bits);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = threads;
    o.requestType = requestType;
    // The 0x33 fill is a marker: a run that must not write an image can be checked by comparing
    // the whole buffer with it.
    c.out.assign(size_t(w) * h * 3 * (bits / 8), 0x33);
    c.rc = wq_tm_radedovo(0, s.data(), nullptr, cache, src.data(), c.out.data(), d, o);
    c.s = std::move(s);
    return c;
}

TEST(Radedovo, StatisticsOnlyWritesThePointsAndNoImage) {
    const int w = 60, h = 40;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    // Request type 9 answers with its own number, where the rendering types return 1.
    const Call c = call(src, w, h, tmtest::defaults(4), 9);
    EXPECT_EQ(c.rc, 9);
    EXPECT_EQ(c.out, std::vector<uint8_t>(c.out.size(), 0x33));
    EXPECT_GT(c.s[18], 0.0f);
    EXPECT_LE(c.s[17], c.s[18]);
}

TEST(Radedovo, AutomaticRenderingMeasuresTheFullImageAndStoresThePoints) {
    const int w = 60, h = 40;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    const Call a = call(src, w, h, tmtest::defaults(4), 0);
    ASSERT_EQ(a.rc, 1);
    const Call stats = call(src, w, h, tmtest::defaults(4), 9);
    // Exact equality holds because both runs measure the same pixels: at 60 x 40 no reduced copy
    // comes between them.
    EXPECT_EQ(a.s[17], stats.s[17]);
    EXPECT_EQ(a.s[18], stats.s[18]);
    // Rendering again with those stored points gives the same image.
    const Call b = call(src, w, h, a.s, 1);
    ASSERT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, a.out);
    EXPECT_EQ(b.s[17], a.s[17]);
}

TEST(Radedovo, ALongImageIsMeasuredOnAReducedCopy) {
    // 2100 x 40: longer side above 2048, so the points come from a copy of
    // 1024 x 19 and the full rendering uses them.
    const int w = 2100, h = 40;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    const Call a = call(src, w, h, tmtest::defaults(4), 0, 2);
    ASSERT_EQ(a.rc, 1);
    std::vector<uint8_t> small(size_t(1024) * 19 * 4);
    // The reduction has to match the driver's own, or the points would differ in their last
    // digits. The height is 40 * 1024 / 2100 = 19.5 with the fraction dropped.
    ASSERT_GT(wq_downsample(w, h, w * 3, 1024, 19, 1024 * 3, 3, 32, src.data(), small.data()), 0);
    const Call stats = call(small, 1024, 19, tmtest::defaults(4), 9);
    EXPECT_EQ(a.s[17], stats.s[17]);
    EXPECT_EQ(a.s[18], stats.s[18]);
    // Rendering the long source from the stored points must match the automatic run byte for byte,
    // so the reduced copy may influence the points but nothing else in the picture.
    const Call b = call(src, w, h, a.s, 1, 2);
    EXPECT_EQ(b.out, a.out);
}

TEST(Radedovo, StoredPointOfZeroIsNotRewritten) {
    const int w = 30, h = 20;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    std::vector<float> s = tmtest::defaults(4);
    // Zero counts as a stored value here, not as a sign that the points are still to be measured;
    // request type 1 has to leave both slots as they came in.
    s[17] = 0, s[18] = 0;
    const Call c = call(src, w, h, s, 1);
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(c.s[17], 0.0f);
    EXPECT_EQ(c.s[18], 0.0f);
}

TEST(Radedovo, CacheFillAndReuse) {
    const int w = 40, h = 30;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    std::vector<uint8_t> cache(size_t(w) * h * 3);
    std::vector<float> s = tmtest::defaults(4);
    // Slot 19 steers the cache: 2 fills it during the rendering, 1 further down renders from it.
    s[19] = 2.0f;
    const Call a = call(src, w, h, s, 0, 1, cache.data());
    ASSERT_EQ(a.rc, 1);
    // Reuse: no engine call; a black source still gives the cached image.
    std::vector<float> again = a.s;
    again[19] = 1.0f;
    // The black source has the full size of the real one, so reading it stays in bounds, while an
    // image computed from it would differ from the cached one.
    const std::vector<uint8_t> black(src.size(), 0);
    const Call b = call(black, w, h, again, 1, 1, cache.data());
    ASSERT_EQ(b.rc, 1);
    EXPECT_EQ(b.out, a.out);
}

TEST(Radedovo, ThreadCountsAndDepths) {
    // The 33 rows divide evenly among 3 threads but not among 8, so both kinds of split are
    // covered.
    const int w = 50, h = 33;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    std::vector<float> s = tmtest::defaults(4);
    s[13] = 3, s[12] = 2;  // colour settings through the colour adjustments
    for (int bits : {8, 16}) {
        const Call one = call(src, w, h, s, 0, 1, nullptr, bits);
        ASSERT_EQ(one.rc, 1);
        EXPECT_EQ(call(src, w, h, s, 0, 3, nullptr, bits).out, one.out);
        EXPECT_EQ(call(src, w, h, s, 0, 8, nullptr, bits).out, one.out);
    }
}

// Large enough that the conversions in and out run in row bands.
TEST(Radedovo, BandedConversionsChangeNoByte) {
    const int w = 320, h = 240;
    const std::vector<uint8_t> rgbe = tmtest::scene(w, h);
    std::vector<uint8_t> p8(size_t(w) * h * 3);
    for (size_t i = 0; i < p8.size(); ++i) p8[i] = uint8_t((i * 13) % 251);
    std::vector<uint8_t> p16(p8.size() * 2);
    for (size_t i = 0; i < p8.size(); ++i) {
        // The added i % 200 makes the samples more than plain multiples of 257. The largest
        // possible sum is 250 * 257 + 199 = 64449, which still fits 16 bits.
        const uint16_t v = uint16_t(p8[i] * 257 + i % 200);
        std::memcpy(p16.data() + 2 * i, &v, 2);
    }
    struct Input {
        int inBits;
        const std::vector<uint8_t>* src;
    };
    for (const Input in : {Input{32, &rgbe}, Input{8, &p8}, Input{16, &p16}})
        for (int bits : {8, 16}) {
            // The run on one thread is the reference for each pair of input and output depth.
            const Call one =
                call(*in.src, w, h, tmtest::defaults(4), 0, 1, nullptr, bits, in.inBits);
            ASSERT_EQ(one.rc, 1);
            for (int threads : {3, 8})
                EXPECT_EQ(
                    call(*in.src, w, h, tmtest::defaults(4), 0, threads, nullptr, bits, in.inBits)
                        .out,
                    one.out)
                    << in.inBits << "-bit input, " << bits << "-bit output, " << threads
                    << " threads";
        }
}

TEST(Radedovo, EightAndSixteenBitPhotographs) {
    const int w = 40, h = 20;
    std::vector<uint8_t> p8(size_t(w) * h * 3);
    for (size_t i = 0; i < p8.size(); ++i) p8[i] = uint8_t((i * 13) % 251);
    std::vector<uint16_t> p16(p8.size());
    // A factor of 257 spreads 8 bits over the 16-bit range, 255 becoming 65535, so both inputs
    // show the same picture.
    for (size_t i = 0; i < p8.size(); ++i) p16[i] = uint16_t(p8[i] * 257);
    std::vector<uint8_t> b16(p16.size() * 2);
    std::memcpy(b16.data(), p16.data(), b16.size());
    const Call a = call(p8, w, h, tmtest::defaults(4), 0, 1, nullptr, 8, 8);
    const Call b = call(b16, w, h, tmtest::defaults(4), 0, 1, nullptr, 8, 16);
    ASSERT_EQ(a.rc, 1);
    ASSERT_EQ(b.rc, 1);
    long far = 0;
    // A few samples may drift because the two depths take different conversions. Of the 2400
    // samples fewer than 48 may be more than 3 levels apart.
    for (size_t i = 0; i < a.out.size(); ++i) far += std::abs(a.out[i] - b.out[i]) > 3;
    EXPECT_LT(far, long(a.out.size() / 50));
}

TEST(Radedovo, ArgumentsAreChecked) {
    const int w = 8, h = 8;
    const std::vector<uint8_t> src = tmtest::scene(w, h);
    // The last two arguments are output depth, then input depth: an unsupported input depth gives
    // -2, an unsupported output depth on the next line -1.
    EXPECT_EQ(call(src, w, h, tmtest::defaults(4), 0, 1, nullptr, 8, 12).rc, -2);
    EXPECT_EQ(call(src, w, h, tmtest::defaults(4), 0, 1, nullptr, 12, 32).rc, -1);
    std::vector<float> s = tmtest::defaults(4);
    std::vector<uint8_t> out(size_t(w) * h * 3, 0x33);
    optimParam o;
    init_optim_param(&o);
    EXPECT_EQ(wq_tm_radedovo(3, s.data(), nullptr, nullptr, src.data(), out.data(),
                             geometry(w, h, 32, 8), o),
              -1);
    // This entry point takes neither the cache nor the other optional pointer, yet reports a wrong
    // input depth with the same -2.
    EXPECT_EQ(cpp_tm_radedovo(0, s.data(), src.data(), out.data(), geometry(w, h, 32, 8), o), 1);
    EXPECT_EQ(cpp_tm_radedovo(0, s.data(), src.data(), out.data(), geometry(w, h, 24, 8), o), -2);
}

}  // namespace
