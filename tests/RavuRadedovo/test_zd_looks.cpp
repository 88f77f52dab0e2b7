// A real photograph through the colour spaces: sRGB 8-bit -> PCS ->
// ProPhoto RGB 16-bit -> PCS -> Adobe RGB (1998) 8-bit -> PCS -> sRGB 8-bit
// comes back to the photograph. The stages are saved as PNGs under
// build/visual/ to be looked at.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "image_files.h"
#include "jpeg_decode.h"
#include "test_support.h"
#include "zd_bitmaps.h"

using namespace ZiDezavo;

namespace {

std::vector<uint8_t> ToRGB(const cBitmapBGR8& b) {
    std::vector<uint8_t> rgb(3 * b.fWidth * b.fHeight);
    for (int y = 0; y < b.fHeight; ++y)
        for (int x = 0; x < b.fWidth; ++x)
            for (int k = 0; k < 3; ++k)
                rgb[3 * (y * b.fWidth + x) + k] = b.fData[y * b.fStride + 3 * x + 2 - k];
    return rgb;
}

}  // namespace

TEST(ZdLooks, PhotographThroughTheColourSpaces) {
    TV_REQUIRE_TESTDATA();
    tvtest::Image8 img;
    ASSERT_TRUE(tvtest::decode_jpeg(
        tvtest::shared_testdata() / "brackets" / "stlouis_arch" / "StLouisArchMultExpEV+1.18.jpeg",
        img, 4));
    const int w = img.width, h = img.height;
    // RGB rows -> a packed BGR buffer.
    std::vector<uint8_t> bgr(3 * w * h);
    for (int i = 0; i < w * h; ++i)
        for (int k = 0; k < 3; ++k) bgr[3 * i + k] = img.px[3 * i + 2 - k];
    cBitmapBGR8 srgb(w, h, 3 * w, bgr.data(), kColorSpace_sRGB);

    cBitmapXYZ32 pcs(w, h);
    srgb.ToXYZ32(&pcs);
    cBitmapBGR16 pro(w, h, kColorSpace_ProPhotoRGB);
    pro.FromXYZ32(&pcs);
    pro.ToXYZ32(&pcs);
    cBitmapBGR8 adobe(w, h, kColorSpace_AdobeRGB98);
    adobe.FromXYZ32(&pcs);
    adobe.ToXYZ32(&pcs);
    cBitmapBGR8 back(w, h, kColorSpace_sRGB);
    back.FromXYZ32(&pcs);

    const std::vector<uint8_t> a = ToRGB(srgb), b = ToRGB(back);
    int worst = 0;
    double signedSum[3] = {0, 0, 0};
    for (size_t i = 0; i < a.size(); ++i) {
        const int d = b[i] - a[i];
        worst = std::max(worst, std::abs(d));
        signedSum[i % 3] += d;
    }
    const double n = static_cast<double>(w) * h;
    // Every 8-bit stage truncates (as the tables are specified), so each one
    // costs half a code on average and two of them about one code, equally
    // in the three channels: no colour cast, no drift beyond that.
    EXPECT_LE(worst, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_LT(signedSum[k] / n, 0.0) << "channel " << k;
        EXPECT_GT(signedSum[k] / n, -1.5) << "channel " << k;
    }
    EXPECT_NEAR(signedSum[0] / n, signedSum[1] / n, 0.25);
    EXPECT_NEAR(signedSum[2] / n, signedSum[1] / n, 0.25);

    tvtest::TempDir tmp;
    tvtest::save_png("radedovo_photo_srgb", w, h, 3, a.data(), tmp);
    tvtest::save_png("radedovo_photo_roundtrip", w, h, 3, b.data(), tmp);
    // The ProPhoto RGB samples shown as they are (no conversion): flatter
    // and less saturated, as the wider space encodes them.
    cBitmapBGR8 pro8(w, h, kColorSpace_ProPhotoRGB);
    pro.ToBGR8(&pro8);
    const std::vector<uint8_t> p = ToRGB(pro8);
    tvtest::save_png("radedovo_photo_prophoto_raw", w, h, 3, p.data(), tmp);
}
