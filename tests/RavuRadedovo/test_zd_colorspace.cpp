// Colour spaces: matrices, curves, factory, clones and the built-in ICC
// profiles (read back by exiftool).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "exiftool.h"
#include "test_support.h"
#include "zd_colorspace.h"
#include "zd_test_util.h"

using namespace ZiDezavo;

namespace {

// Checks colour spaces in three ways: their matrices and curves against fixed numbers, one space
// against another, and their ICC profile bytes through an external reader and against files on
// disk. ExpectRows compares whole matrices within an absolute tolerance and names the failing row
// and column. The spaces are built directly, by id through the factory, or from primaries or
// profile data, and the same getters are then read from each. Where two paths should do identical
// arithmetic the tests compare raw bytes; elsewhere they allow for float rounding.
void ExpectRows(const cMatrix33& m, const float (&rows)[3][3], float tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(m.m[i][j], rows[i][j], tol) << "row " << i << " column " << j;
}

}  // namespace

TEST(ZdColorSpace, MatricesOfTheBuiltInSpaces) {
    const cColorSpace_sRGB srgb;
    // The tolerance of 6e-8 is about one float step for values between 0.5 and 1, so reordering
    // the arithmetic behind a matrix can already fail here.
    ExpectRows(srgb.GetToPCSTransform(),
               {{0.4360219f, 0.3851089f, 0.1430813f},
                {0.2224752f, 0.7169066f, 0.0606182f},
                {0.0139281f, 0.0971015f, 0.7141586f}},
               6e-8f);
    const cMatrix33 fromPCS = srgb.GetFromPCSTransform();
    // This tolerance is wider because the spacing of floats grows with the value: near 3.13 one
    // step is about 2.4e-7, more than the 6e-8 used above.
    EXPECT_NEAR(fromPCS.m[0][0], 3.1343117f, 3e-7f);
    EXPECT_NEAR(fromPCS.m[0][1], -1.6172329f, 3e-7f);
    EXPECT_NEAR(fromPCS.m[0][2], -0.4906858f, 3e-7f);
    // Same primaries, but relative to the space's own white. The first row sums to 0.9504 here and
    // to 0.9642 in the to-PCS matrix, so mixing up the two getters shifts white.
    ExpectRows(srgb.GetToXYZTransform(),
               {{0.4123865f, 0.3575915f, 0.1804505f},
                {0.2126368f, 0.7151830f, 0.0721802f},
                {0.0193306f, 0.1191971f, 0.9503727f}},
               6e-8f);

    const cColorSpace_AdobeRGB98 adobe;
    const cMatrix33 a = adobe.GetToPCSTransform();
    EXPECT_NEAR(a.m[0][0], 0.6097190f, 6e-8f);
    EXPECT_NEAR(a.m[0][1], 0.2052683f, 6e-8f);
    EXPECT_NEAR(a.m[0][2], 0.1492247f, 6e-8f);

    // ProPhoto RGB has the D50 white: its to-PCS matrix is its to-XYZ matrix.
    const cColorSpace_ProPhotoRGB pro;
    const cMatrix33 p = pro.GetToPCSTransform(), x = pro.GetToXYZTransform();
    // A byte comparison also tells 0 from -0, so even an adaptation step that changes nothing but
    // a sign or a last bit would fail.
    EXPECT_EQ(std::memcmp(&p, &x, sizeof p), 0);
    ExpectRows(p,
               {{0.7976673f, 0.1351922f, 0.0313525f},
                {0.2880375f, 0.7118769f, 0.0000857f},
                {0.0f, 0.0f, 0.8251882f}},
               6e-8f);
}

TEST(ZdColorSpace, WhiteMapsToTheirWhites) {
    for (int id = 0; id < 3; ++id) {
        // FromID hands over a new object that the caller must delete, hence the unique_ptr.
        std::unique_ptr<cColorSpace> cs(cColorSpace::FromID(static_cast<eColorSpaceID>(id)));
        SCOPED_TRACE(cs->GetName());
        float X, Y, Z;
        // With R = G = B = 1 each output is the sum of one matrix row, so this checks the scaling
        // of the three primaries together, which single elements do not.
        cs->GetToPCSTransform().Apply(1, 1, 1, X, Y, Z);
        EXPECT_NEAR(X, 0.9642120f, 1e-6f);
        EXPECT_NEAR(Y, 1.0f, 1e-6f);
        EXPECT_NEAR(Z, 0.8251882f, 1e-6f);
        // To XYZ: the space's own white with Y = 1.
        cs->GetToXYZTransform().Apply(1, 1, 1, X, Y, Z);
        const cVector2 w = cs->GetWhitePoint();
        EXPECT_NEAR(Y, 1.0f, 1e-6f);
        // With Y = 1, X is x / y of the white chromaticity. That ratio magnifies rounding in the
        // small x and y, hence the looser 1e-5.
        EXPECT_NEAR(X, w.x / w.y, 1e-5f);
        // Forward then inverse is the identity.
        const cMatrix33 id3 = cs->GetFromPCSTransform() * cs->GetToPCSTransform();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(id3.m[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
        EXPECT_FALSE(cs->IsRawColorSpace());
        EXPECT_EQ(cs->GetWhiteBalance().x, w.x);
        EXPECT_EQ(cs->GetWhiteBalance().y, w.y);
        // A clone is a separate object of the same class and content.
        std::unique_ptr<cColorSpace> clone(cs->Clone());
        EXPECT_STREQ(clone->GetName(), cs->GetName());
        const cMatrix33 m1 = cs->GetToPCSTransform(), m2 = clone->GetToPCSTransform();
        EXPECT_EQ(std::memcmp(&m1, &m2, sizeof m1), 0);
        // The clone must hold its own curve object; sharing the pointer would tie the curve's
        // lifetime to the original space.
        EXPECT_NE(clone->GetToLinearTransfer(), cs->GetToLinearTransfer());
    }
}

TEST(ZdColorSpace, NamesCurvesAndFactory) {
    struct Case {
        int id;
        const char* name;
        float encoded, linear;  // to-linear curve at `encoded`
    };
    // The expected values follow from each curve: 0.5 to the power 2.2 is 0.2176, to the power 1.8
    // it is 0.2872, and the piecewise sRGB curve gives 0.2140.
    for (const Case& c :
         {Case{0, "sRGB IEC61966-2.1", 0.5f, 0.2140f}, Case{1, "Adobe RGB (1998)", 0.5f, 0.2176f},
          Case{2, "ProPhoto RGB", 0.5f, 0.2872f}}) {
        std::unique_ptr<cColorSpace> cs(cColorSpace::FromID(static_cast<eColorSpaceID>(c.id)));
        EXPECT_STREQ(cs->GetName(), c.name);
        EXPECT_NEAR(cs->GetToLinearTransfer()->Function(c.encoded), c.linear, 1e-4f) << c.name;
        // The linear figure is rounded to four decimals, an error of up to 5e-5, and the inverse
        // curve has a slope near 1 here, so 1e-4 is enough room.
        EXPECT_NEAR(cs->GetFromLinearTransfer()->Function(c.linear), c.encoded, 1e-4f) << c.name;
        EXPECT_TRUE(cColorSpace::IsColorSpaceIDValid(static_cast<eColorSpaceID>(c.id)));
    }
    // An unknown id raises an error instead of returning null, so callers of FromID need no null
    // check. 3 is the first value past the known ids.
    EXPECT_ZD_THROW(cColorSpace::FromID(static_cast<eColorSpaceID>(3)), cArgumentException,
                    "Argument pID refers to an unknown color space.");
    // The negative ids test the lower bound. The smallest int is written as a subtraction because
    // 2147483648 does not fit in an int literal.
    for (int bad : {3, -1, -2147483647 - 1})
        EXPECT_FALSE(cColorSpace::IsColorSpaceIDValid(static_cast<eColorSpaceID>(bad)));
}

TEST(ZdColorSpace, GenericSpaces) {
    // From chromaticities and a gamma: the same matrices as the built-in.
    const cColorSpace_AdobeRGB98 adobe;
    cColorSpace_GenericRGB g(adobe.GetRPrimary(), adobe.GetGPrimary(), adobe.GetBPrimary(),
                             adobe.GetWhitePoint(), 2.2f);
    const cMatrix33 a = adobe.GetToPCSTransform(), b = g.GetToPCSTransform();
    // Bit equality means that the built-in and the generic class must derive their matrices by the
    // same steps in the same order.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_NEAR(g.GetToLinearTransfer()->Function(0.5f), 0.2176f, 1e-4f);
    EXPECT_STREQ(g.GetName(), "Generic RGB");

    // From the PCS colourants and the white XYZ (as a profile gives them):
    // the primaries come back.
    const cColorSpace_sRGB srgb;
    const cMatrix33 colorants = srgb.GetToPCSTransform();
    float wX, wY, wZ;
    cColorUtils::xyToXYZ(srgb.GetWhitePoint().x, srgb.GetWhitePoint().y, wX, wY, wZ);
    // Two entries make the identity curve: 0 stands for 0.0 and 65535 for 1.0, with interpolation
    // in between.
    const uint16_t ramp[2] = {0, 65535};
    cColorSpace_GenericRGB fromData(colorants, cVector3{wX, wY, wZ}, ramp, 2, ramp, 2);
    // Getting the primaries back requires undoing the adaptation to D50 with the given white.
    // Taken directly, the red colourant would give x = 0.4360 / 0.6724 = 0.648 instead of 0.64.
    EXPECT_NEAR(fromData.GetRPrimary().x, 0.64f, 1e-5f);
    EXPECT_NEAR(fromData.GetGPrimary().y, 0.60f, 1e-5f);
    EXPECT_NEAR(fromData.GetBPrimary().x, 0.15f, 1e-5f);
    EXPECT_NEAR(fromData.GetWhitePoint().x, 0.31271f, 1e-6f);
    std::unique_ptr<cColorSpace> clone(fromData.Clone());
    // Exact equality works because the ramp is the identity. It also shows that the clone keeps
    // the table curve and does not fall back to a gamma.
    EXPECT_EQ(clone->GetToLinearTransfer()->Function(0.25f), 0.25f);
    const cMatrix33 c1 = fromData.GetFromPCSTransform(), c2 = clone->GetFromPCSTransform();
    EXPECT_EQ(std::memcmp(&c1, &c2, sizeof c1), 0);
}

// The built-in profiles: ICC version 2 RGB display profiles with the PCS XYZ
// and the D50 white, described by the names that classify them.
TEST(ZdColorSpace, BuiltInProfilesReadBackByExiftool) {
    TV_REQUIRE_TOOL("exiftool");
    struct Case {
        // The getters are static, so the profile bytes can be fetched without building a colour
        // space.
        void (*get)(const uint8_t**, uint32_t*);
        const char* description;
    };
    const Case cases[] = {{cColorSpace_sRGB::GetICCProfile, "sRGB IEC61966-2.1"},
                          {cColorSpace_AdobeRGB98::GetICCProfile, "Adobe RGB (1998)"},
                          {cColorSpace_ProPhotoRGB::GetICCProfile, "ProPhoto RGB"}};
    tvtest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        c.get(&bytes, &size);
        ASSERT_NE(bytes, nullptr);
        // An ICC header is 128 bytes long. This must stop the test before the length bytes are
        // read below.
        ASSERT_GT(size, 128u);
        // The header's own length field is the real length.
        const uint32_t declared = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                  (uint32_t(bytes[2]) << 8) | bytes[3];
        // ICC numbers are big-endian whatever the host: the bytes 00 00 02 30 mean 560.
        EXPECT_EQ(declared, size);
        const auto path = dir / "profile.icc";
        tvtest::write_file(path, bytes, size);
        const auto r =
            tvtest::run_tool({"exiftool", "-j", "-G1", "-icc_profile:all", path.string()});
        // Stops before parsing, since a failed run need not have printed JSON, and shows the
        // tool's error text instead.
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const auto tags = tvtest::parse_exiftool_json(r.out);
        EXPECT_EQ(tags.at("ICC-header:ProfileVersion"), "2.1.0");
        EXPECT_EQ(tags.at("ICC-header:ProfileClass"), "Display Device Profile");
        // ICC signatures are four characters padded with spaces, so the trailing space belongs to
        // the value.
        EXPECT_EQ(tags.at("ICC-header:ColorSpaceData"), "RGB ");
        EXPECT_EQ(tags.at("ICC-header:ProfileConnectionSpace"), "XYZ ");
        // The profile stores D50 with Z = 0.82491, while the matrices above use 0.8251882. The two
        // differ by far more than the matrix tolerances and cannot be swapped.
        EXPECT_EQ(tags.at("ICC_Profile:MediaWhitePoint"), "0.9642 1 0.82491");
        EXPECT_EQ(tags.at("ICC_Profile:ProfileDescription"), c.description);
    }
}

// The same profiles are also left as files in the build tree's resources.
TEST(ZdColorSpace, ProfileFilesMatchTheEmbeddedBytes) {
    const auto folder = tvtest::build_dir() / "resources" / "icc";
    struct Case {
        const char* file;
        void (*get)(const uint8_t**, uint32_t*);
    };
    for (const Case& c : {Case{"sRGB.icc", cColorSpace_sRGB::GetICCProfile},
                          Case{"AdobeRGB1998.icc", cColorSpace_AdobeRGB98::GetICCProfile},
                          Case{"ProPhotoRGB.icc", cColorSpace_ProPhotoRGB::GetICCProfile}}) {
        const auto onDisk = tvtest::read_file(folder / c.file);
        const uint8_t* bytes = nullptr;
        uint32_t size = 0;
        c.get(&bytes, &size);
        // The sizes must agree before the comparison, because memcmp reads size bytes from both
        // buffers.
        ASSERT_EQ(onDisk.size(), size) << c.file;
        EXPECT_EQ(std::memcmp(onDisk.data(), bytes, size), 0) << c.file;
    }
}
