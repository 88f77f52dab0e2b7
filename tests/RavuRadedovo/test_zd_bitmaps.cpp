// Bitmap classes and the colour transforms and conversions between them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "zd_bitmaps.h"
#include "zd_image_utils.h"
#include "zd_test_util.h"

using namespace ZiDezavo;

namespace {

// Checks the bitmap classes on tiny images whose expected contents can be worked out by hand. The
// early tests cover geometry, construction and ownership of the colour space. The middle ones
// cover copies and depth changes for integer, float, tiled and grey bitmaps, and the last ones run
// pixels through matrices and transfer tables. Two conventions run through the assertions: strides
// count bytes and include padding, and integer pixels are stored blue, green, red while the table
// conversions produce red, green, blue floats. Refused arguments are checked by exception type
// together with the expected message text, so rewording a message means editing these tests too.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// fStride counts bytes, so the row offset is added to a byte pointer before casting back to 16-bit
// samples; adding it to a uint16_t pointer would move twice as far. The result points at the blue
// sample of pixel x, inside the bitmap's own storage, and neither coordinate is range checked.
uint16_t* Px16(cBitmapBGR16& b, int x, int y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(b.fData) + y * b.fStride) + 3 * x;
}
// GetScanline already applies the stride, so just the pixel offset of three floats is added here.
// The pointer is valid for as long as the bitmap lives.
float* PxF(cBitmapXYZ32& b, int x, int y) {
    return b.GetScanline(y) + 3 * x;
}

}  // namespace

// ---- geometry, construction, colour space ----

TEST(ZdBitmaps, StridesOfEveryClass) {
    EXPECT_EQ(cBitmapBGR8(5, 2, kColorSpace_sRGB).GetStride(), 24);
    EXPECT_EQ(cBitmapBGR16(5, 2, kColorSpace_sRGB).GetStride(), 48);
    EXPECT_EQ(cBitmapXYZ32(5, 2).GetStride(), 96);
    EXPECT_EQ(cBitmapY32(5, 2).GetStride(), 32);
    EXPECT_EQ(cBitmapY8(5, 2).GetStride(), 8);
    EXPECT_EQ(cBitmapBGR8(1, 1, kColorSpace_sRGB).fStride, 12);
    EXPECT_EQ(cBitmapXYZ32(1, 1).fStride, 48);
    cBitmapBGR16 pro(1, 1, kColorSpace_ProPhotoRGB);
    EXPECT_EQ(pro.fStride, 24);
    EXPECT_STREQ(pro.GetColorSpace()->GetName(), "ProPhoto RGB");
    EXPECT_EQ(pro.GetBitsPerChannel(), 16);
    EXPECT_EQ(pro.GetBitmapArray(), reinterpret_cast<uint8_t*>(pro.GetImageData()));
    // The padded 4 x 4 block of a 1 x 1 bitmap is all addressable (ASan).
    cBitmapBGR8 one(1, 1, kColorSpace_sRGB);
    // Four padded rows of 12 bytes make 48, so index 47 is the last byte of the block although the
    // image has a single row.
    one.fData[4 * 12 - 1] = 0;
}

TEST(ZdBitmaps, ConstructorsRefuseBadArguments) {
    EXPECT_ZD_THROW(cBitmapBGR8(0, 10, kColorSpace_sRGB), cArgumentException,
                    "Argument pWidth must be greater than zero.");
    EXPECT_ZD_THROW(cBitmapBGR16(10, -1, kColorSpace_sRGB), cArgumentException,
                    "Argument pHeight must be greater than zero.");
    // An unknown colour space fails after the allocation, which is released
    // (LeakSanitizer checks it).
    EXPECT_ZD_THROW(cBitmapBGR8(10, 10, static_cast<eColorSpaceID>(3)), cArgumentException,
                    "Argument pID refers to an unknown color space.");
    EXPECT_ZD_THROW(cBitmapBGR16(10, 10, static_cast<eColorSpaceID>(-1)), cArgumentException,
                    "Argument pID refers to an unknown color space.");
    // The typed null selects the overload that takes a colour space object instead of an ID.
    EXPECT_ZD_THROW(cBitmapBGR8(4, 4, static_cast<const cColorSpace*>(nullptr)),
                    cArgumentNullException, "Argument pReferentColorSpace cannot be null.");
    EXPECT_ZD_THROW(cBitmapXYZ32(0, 1), cArgumentException,
                    "Argument pWidth must be greater than zero.");
    EXPECT_ZD_THROW(cBitmapXYZ32(static_cast<const cBitmapXYZ32*>(nullptr)), cArgumentNullException,
                    "Argument pFrom cannot be null.");
    EXPECT_ZD_THROW(cBitmapXYZ32T(3, 0), cArgumentException,
                    "Argument pHeight must be greater than zero.");
    EXPECT_ZD_THROW(cBitmapU16T(10, 10, 0), cArgumentException,
                    "Argument pPlane must be greater than zero.");
    // The padded scanline is what crosses the limit: 748981 rounds up to 748984 pixels, and with 7
    // samples of 2 bytes that is 10485776 bytes. A tile of 10 MiB, which also fits the tile
    // heights expected in TiledBitmaps, holds 10485760.
    EXPECT_ZD_THROW(cBitmapU16T(748981, 1, 7), cInvalidOperationException,
                    "Scanline width exceeds max tile size.");
    EXPECT_ZD_THROW(cBitmapXYZ32T(873813, 1), cInvalidOperationException,
                    "Scanline width exceeds max tile size.");
    // Too large for memory: the engine's out-of-memory exception, not a crash.
    EXPECT_THROW(cBitmapXYZ32(2000000000, 2000000000), cOutOfMemoryException);
    EXPECT_ZD_THROW(cBitmapBGR8::FreeBitmapData(nullptr), cArgumentNullException,
                    "Argument 'pBGR8' cannot be null.");
    EXPECT_ZD_THROW(cBitmapBGR16::FreeBitmapData(nullptr), cArgumentNullException,
                    "Argument 'pBGR16' cannot be null.");
    EXPECT_ZD_THROW(cBitmapXYZ32::FreeBitmapData(nullptr), cArgumentNullException,
                    "Argument 'pXYZ32' cannot be null.");
    EXPECT_ZD_THROW(cBitmapY32::FreeBitmapData(nullptr), cArgumentNullException,
                    "Argument 'pY32' cannot be null.");
    EXPECT_ZD_THROW(cBitmapY8::FreeBitmapData(nullptr), cArgumentNullException,
                    "Argument 'pY8' cannot be null.");
}

// The bitmap keeps its own clone of the colour space, so a pointer obtained from GetColorSpace
// goes stale once another space is assigned.
TEST(ZdBitmaps, ColourSpaceAssignment) {
    cBitmapBGR8 b(4, 4, kColorSpace_AdobeRGB98);
    const cColorSpace* before = b.GetColorSpace();
    // The argument is the object about to be replaced, so the clone has to be taken before the old
    // one is released. That order also guarantees the new address differs from the old one, which
    // the next check relies on; the old pointer is compared but not dereferenced.
    b.AssignColorSpace(b.GetColorSpace());  // its own object: an equal clone
    EXPECT_NE(b.GetColorSpace(), before);
    EXPECT_STREQ(b.GetColorSpace()->GetName(), "Adobe RGB (1998)");
    const cColorSpace* kept = b.GetColorSpace();
    EXPECT_ZD_THROW(b.AssignColorSpace(static_cast<eColorSpaceID>(3)), cArgumentException,
                    "Argument pID refers to an unknown color space.");
    // A refused assignment leaves the previous object in place: the same pointer, not an equal
    // copy.
    EXPECT_EQ(b.GetColorSpace(), kept);
    b.AssignColorSpace(kColorSpace_ProPhotoRGB);
    float x = 0, y = 0;
    b.GetWhiteBalance(&x, &y);
    // These are the chromaticity coordinates of D50, the reference white of ProPhoto RGB. The
    // comparison is exact because the values are expected back as the same float constants.
    EXPECT_EQ(x, 0.34567f);
    EXPECT_EQ(y, 0.3585f);
    EXPECT_ZD_THROW(b.SwapWidthHeight(), cInvalidOperationException,
                    "SwapWidthHeight() is not implemented for this class.");
    cBitmapXYZ32 f(2, 2);
    EXPECT_ZD_THROW(f.SwapWidthHeight(), cInvalidOperationException,
                    "SwapWidthHeight() is not implemented for this class.");
}

// ---- integer bitmaps ----

TEST(ZdBitmaps, CopyFromBGR8BlockAndRowByRow) {
    cBitmapBGR8 b(5, 3, kColorSpace_sRGB);  // stride 24, 15 bytes of pixels a row
    // Height 3 is padded to 4 rows, hence the factor 4. The 0xEE fill marks bytes that a
    // row-by-row copy must not touch.
    std::memset(b.fData, 0xEE, static_cast<size_t>(b.fStride) * 4);
    std::vector<uint8_t> packed(15 * 3);
    for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i);
    // The source stride of 15 differs from the bitmap's 24, so rows are copied one at a time and
    // 15 bytes each. A single block copy would shift row 1 by 9 bytes and row 2 by 18.
    b.CopyFromBGR8(5, 3, 15, packed.data());
    for (int y = 0; y < 3; ++y) {
        EXPECT_EQ(std::memcmp(b.fData + y * 24, packed.data() + y * 15, 15), 0);
        EXPECT_EQ(b.fData[y * 24 + 15], 0xEE);  // padding keeps its contents
    }
    std::vector<uint8_t> wide(24 * 3, 7);
    b.CopyFromBGR8(5, 3, 24, wide.data());  // same stride: one block, padding too
    // Byte 23 of row 2 is padding, since pixels end at byte 14. It holds 7 because equal strides
    // let the whole block be copied at once, so callers cannot count on padding surviving a copy.
    EXPECT_EQ(b.fData[2 * 24 + 23], 7);

    std::vector<uint8_t> out(15 * 3, 0);
    // The block copy above overwrote the pixels with 7, so the packed pattern is loaded again
    // before it is read back.
    b.CopyFromBGR8(5, 3, 15, packed.data());
    b.CopyToBGR8(out.data(), 5, 3, 15);  // a packed destination
    EXPECT_EQ(out, packed);

    cBitmapBGR8 fromData(5, 3, 15, packed.data(), kColorSpace_sRGB);
    // Comparing the last row is enough to expose a wrong stride, because an error in the row
    // offset grows with the row number. Row 2 starts at byte 30 in the packed source and at byte
    // 48 in the bitmap.
    EXPECT_EQ(std::memcmp(fromData.fData + 2 * 24, packed.data() + 30, 15), 0);

    EXPECT_ZD_THROW(b.CopyFromBGR8(4, 3, 15, packed.data()), cArgumentException,
                    "Argument pFromWidth must be equal to this->fWidth.");
    EXPECT_ZD_THROW(b.CopyFromBGR8(5, 2, 15, packed.data()), cArgumentException,
                    "Argument pFromHeight must be equal to this->fHeight.");
    EXPECT_ZD_THROW(b.CopyFromBGR8(5, 3, 14, packed.data()), cArgumentException,
                    "Argument pFromStride must be greater than or equal to 3*this->fWidth.");
    EXPECT_ZD_THROW(b.CopyFromBGR8(5, 3, 15, nullptr), cArgumentNullException,
                    "Argument pFromBGR8 cannot be null.");
    // The constructor checks the stride under its own parameter names, so its message says
    // pFromWidth where the copy method above says this->fWidth.
    EXPECT_ZD_THROW(cBitmapBGR8(5, 3, 14, packed.data(), kColorSpace_sRGB), cArgumentException,
                    "Argument pFromStride must be greater than or equal to 3*pFromWidth.");
    EXPECT_ZD_THROW(cBitmapBGR8(0, 3, 15, packed.data(), kColorSpace_sRGB), cArgumentException,
                    "Argument pFromWidth must be greater than zero.");
    EXPECT_ZD_THROW(b.CopyToBGR8(nullptr, 5, 3, 15), cArgumentNullException,
                    "Argument pDstBGR8 cannot be null.");
    EXPECT_ZD_THROW(b.CopyToBGR8(out.data(), 5, 3, 14), cArgumentException,
                    "Argument pDstStride must be greater than or equal to 3*pDstWidth.");
}

TEST(ZdBitmaps, SixteenBitCopies) {
    // A source with its own stride (40 bytes a row for 3 pixels): every row
    // lands at the bitmap's stride, the last row included.
    std::vector<uint16_t> src(20 * 2);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint16_t>(1000 + i);
    std::unique_ptr<cBitmapBGR16> b(cBitmapBGR16::FromBGR16Data(
        3, 2, 40, reinterpret_cast<const uint8_t*>(src.data()), kColorSpace_sRGB));
    EXPECT_EQ(b->fStride, 24);
    // Row 1 begins at source sample 20, hence 1020. The last sample of pixel 2 in that row is 20 +
    // 3 * 2 + 2 = 28, hence 1028.
    EXPECT_EQ(Px16(*b, 0, 1)[0], 1020);
    EXPECT_EQ(Px16(*b, 2, 1)[2], 1028);
    // Three pixels need 18 bytes a row. A stride of 9 would satisfy a check that counted samples
    // and forgot the 2 bytes each one takes; 17 below is one byte short of the minimum.
    EXPECT_ZD_THROW(cBitmapBGR16::FromBGR16Data(
                        3, 2, 9, reinterpret_cast<const uint8_t*>(src.data()), kColorSpace_sRGB),
                    cArgumentException,
                    "Argument pFromStride must be greater than or equal to 2*3*pFromWidth.");
    EXPECT_ZD_THROW(b->CopyFromBGR16(3, 2, 17, reinterpret_cast<const uint8_t*>(src.data())),
                    cArgumentException,
                    "Argument pFromStride must be greater than or equal to 2*3*this->fWidth.");

    // Little-endian red, green, blue -> blue, green, red, high byte first
    // when read as bytes on this (little-endian) machine's stored samples.
    cBitmapBGR16 le(1, 1, kColorSpace_sRGB);
    const uint8_t bytes[6] = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05};
    uint16_t samples[3];
    // Copying bytes keeps the input order exactly as listed. Red is the pair 02 01, that is
    // 0x0102, and it must come out last as 01 02; blue, 06 05, comes out first as 05 06.
    std::memcpy(samples, bytes, 6);
    le.CopyFromLittleEndianRGB16(1, 1, 6, samples);
    const uint8_t want[6] = {0x05, 0x06, 0x03, 0x04, 0x01, 0x02};
    EXPECT_EQ(std::memcmp(le.fData, want, 6), 0);
    EXPECT_ZD_THROW(le.CopyFromLittleEndianRGB16(1, 1, 6, nullptr), cArgumentNullException,
                    "Argument pFromLERGB16 cannot be null.");
}

// Narrowing divides by 257 and drops the remainder, and widening multiplies by 257, so an 8-bit
// code survives the trip up and back unchanged.
TEST(ZdBitmaps, DepthConversions) {
    cBitmapBGR16 w(2, 1, kColorSpace_sRGB);
    cBitmapBGR8 n(2, 1, kColorSpace_sRGB);
    // The values sit on either side of a step. 513 / 257 is just under 2 and gives 1, while 514
    // gives 2. A shift by 8 bits would fail here, turning 513 into 2 and 256 into 1.
    const uint16_t vals[6] = {513, 514, 65535, 257, 256, 0};
    std::memcpy(w.fData, vals, sizeof vals);
    w.ToBGR8(&n);
    const uint8_t want8[6] = {1, 2, 255, 1, 0, 0};
    EXPECT_EQ(std::memcmp(n.fData, want8, 6), 0);
    const uint8_t in8[6] = {1, 128, 255, 0, 2, 3};
    std::memcpy(n.fData, in8, 6);
    w.FromBGR8(&n);
    // 128 * 257 = 32896 and 255 * 257 = 65535, so full scale maps to full scale.
    const uint16_t want16[6] = {257, 32896, 65535, 0, 514, 771};
    EXPECT_EQ(std::memcmp(w.fData, want16, sizeof want16), 0);
    cBitmapBGR8 other(3, 1, kColorSpace_sRGB);
    EXPECT_ZD_THROW(w.ToBGR8(&other), cArgumentException,
                    "Argument pToBGR8->fWidth must be equal to this->fWidth.");
    EXPECT_ZD_THROW(w.FromBGR8(nullptr), cArgumentNullException,
                    "Argument pFromBGR8 cannot be null.");
}

// ---- float bitmaps ----

TEST(ZdBitmaps, FloatCopiesAndBytes) {
    cBitmapXYZ32 f(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i) f.GetScanline(y)[i] = static_cast<float>(y * 10 + i);
    cBitmapXYZ32 copy(&f);
    // The copy must own separate pixels; sharing them would let a change to one bitmap show in the
    // other and leave two owners for one block.
    EXPECT_NE(copy.fData, f.fData);
    for (int y = 0; y < 2; ++y)
        EXPECT_EQ(std::memcmp(copy.GetScanline(y), f.GetScanline(y), 36), 0);
    // A packed source (36 bytes a row).
    std::vector<float> packed(18);
    for (int i = 0; i < 18; ++i) packed[i] = -static_cast<float>(i);
    copy.CopyFromXYZ32(3, 2, 36, packed.data());
    // The packed source has 9 floats a row, so row 1 starts at element 9, while the bitmap's own
    // rows are 48 bytes apart.
    EXPECT_EQ(PxF(copy, 0, 1)[0], -9.0f);
    EXPECT_ZD_THROW(copy.CopyFromXYZ32(3, 2, 35, packed.data()), cArgumentException,
                    "Argument pFromStride must be greater than or equal to 12*this->fWidth.");
    EXPECT_ZD_THROW(copy.CopyFromXYZ32(3, 2, 36, nullptr), cArgumentNullException,
                    "Argument pFromXYZ32 cannot be null.");

    // Bytes: -0.5 -> 0, 0.5 -> 127, 1 -> 255, 7 -> 255, NaN -> 0, +-inf clamped.
    cBitmapXYZ32 v(3, 1);
    // Scaling is by 255 with the fraction dropped: 0.5 gives 127.5 and becomes 127, 0.999 gives
    // 254.7 and becomes 254. The nine values stay in their order, so this conversion does not swap
    // channels.
    const float values[9] = {-0.5f, 0.5f, 1.0f, 7.0f, kNaN, kInf, -kInf, 0.0f, 0.999f};
    std::memcpy(v.fData, values, sizeof values);
    uint8_t out[12];
    // Three pixels fill 9 of the 12 bytes. The last three must keep 0xAB, which shows that the
    // destination's padding is left alone.
    std::memset(out, 0xAB, sizeof out);
    v.BGRFloatToBGR8Data(3, 1, 12, out);
    const uint8_t want[12] = {0, 127, 255, 255, 0, 255, 0, 0, 254, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(out, want, 12), 0);
    // The two spaces after "equal to" belong to the expected text, here and in the height message
    // below.
    EXPECT_ZD_THROW(v.BGRFloatToBGR8Data(2, 1, 12, out), cArgumentException,
                    "Argument pToWidth must be equal to  this->fWidth.");
    EXPECT_ZD_THROW(v.BGRFloatToBGR8Data(3, 2, 12, out), cArgumentException,
                    "Argument pToHeight must be equal to  this->fHeight.");
    EXPECT_ZD_THROW(v.BGRFloatToBGR8Data(3, 1, 12, nullptr), cArgumentNullException,
                    "Argument pToBGR8 cannot be null.");
    // A destination stride too short for a row is refused, not overrun.
    EXPECT_ZD_THROW(v.BGRFloatToBGR8Data(3, 1, 8, out), cArgumentException,
                    "Argument pToStride must be greater than or equal to 3*pToWidth.");
}

// A tiled bitmap splits its rows over several allocations, and a scanline never straddles two of
// them. Rows must therefore be reached through GetScanline; stepping on by the stride past a
// tile's last row would leave its memory.
TEST(ZdBitmaps, TiledBitmaps) {
    cBitmapXYZ32T t(1000, 1000);
    EXPECT_EQ(t.fTileCount, 2);
    // At 12000 bytes a row, 873 rows take 10476000 bytes and fit in 10 MiB, while 874 would need
    // 10488000. The remaining 127 rows go into the second tile.
    EXPECT_EQ(t.fTileHeight, 873);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(t.GetScanline(873)), t.fTiles[1]);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(t.GetScanline(872)), t.fTiles[0] + 872 * 12000);

    cBitmapXYZ32 flat(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 15; ++i) flat.GetScanline(y)[i] = static_cast<float>(100 * y + i);
    cBitmapXYZ32T tiled(&flat);
    // 60 bytes are the 5 pixels of a row. Padding is left out of the comparison because nothing
    // here gives it a value.
    for (int y = 0; y < 3; ++y)
        EXPECT_EQ(std::memcmp(tiled.GetScanline(y), flat.GetScanline(y), 60), 0);

    // 6000 x 130 x 7 planes: stride 84000, 124 rows a tile.
    cBitmapU16T planes(6000, 130, 7);
    // 6000 pixels * 7 planes * 2 bytes = 84000.
    EXPECT_EQ(planes.fStride, 84000);
    EXPECT_EQ(planes.fTileHeight, 124);
    EXPECT_EQ(planes.fTileCount, 2);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(planes.GetScanline(124)), planes.fTiles[1]);
    // Floats kept at odd sample positions (not 4-byte aligned) survive.
    uint16_t* px = planes.GetScanline(3) + 7 * 5;
    // A float takes two 16-bit samples, so these two writes fill planes 3-4 and 5-6 of pixel 5.
    // Both are written before either is read, which would reveal one overlapping the other.
    cBitmapU16T::WriteFloat(px + 3, 1.25e-7f);
    cBitmapU16T::WriteFloat(px + 5, -3.5f);
    EXPECT_EQ(cBitmapU16T::ReadFloat(px + 3), 1.25e-7f);
    EXPECT_EQ(cBitmapU16T::ReadFloat(px + 5), -3.5f);
}

// ---- grey bitmaps ----

TEST(ZdBitmaps, GreyConversionsAndHalving) {
    struct Case {
        uint8_t b, g, r, grey;
    };
    // Grey is a weighted sum in 16-bit fixed point with the fraction dropped. With the green
    // weight 38469 used further down, 255 * 38469 / 65536 = 149.7 gives 149, and the blue weight
    // 7471 gives 29. White ends at 254 rather than 255 because the result is truncated.
    for (const Case c : {Case{255, 255, 255, 254}, Case{0, 0, 255, 76}, Case{0, 255, 0, 149},
                         Case{255, 0, 0, 29}}) {
        const uint8_t px[3] = {c.b, c.g, c.r};
        std::unique_ptr<cBitmapY8> y(cBitmapY8::FromBGR8(px, 1, 1, 3));
        EXPECT_EQ(y->fData[0], c.grey);
    }
    // From a 16-bit bitmap, with its own stride: white gives 255.
    cBitmapBGR16 w16(2, 2, kColorSpace_sRGB);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            Px16(w16, x, y)[0] = Px16(w16, x, y)[1] = Px16(w16, x, y)[2] = 65535;
    // Index 2 is red, so this pixel keeps full blue and green. The expected value then needs just
    // those two weights: 65535 * 45940 shifted right by 24 is 179. The product still fits in 32
    // unsigned bits.
    Px16(w16, 1, 1)[2] = 0;
    std::unique_ptr<cBitmapY8> g16(cBitmapY8::FromBitmapLDR(&w16));
    EXPECT_EQ(g16->fData[0], 255);
    EXPECT_EQ(g16->fData[g16->fStride + 1], static_cast<uint8_t>((65535u * (7471 + 38469)) >> 24));

    // An odd byte stride puts the second row's samples off their alignment.
    alignas(2) uint8_t odd[13 + 12] = {};
    const uint16_t white[6] = {65535, 65535, 65535, 65535, 65535, 65535};
    std::memcpy(odd + 13, white, sizeof white);
    std::unique_ptr<cBitmapY8> g2(
        cBitmapY8::FromBGR16(reinterpret_cast<const uint16_t*>(odd), 2, 2, 13));
    EXPECT_EQ(g2->fData[0], 0);
    EXPECT_EQ(g2->fData[g2->fStride], 255);
    EXPECT_EQ(g2->fData[g2->fStride + 1], 255);

    cBitmapY8 grey(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            grey.fData[y * grey.fStride + x] = static_cast<uint8_t>(10 * y + x);
    // Each output pixel is the mean of a 2 x 2 block, with the fraction dropped: 22 / 4 gives 5
    // and 30 / 4 gives 7. An odd last column or row is left out, so 5 x 3 becomes 2 x 1. The
    // caller owns the returned bitmap.
    std::unique_ptr<cBitmapY8> half(grey.Halve());
    EXPECT_EQ(half->fWidth, 2);
    EXPECT_EQ(half->fHeight, 1);
    EXPECT_EQ(half->fData[0], (0 + 1 + 10 + 11) / 4);
    EXPECT_EQ(half->fData[1], (2 + 3 + 12 + 13) / 4);
    cBitmapY8 thin(1, 8);
    // Half of width 1 is 0, which the bitmap constructor refuses. The delete frees the result
    // should the call return instead of throwing.
    EXPECT_ZD_THROW(delete thin.Halve(), cArgumentException,
                    "Argument pWidth must be greater than zero.");
    uint8_t out[9];
    half->CopyToBGR8(out, 2, 1, 6);
    // The second pixel occupies bytes 3 to 5, and its first and last channels both carry the same
    // grey value.
    EXPECT_EQ(out[3], half->fData[1]);
    EXPECT_EQ(out[5], half->fData[1]);
    EXPECT_ZD_THROW(cBitmapY8::FromBGR8(nullptr, 1, 1, 3), cArgumentNullException,
                    "Argument pSrcBGR8 cannot be null.");
    const uint8_t px[3] = {};
    EXPECT_ZD_THROW(cBitmapY8::FromBGR8(px, 1, 0, 3), cArgumentException,
                    "Argument pSrcHeight must be greater than zero.");
    EXPECT_ZD_THROW(cBitmapY8::FromBGR8(px, 1, 1, 2), cArgumentException,
                    "Argument pSrcStride must be greater than or equal to 3*pSrcWidth.");
    EXPECT_ZD_THROW(cBitmapY8::FromBitmapLDR(nullptr), cArgumentNullException,
                    "Argument pSrcLDR cannot be null.");
}

// ---- colour transforms and conversions ----

TEST(ZdImageUtils, ColorTransform) {
    cBitmapXYZ32 f(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int i = 0; i < 9; ++i) f.GetScanline(y)[i] = static_cast<float>(y * 9 + i) + 0.5f;
    // The reference has to be copied before the first transform, because ColorTransform with a
    // single bitmap overwrites its input.
    cBitmapXYZ32 ref(&f);
    cImageUtils::ColorTransform(&f, cMatrix33::Identity());
    // The identity must give back the same bits, not merely close values.
    for (int y = 0; y < 2; ++y) EXPECT_EQ(std::memcmp(f.GetScanline(y), ref.GetScanline(y), 36), 0);
    // This matrix exchanges the first and third channels. Its coefficients are 0 and 1, so the
    // results are exact and can be compared with EXPECT_EQ.
    const cMatrix33 swap = cMatrix33::FromRows(0, 0, 1, 0, 1, 0, 1, 0, 0);
    cImageUtils::ColorTransform(&f, swap);
    EXPECT_EQ(PxF(f, 2, 1)[0], PxF(ref, 2, 1)[2]);
    EXPECT_EQ(PxF(f, 2, 1)[2], PxF(ref, 2, 1)[0]);
    // Into a separate bitmap, in place and through Transform: the same values.
    const cMatrix33 m =
        cMatrix33::FromRows(0.4f, 0.3f, 0.2f, -0.1f, 1.1f, 0.05f, 0.02f, 0.1f, 0.9f);
    cBitmapXYZ32 a(&ref), b(3, 2), c(&ref);
    cImageUtils::ColorTransform(&ref, &b, m);
    cImageUtils::TransformInPlace(&a, m);
    c.Transform(m);
    for (int y = 0; y < 2; ++y) {
        // Comparing bits means the three routes must add their products in the same order;
        // regrouping the sum in one of them could change the last bit and fail here.
        EXPECT_EQ(std::memcmp(a.GetScanline(y), b.GetScanline(y), 36), 0);
        EXPECT_EQ(std::memcmp(c.GetScanline(y), b.GetScanline(y), 36), 0);
    }
    // The second output is the matrix's second row times the pixel. For pixel (1, 1) the input is
    // 12.5, 13.5, 14.5, so the result is about -1.25 + 14.85 + 0.725 = 14.325. The parentheses fix
    // the order of the additions for the exact comparison.
    EXPECT_EQ(PxF(b, 1, 1)[1],
              (-0.1f * PxF(ref, 1, 1)[0] + 1.1f * PxF(ref, 1, 1)[1]) + 0.05f * PxF(ref, 1, 1)[2]);

    cBitmapXYZ32 s(100, 80), tall(100, 81), narrow(99, 80);
    EXPECT_ZD_THROW(cImageUtils::ColorTransform(&s, &tall, m), cArgumentException,
                    "Argument pSrcXYZ32->fHeight must be equal to pDstXYZ32->fHeight.");
    // Both dimensions differ here, 99 x 80 against 100 x 81, and the message names the width, so
    // width is checked before height.
    EXPECT_ZD_THROW(cImageUtils::ColorTransform(&narrow, &tall, m), cArgumentException,
                    "Argument pSrcXYZ32->fWidth must be equal to pDstXYZ32->fWidth.");
    EXPECT_ZD_THROW(cImageUtils::ColorTransform(nullptr, m), cArgumentNullException,
                    "Argument pXYZ32 cannot be null.");
    EXPECT_ZD_THROW(cImageUtils::ColorTransform(nullptr, &s, m), cArgumentNullException,
                    "Argument pSrcXYZ32 cannot be null.");
    EXPECT_ZD_THROW(cImageUtils::ColorTransform(&s, nullptr, m), cArgumentNullException,
                    "Argument pDstXYZ32 cannot be null.");
}

TEST(ZdImageUtils, TableConversionsUseRedGreenBlueOrder) {
    cTransfer_sRGBToLinear dec;
    cTransferLUT_I8F32 T(&dec);
    cBitmapBGR8 b(1, 1, kColorSpace_sRGB);
    b.fData[0] = 10, b.fData[1] = 20, b.fData[2] = 30;
    cBitmapXYZ32 f(1, 1);
    cImageUtils::BGR8ToFloat3(&b, &f, &T, cMatrix33::Identity());
    // Red is stored last in the integer pixel (30) and comes first in the float pixel. The
    // identity matrix keeps the table entries unchanged, so the order can be read off directly.
    EXPECT_EQ(f.fData[0], T.fLUT[30]);
    EXPECT_EQ(f.fData[1], T.fLUT[20]);
    EXPECT_EQ(f.fData[2], T.fLUT[10]);

    // Quantisation: (1.5, 0.5, -0.2) -> red 65535, green 32767, blue 0,
    // stored blue, green, red.
    cTransferLinearTo_sRGB enc;
    cTransferLUT_F32I8 T8(&enc);
    cTransferLUT_F32I16 T16(&enc);
    cBitmapXYZ32 in(1, 1);
    in.fData[0] = 1.5f, in.fData[1] = 0.5f, in.fData[2] = -0.2f;
    cBitmapBGR8 o8(1, 1, kColorSpace_sRGB);
    cBitmapBGR16 o16(1, 1, kColorSpace_sRGB);
    cImageUtils::Float3ToBGR8(&in, &o8, &T8, cMatrix33::Identity());
    cImageUtils::Float3ToBGR16(&in, &o16, &T16, cMatrix33::Identity());
    // The output tables are indexed by the clamped value times 65535, fraction dropped: 0.5 gives
    // 32767.5 and so index 32767. Blue was -0.2, clamps to index 0 and lands in the first byte.
    EXPECT_EQ(o8.fData[0], T8.fLUT[0]);
    EXPECT_EQ(o8.fData[1], T8.fLUT[32767]);
    EXPECT_EQ(o8.fData[2], T8.fLUT[65535]);
    EXPECT_EQ(o16.fData[1], T16.fLUT[32767]);

    // Non-finite values never make an index out of range: NaN gives index 0,
    // infinities clamp. (A matrix of equal weights carries an infinity to all
    // three outputs; a zero weight would turn it into NaN.)
    const cMatrix33 mean =
        cMatrix33::FromRows(0.25f, 0.25f, 0.5f, 0.25f, 0.25f, 0.5f, 0.25f, 0.25f, 0.5f);
    cBitmapXYZ32 odd(5, 1);
    const float values[15] = {kNaN, 0, 0, kInf, 0, 0, -kInf, 0, 0, 1e30f, 1e30f, 1e30f, 1, 1, 1};
    std::memcpy(odd.fData, values, sizeof values);
    cBitmapBGR8 p8(5, 1, kColorSpace_sRGB);
    cBitmapBGR16 p16(5, 1, kColorSpace_sRGB);
    cImageUtils::Float3ToBGR8(&odd, &p8, &T8, mean);
    cImageUtils::Float3ToBGR16(&odd, &p16, &T16, mean);
    const uint16_t idx[5] = {0, 65535, 0, 65535, 65535};
    for (int x = 0; x < 5; ++x)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(p8.fData[3 * x + k], T8.fLUT[idx[x]]) << x;
            EXPECT_EQ(p16.fData[3 * x + k], T16.fLUT[idx[x]]) << x;
        }

    // Bitmap and table are both null, and the message names the bitmap, so that is the argument
    // checked first.
    EXPECT_ZD_THROW(cImageUtils::Float3ToBGR16(&odd, nullptr, nullptr, cMatrix33::Identity()),
                    cArgumentNullException, "Argument pToBGR16 cannot be null.");
    EXPECT_ZD_THROW(cImageUtils::Float3ToBGR16(&odd, &p16, nullptr, cMatrix33::Identity()),
                    cArgumentNullException, "Argument pTransfer cannot be null.");
    EXPECT_ZD_THROW(cImageUtils::BGR8ToFloat3(&b, &odd, &T, cMatrix33::Identity()),
                    cArgumentException,
                    "Argument pFromBGR8->fWidth must be equal to pToXYZ32->fWidth.");
    EXPECT_ZD_THROW(cImageUtils::BGR8ToFloat3(&b, &f, nullptr, cMatrix33::Identity()),
                    cArgumentNullException, "Argument pTransferLUT cannot be null.");
    EXPECT_ZD_THROW(b.ToXYZ32(&odd), cArgumentException,
                    "Argument pToXYZ32->fWidth must be equal to this->fWidth.");
    EXPECT_ZD_THROW(b.FromXYZ32(nullptr), cArgumentNullException,
                    "Argument pFromXYZ32 cannot be null.");
    EXPECT_ZD_THROW(b.ToXYZ32(&f, nullptr, cMatrix33::Identity()), cArgumentNullException,
                    "Argument pCustomTransferLUT cannot be null.");
}

TEST(ZdImageUtils, Linearising) {
    cBitmapBGR8 b(2, 1, kColorSpace_sRGB);
    const uint8_t px[6] = {0, 255, 128, 255, 0, 0};
    std::memcpy(b.fData, px, 6);
    cBitmapXYZ32 f(2, 1);
    b.ToBGR32Linear(&f);
    EXPECT_EQ(f.fData[0], 0.0f);
    // 255 is the second sample on both sides: linearising keeps blue, green, red order, unlike
    // BGR8ToFloat3. The ends of the range must be exact, while the middle value comes from the
    // sRGB curve and gets a tolerance.
    EXPECT_EQ(f.fData[1], 1.0f);
    EXPECT_NEAR(f.fData[2], 0.2158605f, 1e-6f);
    EXPECT_EQ(f.fData[3], 1.0f);

    cBitmapBGR16 w(1, 1, kColorSpace_ProPhotoRGB);
    w.fData[0] = 0, w.fData[1] = 32768, w.fData[2] = 65535;
    cBitmapXYZ32 g(1, 1);
    w.ToBGR32Linear(&g);
    EXPECT_EQ(g.fData[0], 0.0f);
    // ProPhoto RGB is linearised with a plain power of 1.8, so a code at half scale becomes about
    // 0.287.
    EXPECT_NEAR(g.fData[1], std::pow(32768 / 65535.0, 1.8), 1e-6);
    EXPECT_EQ(g.fData[2], 1.0f);
    EXPECT_ZD_THROW(cImageUtils::BGR8ToBGR32Linear(&b, &g), cArgumentException,
                    "Argument pDstBGR32->fWidth must be equal to pSrcBGR8->fWidth.");
    EXPECT_ZD_THROW(cImageUtils::BGR16ToBGR32Linear(nullptr, &g), cArgumentNullException,
                    "Argument pSrcBGR16 cannot be null.");
}

// Integer -> PCS -> integer gives the codes back, in every built-in space:
// 8-bit within one code; 16-bit within three steps of 1/65535 in linear
// light: one for the truncated 16-bit index of the encoding table, one for
// the truncated output code (worth up to 2.2 steps at the bright end of a
// gamma 2.2 curve), and float rounding.
TEST(ZdImageUtils, RoundTripsThroughThePCS) {
    // The fixed seed produces the same pixels on every run, so a failure can be reproduced.
    std::mt19937 rng(12);
    // The IDs 0 to 2 are the built-in spaces; ID 3 is refused in ConstructorsRefuseBadArguments. A
    // new space needs this bound raised to be covered.
    for (int id = 0; id < 3; ++id) {
        const auto cs = static_cast<eColorSpaceID>(id);
        SCOPED_TRACE(id);
        cBitmapBGR8 b(37, 11, cs), back(37, 11, cs);
        // Width 37 is padded to 40, so rows are addressed through the stride and the loop stops
        // after the 111 real samples.
        for (int y = 0; y < 11; ++y)
            for (int i = 0; i < 3 * 37; ++i)
                b.fData[y * b.fStride + i] = static_cast<uint8_t>(rng());
        cBitmapXYZ32 f(37, 11);
        b.ToXYZ32(&f);
        back.FromXYZ32(&f);
        int worst = 0;
        for (int y = 0; y < 11; ++y)
            for (int i = 0; i < 3 * 37; ++i)
                worst = std::max(
                    worst, std::abs(b.fData[y * b.fStride + i] - back.fData[y * b.fStride + i]));
        EXPECT_LE(worst, 1);

        cBitmapBGR16 w(37, 11, cs), wback(37, 11, cs);
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 37; ++x)
                for (int k = 0; k < 3; ++k)
                    Px16(w, x, y)[k] = static_cast<uint16_t>(4096 + rng() % 61440);
        // Samples run from 4096 to 65535, so the error bound checked below says nothing about
        // darker codes. The float bitmap is reused, and its 8-bit contents are overwritten here.
        w.ToXYZ32(&f);
        wback.FromXYZ32(&f);
        // The error is measured in linear light because one code step is worth a different amount
        // of light along the curve. Both bitmaps use the same colour space, so one transfer serves
        // for both; it is borrowed from w and not deleted here.
        cTransfer* lin = w.GetColorSpace()->GetToLinearTransfer();
        double worst16 = 0;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 37; ++x)
                for (int k = 0; k < 3; ++k) {
                    const double a = lin->Function(Px16(w, x, y)[k] / 65535.0f);
                    const double c = lin->Function(Px16(wback, x, y)[k] / 65535.0f);
                    worst16 = std::max(worst16, std::fabs(a - c));
                }
        EXPECT_LE(worst16 * 65535.0, 3.0);
    }
    // sRGB white in a float bitmap is D50 white in the PCS.
    cBitmapBGR8 white(1, 1, kColorSpace_sRGB);
    std::memset(white.fData, 255, 3);
    cBitmapXYZ32 f(1, 1);
    white.ToXYZ32(&f);
    // These are the XYZ coordinates of D50 with Y scaled to 1. Equal red, green and blue must land
    // on the white point, so this catches a matrix that lacks the adaptation from sRGB's D65
    // white.
    EXPECT_NEAR(f.fData[0], 0.9642120f, 1e-6f);
    EXPECT_NEAR(f.fData[1], 1.0f, 1e-6f);
    EXPECT_NEAR(f.fData[2], 0.8251882f, 1e-6f);
}
