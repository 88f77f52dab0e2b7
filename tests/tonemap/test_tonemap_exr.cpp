// An OpenEXR image holding every 16-bit half value (zeros, denormals,
// normals, infinities, NaNs, negatives), made here with the OpenEXR library,
// read through the converter wq_exr2 as the application reads it, and
// rendered by every operator: the finite positive values must come out as a
// rising ramp, not black. PNG copies go to build/looks/tonemap.
#include <gtest/gtest.h>

#include <ImfArray.h>
#include <ImfRgbaFile.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "evz_test_util.h"
#include "test_support.h"
#include "tm_test_util.h"
#include "wq_evoziviz.h"

namespace {

constexpr int kSide = 256;  // 256 x 256 pixels: half value i at pixel i

// Rows 4 .. 122 hold the positive normal values 0x0400 .. 0x7aff; rows 0 to
// 3 zero and the denormals, row 123 the largest normals and +inf, rows 124
// to 127 NaNs, the lower half the same with the sign set.
constexpr int kFirstNormalRow = 4, kLastNormalRow = 122;

std::vector<uint8_t> every_half_value(const tvtest::TempDir& dir) {
    const std::filesystem::path exr = dir / "every_half.exr", rgbe = dir / "every_half.rgbe";
    {
        Imf::Array2D<Imf::Rgba> px(kSide, kSide);
        for (int i = 0; i < kSide * kSide; ++i) {
            half v;
            v.setBits(uint16_t(i));
            px[i / kSide][i % kSide] = Imf::Rgba(v, v, v, half(1.0f));
        }
        Imf::RgbaOutputFile file(exr.c_str(), kSide, kSide, Imf::WRITE_RGBA);
        file.setFrameBuffer(&px[0][0], 1, kSide);
        file.writePixels(kSide);
    }
    const tvtest::ToolResult r =
        tvtest::run_tool({(tvtest::build_dir() / "bin" / "wq_exr2").string(), "-i", exr.string(),
                          "-o", rgbe.string(), "load"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "256 256\n");
    return tvtest::read_file(rgbe);
}

struct Ramp {
    double blackShare = 0;  // pure black pixels among the finite positive values
    double lastMean = 0;    // mean of the brightest normal row
    int falls = 0;          // rows darker than the row before by more than 2 codes
};

Ramp ramp_of(const std::vector<uint8_t>& rgb) {
    Ramp r;
    long black = 0, n = 0;
    double prev = -1;
    for (int y = kFirstNormalRow; y <= kLastNormalRow; ++y) {
        double sum = 0;
        for (int x = 0; x < kSide; ++x) {
            const uint8_t* p = &rgb[3 * (size_t(y) * kSide + x)];
            black += p[0] == 0 && p[1] == 0 && p[2] == 0;
            sum += p[1];
            ++n;
        }
        const double mean = sum / kSide;
        if (mean < prev - 2.0) ++r.falls;
        prev = mean;
        r.lastMean = mean;
    }
    r.blackShare = double(black) / double(n);
    return r;
}

// The Zizudir Evoziviz at its defaults, rendered from memory.
std::vector<uint8_t> evoziviz(const std::vector<uint8_t>& rgbe, int* rc) {
    std::vector<float> s = tmtest::defaults(1);
    TmParam p;
    std::copy(s.begin(), s.end(), p.slot);
    const DimParam d = evztest::geometry(kSide, kSide);
    optimParam o;
    init_optim_param(&o);
    o.nbProc = 4;
    o.requestType = 1;
    int64_t sizes[2], total;
    mem4evoziviz(0, &p, sizes, &total, d);
    std::vector<uint8_t> work(size_t(total), 0);
    float stats[10] = {}, table[256];
    exp_lut(table, -8);
    *rc = wq_tm_evoziviz(0, &p, nullptr, stats, table, nullptr, d, o, nullptr, rgbe.data(),
                         work.data());
    work.resize(size_t(3) * kSide * kSide);
    return work;
}

TEST(EveryHalfValue, EachOperatorRendersTheFiniteValuesAsARamp) {
    tvtest::TempDir dir;
    const std::vector<uint8_t> rgbe = every_half_value(dir);
    ASSERT_EQ(rgbe.size(), size_t(4) * kSide * kSide);
    int rc = 0;
    struct Case {
        const char* name;
        std::vector<uint8_t> out;
    };
    std::vector<Case> cases;
    cases.push_back({"evoziviz", evoziviz(rgbe, &rc)});
    EXPECT_GE(rc, 0);
    cases.push_back({"zode", tmtest::zode(rgbe, kSide, kSide, 8, 4, tmtest::defaults(2), &rc)});
    EXPECT_GE(rc, 0);
    cases.push_back(
        {"rivudorid", tmtest::rivudorid(rgbe, kSide, kSide, 8, 4, tmtest::defaults(3), &rc)});
    EXPECT_GE(rc, 0);
    cases.push_back(
        {"radedovo", tmtest::radedovo(rgbe, kSide, kSide, 8, 4, tmtest::defaults(4), &rc)});
    EXPECT_EQ(rc, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmtest::save_look(std::string("every_half_") + c.name, kSide, kSide, c.out.data());
        const Ramp r = ramp_of(c.out);
        std::printf("%-10s black %.3f last row %.1f falls %d\n", c.name, r.blackShare, r.lastMean,
                    r.falls);
        // The normal values span 30 stops: the darkest may round to black
        // (the Zode Zidezivava's curve is linear there and drops about 11
        // stops; the Ravu Radedovo's black point, the infinities read as
        // the largest finite half, about 13), most may not.
        EXPECT_LT(r.blackShare, 0.45);
        EXPECT_GT(r.lastMean, 200.0);
        EXPECT_EQ(r.falls, 0);
    }
}

}  // namespace
