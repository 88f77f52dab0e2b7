// Image utilities of the ZiDezavo engine: unit-range and from-linear
// conversions with their allocating forms, rectangle copies (overlapping
// ones included) and fills, channel statistics, pixel arithmetic and image
// differences, each with the exact exception and message of a refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zd_image_utils.h"
#include "zd_test_util.h"

using namespace ZiDezavo;
using zdtest::ExpectThrow;

namespace {

constexpr eColorSpaceID kSRGB = kColorSpace_sRGB;

// Address of the first sample, blue, of pixel (x, y). Rows are stepped by fStride and not by width
// x 3, because a row may end in padding bytes.
uint8_t* Px8(cBitmapBGR8& b, int x, int y) {
    return b.fData + y * b.fStride + x * 3;
}
// fStride counts bytes, so the row offset is added on a byte pointer and the result is cast back
// before x * 3 steps in 16-bit samples. Adding y * fStride to a uint16_t pointer would move twice
// as far as intended.
uint16_t* Px16(cBitmapBGR16& b, int x, int y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(b.fData) + y * b.fStride) + x * 3;
}
float* PxF(cBitmapXYZ32& b, int x, int y) {
    return b.GetScanline(y) + x * 3;
}
// One byte per pixel, so x is added without a factor; the row step is still fStride.
uint8_t* PxY(cBitmapY8& b, int x, int y) {
    return b.fData + y * b.fStride + x;
}

// ---------------------------------------------------------------- 5.161

TEST(UnitRange, RoundTripsEveryCode) {
    // The 258 samples run through 0 to 255 and then wrap to 0 and 1. With a height of one, fData
    // can be indexed straight through without meeting row padding.
    cBitmapBGR8 b8(86, 1, kSRGB);  // 258 samples: every byte value
    for (int i = 0; i < 86 * 3; ++i) b8.fData[i] = uint8_t(i % 256);
    std::unique_ptr<cBitmapXYZ32> f(cImageUtils::BGR8ToBGR32(&b8));
    EXPECT_EQ(f->fWidth, 86);
    // Sample 255 holds code 255, which must map to exactly 1.0f and not just near it.
    EXPECT_EQ(f->GetScanline(0)[255], 1.0f);
    cBitmapBGR8 back8(86, 1, kSRGB);
    cImageUtils::BGR32ToBGR8(f.get(), &back8);
    // The way back truncates (QuantisingTable expects 127 for 0.5), so a float that scaled back to
    // slightly under its code would come out one code lower. The byte-exact compare catches that;
    // its length stops at the last sample and leaves padding out.
    EXPECT_EQ(std::memcmp(back8.fData, b8.fData, 86 * 3), 0);

    cBitmapBGR16 b16(1000, 1, kSRGB);
    // An even ramp of 3000 samples, about 22 codes apart, from 0 up to 2999 * 65535 / 2999 = 65535
    // in the last sample. The largest product is 196539465, which fits a 32-bit int.
    for (int x = 0; x < 1000; ++x)
        for (int c = 0; c < 3; ++c) Px16(b16, x, 0)[c] = uint16_t((x * 3 + c) * 65535 / 2999);
    std::unique_ptr<cBitmapXYZ32> f16(cImageUtils::BGR16ToBGR32(&b16));
    cBitmapBGR16 back16(1000, 1, kSRGB);
    cImageUtils::BGR32ToBGR16(f16.get(), &back16);
    EXPECT_EQ(std::memcmp(back16.fData, b16.fData, 1000 * 6), 0);
    EXPECT_EQ(Px16(back16, 999, 0)[2], 65535);
}

TEST(UnitRange, QuantisingTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        uint8_t b8;
        uint16_t b16;
    };
    // In-range values are scaled and truncated: 0.999 x 255 = 254.745 gives 254, and 0.5 x 65535 =
    // 32767.5 gives 32767. Values outside 0 to 1, infinities included, clamp to the nearer end,
    // and NaN gives 0.
    const Case cases[] = {{0.999f, 254, 65469}, {1.0001f, 255, 65535}, {-0.0001f, 0, 0},
                          {0.5f, 127, 32767},   {0.0f, 0, 0},          {1.0f, 255, 65535},
                          {nan, 0, 0},          {inf, 255, 65535},     {-inf, 0, 0}};
    const int n = int(sizeof cases / sizeof cases[0]);
    cBitmapXYZ32 f(n, 1);
    for (int i = 0; i < n; ++i) PxF(f, i, 0)[0] = PxF(f, i, 0)[1] = PxF(f, i, 0)[2] = cases[i].v;
    // These overloads allocate the result, and the caller must delete it, hence the unique_ptr.
    std::unique_ptr<cBitmapBGR8> b8(cImageUtils::BGR32ToBGR8(&f, kSRGB));
    std::unique_ptr<cBitmapBGR16> b16(cImageUtils::BGR32ToBGR16(&f, kColorSpace_AdobeRGB98));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(Px8(*b8, i, 0)[1], cases[i].b8) << cases[i].v;
        EXPECT_EQ(Px16(*b16, i, 0)[1], cases[i].b16) << cases[i].v;
    }
    // The new bitmap must carry the colour space that was asked for. Names are compared because
    // FromID hands back a separate object, which the temporary unique_ptr frees.
    EXPECT_EQ(b16->GetColorSpace()->GetName(),
              std::unique_ptr<cColorSpace>(cColorSpace::FromID(kColorSpace_AdobeRGB98))->GetName());
}

TEST(UnitRange, FromLinearThroughTheDestinationCurve) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Black, white, a mid grey, then one value below the range, one above it and NaN.
    const float vals[] = {0.0f, 1.0f, 0.18f, -3.0f, 7.0f, nan};
    cBitmapXYZ32 f(6, 1);
    for (int i = 0; i < 6; ++i) PxF(f, i, 0)[0] = PxF(f, i, 0)[1] = PxF(f, i, 0)[2] = vals[i];
    for (eColorSpaceID id : {kColorSpace_sRGB, kColorSpace_AdobeRGB98, kColorSpace_ProPhotoRGB}) {
        std::unique_ptr<cBitmapBGR8> b8(cImageUtils::BGR32LinearToBGR8(&f, id));
        std::unique_ptr<cBitmapBGR16> b16(cImageUtils::BGR32LinearToBGR16(&f, id));
        // The expected codes come from tables built on the result's own from-linear curve, so they
        // can be compared for equality without a tolerance.
        cTransferLUT_F32I8 t8(b8->GetColorSpace()->GetFromLinearTransfer());
        cTransferLUT_F32I16 t16(b16->GetColorSpace()->GetFromLinearTransfer());
        // The table index each input must reach: clamp to 0..1, multiply by 65535, truncate. 0.18
        // gives 11796, -3 and NaN give 0, and 7 gives 65535.
        const int idx[] = {0, 65535, int(0.18f * 65535.0f), 0, 65535, 0};
        for (int i = 0; i < 6; ++i) {
            // The three channels of a pixel hold the same value, so one channel per depth is
            // enough: blue in the 8-bit result, red in the 16-bit one.
            EXPECT_EQ(Px8(*b8, i, 0)[0], t8.fLUT[idx[i]]) << id << " " << vals[i];
            EXPECT_EQ(Px16(*b16, i, 0)[2], t16.fLUT[idx[i]]) << id << " " << vals[i];
        }
        EXPECT_EQ(Px8(*b8, 1, 0)[0], 255);
        EXPECT_EQ(Px8(*b8, 0, 0)[0], 0);
    }
    // sRGB encodes 18 % grey near code 118.
    std::unique_ptr<cBitmapBGR8> s(cImageUtils::BGR32LinearToBGR8(&f, kSRGB));
    // The sRGB curve takes 0.18 to about 0.461, and 0.461 x 255 is about 117.6; the tolerance of 1
    // accepts either neighbouring code.
    EXPECT_NEAR(Px8(*s, 2, 0)[0], 118, 1);
}

TEST(UnitRange, AllocatingLinearisation) {
    // Each sample gets its own value, from 10000 to 33002, so a swapped row, pixel or channel
    // would show up in the comparison below.
    cBitmapBGR16 a(3, 2, kColorSpace_AdobeRGB98);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) Px16(a, x, y)[c] = uint16_t(10000 * (x + 1) + 3000 * y + c);
    std::unique_ptr<cBitmapXYZ32> lin(cImageUtils::BGR16ToBGR32Linear(&a));
    ASSERT_EQ(lin->fWidth, 3);
    ASSERT_EQ(lin->fHeight, 2);
    // The table has an entry for each 16-bit code, so linearising is a plain lookup and the result
    // must match it exactly.
    cTransferLUT_I16F32 t(a.GetColorSpace()->GetToLinearTransfer());
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(PxF(*lin, x, y)[c], t.fLUT[Px16(a, x, y)[c]]);
    cBitmapBGR8 b(2, 2, kSRGB);
    // Fill takes red, green, blue while the pixel stores blue first, so 255 lands at index 2 and 0
    // at index 0. Green 128 is 0.502 encoded and about 0.2158 linear.
    cImageUtils::Fill(&b, 255, 128, 0);
    std::unique_ptr<cBitmapXYZ32> lin8(cImageUtils::BGR8ToBGR32Linear(&b));
    EXPECT_EQ(PxF(*lin8, 1, 1)[2], 1.0f);  // red 255
    EXPECT_EQ(PxF(*lin8, 1, 1)[0], 0.0f);  // blue 0
    EXPECT_NEAR(PxF(*lin8, 1, 1)[1], 0.2158f, 1e-3);
}

// Pins the order of the checks as well as the messages: null source, null destination, width, then
// height. When several arguments are bad at once, the expected message names the first of these.
TEST(UnitRange, Refusals) {
    // For each depth there is one matching size, one that differs only in width and one that
    // differs only in height, so each mismatch can be provoked alone.
    cBitmapBGR8 b8(4, 3, kSRGB), b8w(5, 3, kSRGB), b8h(4, 2, kSRGB);
    cBitmapBGR16 b16(4, 3, kSRGB), b16w(5, 3, kSRGB), b16h(4, 2, kSRGB);
    cBitmapXYZ32 f(4, 3), fw(5, 3), fh(4, 2);
    using AN = cArgumentNullException;
    using AE = cArgumentException;
    ExpectThrow<AN>([&] { cImageUtils::BGR8ToBGR32(nullptr, nullptr); },
                    "Argument pSrcBGR8 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::BGR8ToBGR32(&b8, nullptr); },
                    "Argument pDstBGR32 cannot be null.");
    ExpectThrow<AE>([&] { cImageUtils::BGR8ToBGR32(&b8w, &f); },
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.");
    ExpectThrow<AE>([&] { cImageUtils::BGR8ToBGR32(&b8h, &f); },
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR8->fHeight.");
    ExpectThrow<AN>([&] { cImageUtils::BGR16ToBGR32(nullptr, &f); },
                    "Argument pSrcBGR16 cannot be null.");
    ExpectThrow<AE>([&] { cImageUtils::BGR16ToBGR32(&b16w, &f); },
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR16->fWidth.");
    ExpectThrow<AE>([&] { cImageUtils::BGR16ToBGR32(&b16h, &f); },
                    "Argument pDstBGR32->fHeight must be equal to pSrcBGR16->fHeight.");
    // The plain and the linear conversions must refuse with the same words, so both go through one
    // set of checks. The size messages name the float bitmap first, here as the source and above
    // as the destination.
    for (bool linear : {false, true}) {
        auto to8 = [&](const cBitmapXYZ32* s, cBitmapBGR8* d) {
            linear ? cImageUtils::BGR32LinearToBGR8(s, d) : cImageUtils::BGR32ToBGR8(s, d);
        };
        auto to16 = [&](const cBitmapXYZ32* s, cBitmapBGR16* d) {
            linear ? cImageUtils::BGR32LinearToBGR16(s, d) : cImageUtils::BGR32ToBGR16(s, d);
        };
        ExpectThrow<AN>([&] { to8(nullptr, nullptr); }, "Argument pSrcBGR32 cannot be null.");
        ExpectThrow<AN>([&] { to8(&f, nullptr); }, "Argument pDstBGR8 cannot be null.");
        ExpectThrow<AE>([&] { to8(&fw, &b8); },
                        "Argument pSrcBGR32->fWidth must be equal to pDstBGR8->fWidth.");
        ExpectThrow<AE>([&] { to8(&fh, &b8); },
                        "Argument pSrcBGR32->fHeight must be equal to pDstBGR8->fHeight.");
        ExpectThrow<AN>([&] { to16(&f, nullptr); }, "Argument pDstBGR16 cannot be null.");
        ExpectThrow<AE>([&] { to16(&fw, &b16); },
                        "Argument pSrcBGR32->fWidth must be equal to pDstBGR16->fWidth.");
        ExpectThrow<AE>([&] { to16(&fh, &b16); },
                        "Argument pSrcBGR32->fHeight must be equal to pDstBGR16->fHeight.");
    }
    // Allocating forms: the source first, then the colour-space identifier.
    ExpectThrow<AN>([&] { delete cImageUtils::BGR8ToBGR32Linear(nullptr); },
                    "Argument pSrcBGR8 cannot be null.");
    ExpectThrow<AN>([&] { delete cImageUtils::BGR16ToBGR32(nullptr); },
                    "Argument pSrcBGR16 cannot be null.");
    // Both arguments are bad here, and the message about the source shows that it is checked
    // before the identifier. The delete frees the bitmap should a call return instead of throwing.
    ExpectThrow<AN>([&] { delete cImageUtils::BGR32LinearToBGR16(nullptr, eColorSpaceID(7)); },
                    "Argument pSrcBGR32 cannot be null.");
    ExpectThrow<AE>([&] { delete cImageUtils::BGR32ToBGR8(&f, eColorSpaceID(3)); },
                    "Argument pID refers to an unknown color space.");
    ExpectThrow<AE>([&] { delete cImageUtils::BGR32LinearToBGR16(&f, eColorSpaceID(-1)); },
                    "Argument pID refers to an unknown color space.");
}

// ---------------------------------------------------------------- 5.162

// A 10 x 6 bitmap whose pixel (x, y) holds (x, y, x + 10 y) and whose
// padding bytes hold 0xEE.
std::unique_ptr<cBitmapBGR8> Numbered8() {
    auto b = std::make_unique<cBitmapBGR8>(10, 6, kSRGB);
    // Eight rows are written for a height of six, which relies on the buffer holding padding rows
    // below the image. The memsets in these tests round the height up to a multiple of four: 5 and
    // 6 to 8, 2 and 3 to 4.
    std::memset(b->fData, 0xEE, size_t(b->fStride) * 8);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) {
            uint8_t* p = Px8(*b, x, y);
            p[0] = uint8_t(x);
            p[1] = uint8_t(y);
            // Runs from 0 to 59 without repeats, so this sample alone tells which source pixel was
            // copied.
            p[2] = uint8_t(x + 10 * y);
        }
    return b;
}

TEST(RectCopy, CopiesOnlyTheRectangle) {
    auto src = Numbered8();
    cBitmapBGR8 dst(7, 5, kSRGB);
    std::memset(dst.fData, 0x55, size_t(dst.fStride) * 8);
    // The arguments are source corner, destination corner, then width and height. The rectangle
    // ends exactly on the source's edges, 8 + 2 = 10 and 4 + 2 = 6, which must still be accepted.
    cImageUtils::Copy(src.get(), &dst, 8, 4, 2, 1, 2, 2);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            const bool in = x >= 2 && x < 4 && y >= 1 && y < 3;
            const uint8_t* p = Px8(dst, x, y);
            if (in) {
                EXPECT_EQ(p[0], x - 2 + 8);
                EXPECT_EQ(p[1], y - 1 + 4);
            } else {
                // 0x55 is 85, and blue in the source is at most 9, so a pixel written by mistake
                // cannot pass for an untouched one.
                EXPECT_EQ(p[0], 0x55) << x << "," << y;
            }
        }
    // The last pixel alone is a valid rectangle.
    cImageUtils::Copy(src.get(), &dst, 9, 5, 6, 4, 1, 1);
    // Source pixel (9, 5) holds 9 + 10 x 5 = 59, and (6, 4) is the last pixel of the 7 x 5
    // destination.
    EXPECT_EQ(Px8(dst, 6, 4)[2], 59);
}

TEST(RectCopy, OverlappingCopiesActAsThroughABuffer) {
    struct Case {
        int sx, sy, dx, dy, w, h;
    };
    // No single copying order suits all of these. Moving down needs the bottom row first, or
    // source rows are overwritten before they are read; moving up needs the top row first; a shift
    // along the same rows needs the same care within each row.
    const Case cases[] = {
        {0, 0, 1, 1, 8, 5},  // down and right
        {2, 2, 0, 0, 8, 4},  // up and left
        {0, 0, 3, 0, 7, 6},  // right along the same rows
        {3, 0, 0, 0, 7, 6},  // left along the same rows
        {1, 0, 1, 2, 5, 4},  // straight down
        {1, 3, 2, 0, 5, 3},  // up and right
    };
    for (const Case& c : cases) {
        auto b = Numbered8();
        // A second, identical bitmap on which the expected result is built through a separate
        // buffer, where overlap cannot matter.
        auto ref = Numbered8();
        // Expected: read the source rectangle first, then write it.
        std::vector<uint8_t> buf;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k) buf.push_back(Px8(*ref, c.sx + x, c.sy + y)[k]);
        size_t i = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k) Px8(*ref, c.dx + x, c.dy + y)[k] = buf[i++];
        cImageUtils::Copy(b.get(), b.get(), c.sx, c.sy, c.dx, c.dy, c.w, c.h);
        // The whole buffer is compared, padding included. That works because Numbered8 sets the
        // padding to a fixed value, and it also catches a copy that writes past the rectangle.
        EXPECT_EQ(std::memcmp(b->fData, ref->fData, size_t(b->fStride) * 8), 0)
            << c.sx << "," << c.sy << " -> " << c.dx << "," << c.dy;
    }
}

TEST(RectCopy, SixteenBitGreyAndDispatch) {
    cBitmapBGR16 a(5, 4, kSRGB), b(6, 5, kSRGB);
    std::memset(b.fData, 0, size_t(b.fStride) * 8);
    // Values run from 60000 to 63402: they fit 16 bits but not 8, so a copy that moved too few
    // bytes per sample would fail.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c) Px16(a, x, y)[c] = uint16_t(1000 * y + 100 * x + c + 60000);
    // Through base-class pointers the call picks the general overload, which has to find the bit
    // depth at run time.
    const cBitmapLDR* la = &a;
    cBitmapLDR* lb = &b;
    cImageUtils::Copy(la, lb, 1, 1, 0, 2, 4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(Px16(b, x, y + 2)[c], Px16(a, x + 1, y + 1)[c]);
    // The pixel just right of the copied rectangle and the one just above it must still hold the
    // zeros from the memset.
    EXPECT_EQ(Px16(b, 4, 2)[0], 0);
    EXPECT_EQ(Px16(b, 0, 1)[0], 0);

    cBitmapBGR8 e8(5, 4, kSRGB);
    // The 1 x 1 rectangle is valid in both bitmaps, so the differing depth is the one thing left
    // to refuse.
    ExpectThrow<cArgumentException>(
        [&] { cImageUtils::Copy(la, static_cast<cBitmapLDR*>(&e8), 0, 0, 0, 0, 1, 1); },
        "Argument pSrcBGR and pDstBGR must have the same bit depth.");

    cBitmapY8 g(7, 3), h(7, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 7; ++x) *PxY(g, x, y) = uint8_t(10 * y + x);
    std::memset(h.fData, 0, size_t(h.fStride) * 4);
    cImageUtils::Copy(&g, &h, 0, 0, 1, 0, 6, 3);
    EXPECT_EQ(*PxY(h, 0, 0), 0);
    // The copy shifts the image one column right, so (6, 2) receives source pixel (5, 2), which
    // holds 10 x 2 + 5 = 25.
    EXPECT_EQ(*PxY(h, 6, 2), 25);
    // Overlapping grey copy within one row.
    cImageUtils::Copy(&g, &g, 0, 1, 1, 1, 6, 1);
    // Row 1 held 10 to 16. Shifted right by one, it keeps its first 10 and loses the 16. A
    // byte-by-byte copy from the left would have spread 10 over the whole row.
    const uint8_t row1[7] = {10, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(std::memcmp(PxY(g, 0, 1), row1, 7), 0);
}

TEST(RectCopy, RefusalsInOrder) {
    auto s = Numbered8();
    cBitmapBGR8 d(4, 4, kSRGB);
    using AE = cArgumentException;
    const char* tl = "Top/Left corner of source rectangle is out of range.";
    const char* br = "Bottom/Right corner of source rectangle is out of range.";
    const char* dtl = "Top/Left corner of destination rectangle is out of range.";
    const char* dbr = "Bottom/Right corner of destination rectangle is out of range.";
    struct Case {
        int sx, sy, dx, dy, w, h;
        const char* msg;
    };
    // The checks run in the order width, height, source top/left, source bottom/right, then
    // destination. The first case breaks both corners too, yet the width is reported. In the last
    // dbr case five rows fit the source's six but not the destination's four.
    const Case cases[] = {
        {-5, -5, -5, -5, 0, 1, "Argument pWidth must be greater than zero."},
        {0, 0, 0, 0, 1, -1, "Argument pHeight must be greater than zero."},
        {10, 0, 0, 0, 1, 1, tl},
        {0, -1, 0, 0, 1, 1, tl},
        {0, 6, 0, 0, 1, 1, tl},
        {8, 0, 0, 0, 3, 1, br},
        {0, 4, 0, 0, 1, 3, br},
        {-1, 0, -1, 0, 1, 1, tl},  // both out of range: the source first
        {0, 0, 4, 0, 1, 1, dtl},
        {0, 0, 0, -2, 1, 1, dtl},
        {0, 0, 2, 0, 3, 1, dbr},
        {0, 0, 0, 0, 1, 5, dbr},
        {0, 0, 0, 0, 2147483647, 1, br},  // no wrap of column + width
    };
    // The destination was not filled, so its bytes are saved first; the compare after the loop
    // proves that no refused copy wrote to it.
    std::vector<uint8_t> before(d.fData, d.fData + d.fStride * 4);
    for (const Case& c : cases)
        ExpectThrow<AE>([&] { cImageUtils::Copy(s.get(), &d, c.sx, c.sy, c.dx, c.dy, c.w, c.h); },
                        c.msg);
    EXPECT_EQ(std::memcmp(before.data(), d.fData, before.size()), 0);
    // A bare nullptr would not say which overload is meant; the cast chooses the 8-bit colour,
    // grey or base-class one.
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Copy(static_cast<const cBitmapBGR8*>(nullptr), &d, 0, 0, 0, 0, 1, 1); },
        "Argument pSrcBGR cannot be null.");
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Copy(s.get(), static_cast<cBitmapBGR8*>(nullptr), 0, 0, 0, 0, 1, 1); },
        "Argument pDstBGR cannot be null.");
    ExpectThrow<cArgumentNullException>(
        [&] {
            cImageUtils::Copy(static_cast<const cBitmapY8*>(nullptr), nullptr, 0, 0, 0, 0, 1, 1);
        },
        "Argument pSrcY8 cannot be null.");
    cBitmapY8 g(2, 2);
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Copy(&g, static_cast<cBitmapY8*>(nullptr), 0, 0, 0, 0, 1, 1); },
        "Argument pDstY8 cannot be null.");
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Copy(static_cast<const cBitmapLDR*>(nullptr), &d, 0, 0, 0, 0, 1, 1); },
        "Argument pSrcBGR cannot be null.");
}

TEST(Fill, ValuesOrderAndPadding) {
    cBitmapBGR8 b(5, 2, kSRGB);
    std::memset(b.fData, 0xEE, size_t(b.fStride) * 4);
    cImageUtils::Fill(&b, 10, 20, 30);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(Px8(b, x, y)[0], 30);
            EXPECT_EQ(Px8(b, x, y)[1], 20);
            EXPECT_EQ(Px8(b, x, y)[2], 10);
        }
        // Five pixels take 15 bytes, so the bytes from 15 to the stride are row padding and must
        // keep the marker value.
        for (int k = 15; k < b.fStride; ++k) EXPECT_EQ(b.fData[y * b.fStride + k], 0xEE);
    }
    EXPECT_EQ(b.fData[2 * b.fStride], 0xEE);  // padding rows untouched
    cImageUtils::Fill(&b, 7);
    EXPECT_EQ(Px8(b, 4, 1)[0], 7);

    cBitmapBGR16 c(3, 1, kSRGB);
    // Red comes first here as well, so the third argument, 65535, is blue and lands at index 0.
    cImageUtils::Fill(&c, 1, 2, 65535);
    EXPECT_EQ(Px16(c, 2, 0)[0], 65535);
    EXPECT_EQ(Px16(c, 2, 0)[2], 1);
    // 300 does not fit a byte, so narrowing the value on the way in would be noticed.
    cImageUtils::Fill(&c, 300);
    EXPECT_EQ(Px16(c, 1, 0)[1], 300);

    cBitmapXYZ32 f(3, 3);
    // The float fill keeps the argument order: the first value goes to index 0, unlike the BGR
    // fills above, which reverse it.
    cImageUtils::Fill(&f, 1, 2, 3);
    EXPECT_EQ(PxF(f, 2, 2)[0], 1.0f);
    EXPECT_EQ(PxF(f, 2, 2)[2], 3.0f);
    cImageUtils::Fill(&f, -0.5f);
    EXPECT_EQ(PxF(f, 0, 1)[1], -0.5f);

    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Fill(static_cast<cBitmapBGR8*>(nullptr), 1, 2, 3); },
        "Argument pBGR cannot be null.");
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Fill(static_cast<cBitmapBGR16*>(nullptr), uint16_t(4)); },
        "Argument pBGR cannot be null.");
    ExpectThrow<cArgumentNullException>(
        [&] { cImageUtils::Fill(static_cast<cBitmapXYZ32*>(nullptr), 1.0f); },
        "Argument pXYZ32 cannot be null.");
}

// ---------------------------------------------------------------- 5.163

TEST(Channels, ExtractReplaceAndExtremes) {
    cBitmapXYZ32 f(5, 3);
    // Each channel has its own range: -150 to -126, -50 to -26 and 50 to 74. Channel 0 is wholly
    // negative, which the maximum below depends on.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int c = 0; c < 3; ++c) PxF(f, x, y)[c] = float(100 * c + 10 * y + x) - 150.0f;
    // The plane is packed row by row without padding, so (x, y) sits at 5 * y + x: index 5 is (0,
    // 1) and index 14 is (4, 2).
    std::vector<float> plane(15, 0);
    cImageUtils::ExtractChannel(&f, plane.data(), 1);
    EXPECT_EQ(plane[5], PxF(f, 0, 1)[1]);
    EXPECT_EQ(plane[14], PxF(f, 4, 2)[1]);
    // The copy has its own pixels. Channel 2 of f is overwritten with 9 further down, while the
    // copy's minimum there is still 50.
    cBitmapXYZ32 copy(&f);
    cImageUtils::ReplaceChannel(plane.data(), &f, 1);
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(f.GetScanline(y), copy.GetScanline(y), 5 * 12), 0);
    for (auto& v : plane) v = 9.0f;
    cImageUtils::ReplaceChannel(plane.data(), &f, 2);
    EXPECT_EQ(PxF(f, 3, 2)[2], 9.0f);
    EXPECT_EQ(PxF(f, 3, 2)[1], PxF(copy, 3, 2)[1]);

    float mn = 0, mx = 0;
    // A search that started its maximum at 0 would wrongly report 0 for this all-negative channel.
    cImageUtils::GetMinMax(&copy, 0, mn, mx);
    EXPECT_EQ(mn, -150.0f);
    EXPECT_EQ(mx, -126.0f);  // only negative values: the one closest to zero
    EXPECT_EQ(cImageUtils::GetMax(&copy, 0), -126.0f);
    EXPECT_EQ(cImageUtils::GetMin(&copy, 2), 50.0f);
    cImageUtils::Fill(&f, 0.25f);
    cImageUtils::GetMinMax(&f, 1, mn, mx);
    EXPECT_EQ(mn, 0.25f);
    EXPECT_EQ(mx, 0.25f);
}

TEST(Channels, ClampNormalizeMean) {
    cBitmapXYZ32 f(3, 1);
    const float px[3][3] = {{-0.5f, 2, 3}, {0.3f, 4, 3}, {0.0f, 6, 3}};
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c) PxF(f, x, 0)[c] = px[x][c];
    // Keeps the values from before clamping for the last mean, (-0.5 + 0.3 + 0) / 3.
    cBitmapXYZ32 g(&f);
    cImageUtils::ClampLow(&f, 0, 0.0f);
    EXPECT_EQ(PxF(f, 0, 0)[0], 0.0f);
    EXPECT_EQ(PxF(f, 1, 0)[0], 0.3f);
    EXPECT_EQ(PxF(f, 0, 0)[1], 2.0f);

    // With true, each channel is stretched over its own range: 2, 4, 6 become 0, 0.5, 1, and the
    // clamped 0, 0.3, 0 become 0, 1, 0. A channel whose minimum equals its maximum becomes 0.5
    // instead of dividing by zero.
    cImageUtils::Normalize(&f, true);
    const float want[3] = {0.0f, 0.5f, 1.0f};
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(PxF(f, x, 0)[1], want[x]);
        EXPECT_EQ(PxF(f, x, 0)[2], 0.5f);  // a flat channel
    }
    EXPECT_EQ(PxF(f, 2, 0)[0], 0.0f);
    EXPECT_EQ(PxF(f, 0, 0)[0], 0.0f);
    EXPECT_EQ(PxF(f, 1, 0)[0], 1.0f);

    cBitmapXYZ32 h(2, 1);
    const float hv[6] = {-1, 1, 3, 1, 1, 1};
    std::memcpy(h.GetScanline(0), hv, sizeof hv);
    // With false, one range serves the three channels: from -1 to 3, so 1 becomes (1 + 1) / 4 =
    // 0.5. Stretched on its own, channel 0 would have turned that 1 into 1.0.
    cImageUtils::Normalize(&h, false);
    EXPECT_EQ(PxF(h, 0, 0)[0], 0.0f);
    EXPECT_EQ(PxF(h, 0, 0)[2], 1.0f);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(PxF(h, 1, 0)[c], 0.5f);

    float m0 = 0, m1 = 0, m2 = 0;
    cBitmapXYZ32 two(2, 1);
    const float tv[6] = {1, 10, -4, 2, 20, 4};
    std::memcpy(two.GetScanline(0), tv, sizeof tv);
    cImageUtils::Mean(&two, m0, m1, m2);
    EXPECT_EQ(m0, 1.5f);
    EXPECT_EQ(m1, 15.0f);
    EXPECT_EQ(m2, 0.0f);
    cImageUtils::Mean(&g, m0, m1, m2);
    EXPECT_NEAR(m0, -0.2f / 3, 1e-7);
}

// The bitmap is checked first, then the buffer, then the channel, so a bad channel passed along
// with a null pointer goes unreported. A bad channel raises the invalid-operation exception, not
// an argument one.
TEST(Channels, Refusals) {
    cBitmapXYZ32 f(2, 2);
    float buf[4];
    float a, b;
    using AN = cArgumentNullException;
    using IO = cInvalidOperationException;
    ExpectThrow<AN>([&] { cImageUtils::ExtractChannel(nullptr, nullptr, 5); },
                    "Argument pSrcXYZ32 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::ExtractChannel(&f, nullptr, 5); },
                    "Argument pDest cannot be null.");
    ExpectThrow<IO>([&] { cImageUtils::ExtractChannel(&f, buf, 3); },
                    "pChannel cannot be greater than two.");
    ExpectThrow<IO>([&] { cImageUtils::ExtractChannel(&f, buf, -1); },
                    "pChannel cannot be less than zero.");
    // Both pointers are null, and the bitmap is named although it is the second argument.
    ExpectThrow<AN>([&] { cImageUtils::ReplaceChannel(nullptr, nullptr, 0); },
                    "Argument pDstXYZ32 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::ReplaceChannel(nullptr, &f, 9); },
                    "Argument pSrc cannot be null.");
    ExpectThrow<IO>([&] { cImageUtils::ReplaceChannel(buf, &f, 3); },
                    "pChannel cannot be greater than two.");
    ExpectThrow<AN>([&] { cImageUtils::GetMinMax(nullptr, -1, a, b); },
                    "Argument pSrcXYZ32 cannot be null.");
    ExpectThrow<IO>([&] { cImageUtils::GetMax(&f, 3); }, "pChannel cannot be greater than two.");
    ExpectThrow<IO>([&] { cImageUtils::GetMin(&f, -1); }, "pChannel cannot be less than zero.");
    ExpectThrow<IO>([&] { cImageUtils::ClampLow(&f, -1, 0); },
                    "pChannel cannot be less than zero.");
    ExpectThrow<AN>([&] { cImageUtils::ClampLow(nullptr, 0, 0); },
                    "Argument pSrcXYZ32 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Normalize(nullptr, true); },
                    "Argument pXYZ32 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Mean(nullptr, a, b, a); }, "Argument pSrc cannot be null.");
}

// ---------------------------------------------------------------- 5.164

TEST(Arithmetic, SubAndMul) {
    cBitmapXYZ32 a(3, 2), b(3, 2), d(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) {
                // Small integers times 0.5, 1 or 1.5 are exact in float, so the results below are
                // compared without a tolerance.
                PxF(a, x, y)[c] = float(x + 3 * y + c) - 2.0f;
                PxF(b, x, y)[c] = 0.5f * float(c + 1);
            }
    cBitmapXYZ32 a0(&a);
    cImageUtils::Mul(&a, 1.0f);
    EXPECT_EQ(std::memcmp(a.GetScanline(1), a0.GetScanline(1), 36), 0);
    cImageUtils::Mul(&a, &d, 1.0f);
    EXPECT_EQ(std::memcmp(d.GetScanline(1), a0.GetScanline(1), 36), 0);
    cImageUtils::Mul(&a, &b, &d);
    EXPECT_EQ(PxF(d, 2, 1)[2], (2 + 3 + 2 - 2) * 1.5f);
    cImageUtils::Mul(&a, &b, &a);  // the destination may be a source
    EXPECT_EQ(PxF(a, 2, 1)[2], PxF(d, 2, 1)[2]);
    // Sub writes the difference into its first argument. After the in-place product a equals d, so
    // each sample must become exactly zero.
    cImageUtils::Sub(&a, &d);
    cBitmapXYZ32 zero(3, 2);
    cImageUtils::Fill(&zero, 0.0f);
    EXPECT_EQ(cImageUtils::Diff(&a, &zero), 0.0);
    // Starts again from the saved a0, since a holds only zeros by now.
    cBitmapXYZ32 z(&a0);
    cImageUtils::Mul(&z, 0.0f);
    EXPECT_EQ(PxF(z, 0, 0)[0], 0.0f);
    // -0 compares equal to 0, so the sign bit has to be read to show that a real multiplication
    // took place and not a fill with zeros.
    EXPECT_TRUE(std::signbit(PxF(z, 0, 0)[0]));  // -2 x 0 is -0
    EXPECT_FALSE(std::signbit(PxF(z, 2, 1)[2]));
}

TEST(Arithmetic, Differences) {
    cBitmapBGR8 p(1, 1, kSRGB), q(1, 1, kSRGB);
    cImageUtils::Fill(&p, 30, 20, 10);  // blue 10, green 20, red 30
    cImageUtils::Fill(&q, 25, 20, 12);
    // Starting at -1 makes sure that an expected 0 was really written by the call.
    double d0 = -1, d1 = -1, d2 = -1;
    // The three results are sums of absolute differences in storage order: blue |10 - 12| = 2,
    // green 0, red |30 - 25| = 5. The single-value form adds them to 7, and MaxDiff takes the
    // largest, 5.
    cImageUtils::Diff(&p, &q, d0, d1, d2);
    EXPECT_EQ(d0, 2.0);
    EXPECT_EQ(d1, 0.0);
    EXPECT_EQ(d2, 5.0);
    EXPECT_EQ(cImageUtils::Diff(&p, &q), 7.0);
    EXPECT_EQ(cImageUtils::MaxDiff(&p, &q), 5);
    cImageUtils::Diff(&p, &p, d0, d1, d2);
    EXPECT_EQ(d0 + d1 + d2, 0.0);
    EXPECT_EQ(cImageUtils::MaxDiff(&p, &p), 0);

    cBitmapBGR16 s(4, 3, kSRGB), t(4, 3, kSRGB);
    cImageUtils::Fill(&s, 0);
    cImageUtils::Fill(&t, 0);
    // One sample in the last pixel differs, by the largest amount 16 bits allow, so a loop that
    // stops short or a difference held in a signed 16-bit type would fail.
    Px16(t, 3, 2)[1] = 65535;
    EXPECT_EQ(cImageUtils::MaxDiff(&s, &t), 65535);
    cImageUtils::Diff(&s, &t, d0, d1, d2);
    EXPECT_EQ(d1, 65535.0);
    EXPECT_EQ(d0, 0.0);
    EXPECT_EQ(cImageUtils::Diff(&t, &s), 65535.0);

    cBitmapXYZ32 f(2, 2), g(2, 2);
    cImageUtils::Fill(&f, 1.0f, 2.0f, 3.0f);
    cImageUtils::Fill(&g, 1.5f, 2.0f, -3.0f);
    // Sums over the four pixels, not means: 4 x 0.5 = 2 and 4 x 6 = 24. Squared differences would
    // have given 1 and 144.
    cImageUtils::Diff(&f, &g, d0, d1, d2);
    EXPECT_EQ(d0, 2.0);
    EXPECT_EQ(d1, 0.0);
    EXPECT_EQ(d2, 24.0);
    EXPECT_EQ(cImageUtils::Diff(&f, &f), 0.0);
}

TEST(Arithmetic, Refusals) {
    // Against the 3 x 2 bitmap, h differs only in height, w only in width and w2 in both.
    cBitmapXYZ32 a(3, 2), h(3, 3), w(4, 2), w2(5, 5);
    cBitmapXYZ32 a0(&a);
    using AN = cArgumentNullException;
    using AE = cArgumentException;
    ExpectThrow<AE>([&] { cImageUtils::Sub(&a, &h); },
                    "Argument pSrc1->fHeight must be equal to pSrc2->fHeight.");
    // The sizes are checked before any pixel changes, so the refused Sub leaves its first image as
    // it was.
    EXPECT_EQ(std::memcmp(a.GetScanline(1), a0.GetScanline(1), 36), 0);
    ExpectThrow<AN>([&] { cImageUtils::Sub(nullptr, &h); }, "Argument pSrc1 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Sub(&a, nullptr); }, "Argument pSrc2 cannot be null.");
    ExpectThrow<AE>([&] { cImageUtils::Sub(&a, &w); },
                    "Argument pSrc1->fWidth must be equal to pSrc2->fWidth.");
    ExpectThrow<AN>([&] { cImageUtils::Mul(nullptr, 1.0f); }, "Argument pXYZ32 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Mul(static_cast<const cBitmapXYZ32*>(nullptr), &a, 2.0f); },
                    "Argument pSrc cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Mul(&a, static_cast<cBitmapXYZ32*>(nullptr), 2.0f); },
                    "Argument pDst cannot be null.");
    ExpectThrow<AE>([&] { cImageUtils::Mul(&a, &w, 2.0f); },
                    "Argument pSrc->fWidth must be equal to pDst->fWidth.");
    ExpectThrow<AE>([&] { cImageUtils::Mul(&a, &h, 2.0f); },
                    "Argument pSrc->fHeight must be equal to pDst->fHeight.");
    ExpectThrow<AN>([&] { cImageUtils::Mul(&a, nullptr, &a); }, "Argument pSrc2 cannot be null.");
    ExpectThrow<AN>([&] { cImageUtils::Mul(&a, &a, nullptr); }, "Argument pDst cannot be null.");
    // Neither source matches the destination's width of 4, and the first source is the one
    // reported.
    ExpectThrow<AE>([&] { cImageUtils::Mul(&a, &w2, &w); },
                    "Argument pSrc1->fWidth must be equal to pDst->fWidth.");
    // The first source is the destination itself and so fits; the height of the second is what
    // gets refused.
    ExpectThrow<AE>([&] { cImageUtils::Mul(&a, &h, &a); },
                    "Argument pSrc2->fHeight must be equal to pDst->fHeight.");
    cBitmapBGR8 p(2, 2, kSRGB), q(2, 3, kSRGB);
    cBitmapBGR16 r(2, 2, kSRGB), s(3, 2, kSRGB);
    ExpectThrow<AE>([&] { cImageUtils::MaxDiff(&p, &q); },
                    "Argument pSrc1->fHeight must be equal to pSrc2->fHeight.");
    ExpectThrow<AE>([&] { cImageUtils::Diff(&r, &s); },
                    "Argument pSrc1->fWidth must be equal to pSrc2->fWidth.");
    ExpectThrow<AN>([&] { cImageUtils::Diff(static_cast<const cBitmapBGR16*>(nullptr), &s); },
                    "Argument pSrc1 cannot be null.");
    double x = 0;
    ExpectThrow<AN>([&] { cImageUtils::Diff(&a, nullptr, x, x, x); },
                    "Argument pSrc2 cannot be null.");
}

}  // namespace
