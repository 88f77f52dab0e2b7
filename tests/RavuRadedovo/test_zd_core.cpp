// Engine exceptions, memory utilities, matrices and colour utilities,
// transfer curves and lookup tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_math.h"
#include "zd_memutils.h"
#include "zd_test_util.h"
#include "zd_transfer.h"

using namespace ZiDezavo;

// ---- exceptions ----

TEST(ZdExceptions, SubclassesCarryTypeDescriptionAndThrowSite) {
    struct Case {
        // Each throw sits in its own callable so that it can be raised twice: once to inspect the
        // object and once to check the base class.
        std::function<void()> raise;
        const char* type;
        const char* description;
    };
    const Case cases[] = {
        {[] { ZD_THROW(cArgumentException, "a"); }, "cArgumentException", "Invalid Argument Error"},
        {[] { ZD_THROW(cArgumentNullException, "b"); }, "cArgumentNullException",
         "Argument Null Error"},
        {[] { ZD_THROW(cInvalidOperationException, "c"); }, "cInvalidOperationException",
         "Invalid Operation Error"},
        {[] { ZD_THROW(cOutOfMemoryException, "d"); }, "cOutOfMemoryException", "Out of Memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Caught as cException by reference and as the runtime-error base.
        try {
            c.raise();
            // Without this a callable that returned normally would skip the handler and the case
            // would pass unchecked.
            ADD_FAILURE() << "no throw";
        } catch (const cException& e) {
            EXPECT_STREQ(e.GetType(), c.type);
            EXPECT_STREQ(e.GetDescription(), c.description);
            // The message has to reach std::runtime_error as well, so that code which knows only
            // what() sees the same text.
            EXPECT_STREQ(e.GetMessage(), e.what());
            // Only the file name is searched for, because the path recorded at the throw site
            // depends on how the compiler was called.
            EXPECT_NE(std::string(e.GetFile()).find("test_zd_core.cpp"), std::string::npos);
            EXPECT_GT(e.GetLine(), 0);
            EXPECT_NE(std::string(e.GetFuncSig()), "");
            EXPECT_NE(std::string(e.GetTimeStamp()), "");
        }
        EXPECT_THROW(c.raise(), std::runtime_error);
    }
}

// Catching by value is what this test is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcatch-value"
TEST(ZdExceptions, CaughtByValueKeepsItsTexts) {
    try {
        ZD_THROW(cOutOfMemoryException, "Out of memory while allocating bitmap array.");
    } catch (cOutOfMemoryException e) {  // by value: a copy
        // The handler works on a copy, so the texts must survive the copy constructor and not
        // merely point into the thrown object.
        EXPECT_STREQ(e.GetType(), "cOutOfMemoryException");
        EXPECT_STREQ(e.GetDescription(), "Out of Memory");
        EXPECT_STREQ(e.GetMessage(), "Out of memory while allocating bitmap array.");
    }
    try {
        ZD_THROW(cArgumentNullException, "n");
    } catch (cException e) {  // sliced copy still reports its own texts
        // Slicing leaves a plain cException, so an override in the subclass would be lost here.
        // The type and description must therefore be stored as data in the base part.
        EXPECT_STREQ(e.GetType(), "cArgumentNullException");
        EXPECT_STREQ(e.GetDescription(), "Argument Null Error");
    }
}
#pragma GCC diagnostic pop

TEST(ZdExceptions, AbsentTextsAreEmpty) {
    // The order is type, description, message, line, file, time stamp and signature. Null texts
    // must read back as empty strings, so that callers can print them without a check.
    const cException e(nullptr, "desc", "message", 7, nullptr, nullptr, "sig");
    EXPECT_STREQ(e.GetType(), "");
    EXPECT_STREQ(e.GetDescription(), "desc");
    EXPECT_STREQ(e.GetMessage(), "message");
    EXPECT_STREQ(e.GetFile(), "");
    EXPECT_STREQ(e.GetTimeStamp(), "");
    EXPECT_STREQ(e.GetFuncSig(), "sig");
    EXPECT_EQ(e.GetLine(), 7);
    // Copying an object built with null texts must work too and must keep the texts that were
    // given.
    const cException copy = e;
    EXPECT_STREQ(copy.GetFuncSig(), "sig");
}

// ---- memory utilities ----

TEST(ZdMemUtils, FlatStridesAndBlockSizes) {
    struct Case {
        int w, h, px, stride;
    };
    // The width is rounded up to a multiple of 4 pixels, not bytes, before it is multiplied by the
    // pixel size: 5 pixels of 3 bytes give 8 * 3 = 24, where padding 15 bytes would give only 16.
    for (const Case c :
         {Case{5, 5, 3, 24}, Case{4, 4, 12, 48}, Case{1, 1, 3, 12}, Case{5, 5, 1, 8}}) {
        // Starts at a value that no valid stride has, so the check below proves that the call
        // wrote it.
        int32_t stride = -1;
        void* b = cMemUtils::BitmapAlloc(c.w, c.h, c.px, stride);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(stride, c.stride);
        EXPECT_EQ(cMemUtils::GetBitmapStride(c.w, c.px), c.stride);
        // The whole padded block is writable: stride x height rounded up to 4
        // rows (ASan checks the last byte).
        const int rows = (c.h + 3) & ~3;
        // For 5 x 5 pixels of 3 bytes this is byte 24 * 8 - 1 = 191. Code that works on blocks of
        // four rows may touch the padding, so it has to be allocated.
        static_cast<uint8_t*>(b)[stride * rows - 1] = 1;
        cMemUtils::BitmapFree(b);
    }
    // A stride that cannot fit in 32 bits is an allocation failure, not a wrap.
    int32_t stride = 0;
    // 2147483647 * 12 is about 25.8 thousand million. Cut to 32 bits it could pass for a small
    // stride and give a block that is far too short. The allocator reports this with null, the
    // stride function with -1.
    EXPECT_EQ(cMemUtils::BitmapAlloc(INT32_MAX, 1, 12, stride), nullptr);
    EXPECT_EQ(cMemUtils::GetBitmapStride(INT32_MAX, 12), -1);
}

TEST(ZdMemUtils, TiledLayout) {
    int32_t stride = 0, count = 0, tileHeight = 0;
    // A tile holds as many whole rows as fit in 10 MiB: 10485760 / 12000 = 873.8, so 873. The 1000
    // rows then need two tiles, the second with 1000 - 873 = 127 rows.
    uint8_t** t = cMemUtils::TiledBitmapAlloc(1000, 1000, 12, stride, count, tileHeight);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(stride, 12000);
    EXPECT_EQ(tileHeight, 873);
    EXPECT_EQ(count, 2);
    t[1][127 * 12000 - 1] = 0;  // the last tile holds 127 rows
    // Freeing needs the count and tile height that the allocation returned, so a caller must keep
    // them with the table.
    cMemUtils::TiledBitmapFree(t, count, tileHeight);

    // A height of 5 is padded to 8 rows.
    t = cMemUtils::TiledBitmapAlloc(4, 5, 1, stride, count, tileHeight);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(count, 1);
    // The stride is 4 and the padded height 8, so this is the last of 32 bytes.
    t[0][8 * 4 - 1] = 0;
    cMemUtils::TiledBitmapFree(t, count, tileHeight);

    // Exactly 10 MiB a row: one row per tile; one pixel more is refused.
    t = cMemUtils::TiledBitmapAlloc(10485760 / 4, 2, 4, stride, count, tileHeight);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(stride, 10485760);
    EXPECT_EQ(tileHeight, 1);
    // The height of 2 is padded to 4 rows, and at one row per tile that makes four tiles.
    EXPECT_EQ(count, 4);
    cMemUtils::TiledBitmapFree(t, count, tileHeight);
    // The marker value would reveal an output written before the error. The added pixel pads the
    // width to 2621444, a row of 10485776 bytes, which is 16 over the limit.
    stride = count = tileHeight = -7;
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapAlloc(10485760 / 4 + 1, 2, 4, stride, count, tileHeight),
                    cInvalidOperationException, "Scanline width exceeds max tile size.");
    EXPECT_EQ(stride, -7);  // outputs untouched on failure
}

TEST(ZdMemUtils, TiledArgumentsRefusedInOrder) {
    int32_t s, c, h;
    // With all three sizes invalid, the message shows which one is tested first. Each following
    // call repairs one argument to expose the next check.
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapAlloc(0, 0, 0, s, c, h), cArgumentException,
                    "Argument 'pWidth' cannot be less or equal to 0.");
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapAlloc(1, 0, 0, s, c, h), cArgumentException,
                    "Argument 'pHeight' cannot be less or equal to 0.");
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapAlloc(1, 1, 0, s, c, h), cArgumentException,
                    "Argument 'pPixelByteSize' cannot be less or equal to 0.");
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapFree(nullptr, 1, 1), cArgumentException,
                    "Argument 'pTiles' cannot be null.");
    // This table lives on the stack, so the refusals must come before anything is released:
    // freeing it would be invalid.
    uint8_t* dummy[1] = {nullptr};
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapFree(dummy, 0, 1), cArgumentException,
                    "Argument 'pTileCount' cannot be less or equal to 0.");
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapFree(dummy, 1, 0), cArgumentException,
                    "Argument 'pTileHeight' cannot be less or equal to 0.");
}

TEST(ZdMemUtils, TiledFreeWithNullEntryReleasesTheRestThenThrows) {
    // Three tiles, the middle one lost: the others and the table are freed
    // (LeakSanitizer would report them otherwise), then the error is raised.
    auto** tiles = static_cast<uint8_t**>(cMemUtils::Calloc(3, sizeof(uint8_t*)));
    // Blocks that TiledBitmapFree will release come from cMemUtils, like the table itself. Entry 1
    // stays null because Calloc zeroes the table.
    tiles[0] = static_cast<uint8_t*>(cMemUtils::Malloc(16));
    tiles[2] = static_cast<uint8_t*>(cMemUtils::Malloc(16));
    // The throw does not mean that nothing happened: the table and its tiles are already gone, and
    // a second free by the caller would be a double free.
    EXPECT_ZD_THROW(cMemUtils::TiledBitmapFree(tiles, 3, 4), cInvalidOperationException,
                    "Tiles array contains one or several null tiles.");
}

TEST(ZdMemUtils, SafeMemCopyBounds) {
    uint8_t block[16] = {};
    const uint8_t src[2] = {7, 9};
    // One byte at offset 15 ends exactly at 16, the block length, which is the last copy that
    // fits.
    cMemUtils::SafeMemCopy(block + 15, src, 1, block, 16);
    EXPECT_EQ(block[15], 7);
    // The same start with two bytes would end at 17. The start alone is valid, so the check must
    // use the end of the copy.
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block + 15, src, 2, block, 16), cArgumentException,
                    "Cannot copy outside of memory block.");
    // The remaining cases break one argument each and expect its own message, so that a caller can
    // tell which one was wrong.
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block, src, 1, nullptr, 16), cArgumentNullException,
                    "Argument 'pBlockStart' cannot be null.");
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block, nullptr, 1, block, 16), cArgumentNullException,
                    "Argument 'pSrc' cannot be null.");
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block, src, 0, block, 16), cArgumentException,
                    "Argument 'pByteCount' must be greater than zero.");
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block, src, 1, block, 0), cArgumentException,
                    "Argument 'pBlockLength' must be greater than zero.");
    EXPECT_ZD_THROW(cMemUtils::SafeMemCopy(block, src, 1, block + 1, 8), cArgumentException,
                    "Argument 'pDst' cannot be less than 'pBlockStart'.");
    // A destination one past the end is refused by its own rule, before the question of length
    // arises: block + 8 is not inside a block of 8.
    EXPECT_ZD_THROW(
        cMemUtils::SafeMemCopy(block + 8, src, 1, block, 8), cArgumentException,
        "Argument 'pDst' cannot be greater than or equal to 'pBlockStart + pBlockLength'.");
}

TEST(ZdMemUtils, GuardBytesRepeatTheValueOnFourByteAddresses) {
    // The alignment fixes the low address bits of each element, so that buf and buf + 8 sit at the
    // same position within a group of four.
    alignas(4) uint8_t buf[12];
    for (uint8_t& b : buf) cMemUtils::MarkByte(&b);
    // CheckByte needs the same address that MarkByte was given. Bytes that are still intact must
    // pass without any effect.
    for (const uint8_t& b : buf) cMemUtils::CheckByte(&b);
    uint32_t a, b;
    std::memcpy(&a, buf, 4);
    std::memcpy(&b, buf + 8, 4);
    // Equal words at offsets 0 and 8 show that the guard value depends on the address only within
    // a four-byte group.
    EXPECT_EQ(a, b);
    // The death test runs its block in a child process, so the byte flipped there stays intact
    // here. Flipping all bits guarantees a value that differs from the guard.
    EXPECT_DEATH(
        {
            buf[5] ^= 0xFF;
            cMemUtils::CheckByte(&buf[5]);
        },
        "memory corruption");
}

// ---- matrices ----

TEST(ZdMath, InverseOfIdentitySingularAndGeneral) {
    // Filled with 9 so that a write by the failing inversion would show.
    cMatrixD33 out = cMatrixD33::FromRows(9, 9, 9, 9, 9, 9, 9, 9, 9);
    // Two equal rows make the determinant exactly 0, with no rounding to hide it. The false result
    // is then the only sign, and the caller's matrix keeps its old content.
    EXPECT_FALSE(cMatrixD33::FromRows(1, 2, 3, 1, 2, 3, 0, 1, 4).GetInverse(out));
    EXPECT_EQ(out.m[1][1], 9.0);  // untouched
    ASSERT_TRUE(cMatrixD33::Identity().GetInverse(out));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(out.m[i][j], i == j ? 1.0 : 0.0);

    // The determinant is 2 * 12 - 1 * (0 - 1) = 25, so the inverse starts with 12 / 25 = 0.48.
    // Such fractions are inexact in float, hence the tolerance on the product.
    const cMatrix33 m = cMatrix33::FromRows(2, 1, 0, 0, 3, 1, 1, 0, 4);
    cMatrix33 inv;
    ASSERT_TRUE(m.GetInverse(inv));
    const cMatrix33 p = m * inv;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p.m[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
    cMatrix33 untouched = cMatrix33::Identity();
    EXPECT_FALSE(cMatrix33::FromRows(1, 2, 3, 1, 2, 3, 5, 6, 7).GetInverse(untouched));
    EXPECT_EQ(untouched.m[0][0], 1.0f);
}

TEST(ZdColorUtils, ChromaticitiesAndHSB) {
    float X, Y, Z;
    // The arguments are Y, x, y. X is x / y = 0.3127 / 0.329 = 0.9505 and Z is (1 - x - y) / y =
    // 0.3583 / 0.329 = 1.0891.
    cColorUtils::xyYToXYZ(1.0f, 0.3127f, 0.329f, X, Y, Z);
    EXPECT_NEAR(X, 0.9505f, 1e-4f);
    EXPECT_NEAR(Z, 1.0891f, 1e-4f);
    const cVector2 xy = cColorUtils::XYZToxy({X, Y, Z});
    EXPECT_NEAR(xy.x, 0.3127f, 1e-6f);
    EXPECT_NEAR(xy.y, 0.329f, 1e-6f);

    struct Hsb {
        cVector3 rgb, hsb;
    };
    // Hue is in degrees. A grey has no hue and must give 0 rather than 0 / 0, and a red of 2 is
    // limited to brightness 1. For (1, 0, 0.5) the hue is 60 * (0 - 0.5) = -30, which is returned
    // as 330.
    for (const Hsb& c : {Hsb{{1, 0, 0}, {0, 1, 1}}, Hsb{{0, 0, 1}, {240, 1, 1}},
                         Hsb{{0.5f, 0.5f, 0.5f}, {0, 0, 0.5f}}, Hsb{{2, 0, 0}, {0, 1, 1}},
                         Hsb{{1, 0, 0.5f}, {330, 1, 1}}}) {
        const cVector3 h = cColorUtils::RGBToHSB(c.rgb);
        EXPECT_NEAR(h.x, c.hsb.x, 1e-4f);
        EXPECT_NEAR(h.y, c.hsb.y, 1e-6f);
        EXPECT_NEAR(h.z, c.hsb.z, 1e-6f);
    }
    // The three hues are the same angle. -390 needs two full turns to reach 330, so adding 360
    // once would not be enough.
    for (float hue : {-30.0f, 330.0f, -390.0f}) {
        const cVector3 rgb = cColorUtils::HSBToRGB({hue, 1, 1});
        EXPECT_NEAR(rgb.x, 1.0f, 1e-5f);
        EXPECT_NEAR(rgb.y, 0.0f, 1e-5f);
        EXPECT_NEAR(rgb.z, 0.5f, 1e-5f);
    }
    const cVector3 red = cColorUtils::HSBToRGB({360, 1, 1});
    // 360 must fold to exactly 0. Left as it is, it would select a seventh sector of the six-part
    // hue circle.
    EXPECT_EQ(red.x, 1.0f);
    EXPECT_EQ(red.y, 0.0f);
    EXPECT_EQ(red.z, 0.0f);
}

TEST(ZdColorUtils, SpaceConversions) {
    const cColorSpace_sRGB srgb;
    const cColorSpace_ProPhotoRGB pro;
    // xyToRGBLinear: the largest component is 1 (unless all are 0).
    for (const cVector2 c : {cVector2{0.3127f, 0.329f}, cVector2{0.45f, 0.41f},
                             cVector2{0.2f, 0.6f}, cVector2{0.15f, 0.07f}}) {
        float R, G, B;
        cColorUtils::xyToRGBLinear(&srgb, c.x, c.y, R, G, B);
        // A chromaticity has no brightness of its own, so the result is scaled until its largest
        // component is 1.
        EXPECT_NEAR(std::fmax(R, std::fmax(G, B)), 1.0f, 1e-6f);
        // (0.2, 0.6) lies outside the sRGB triangle, whose green corner is at x = 0.30, so a
        // component that would be negative has to be raised to 0.
        EXPECT_GE(std::fmin(R, std::fmin(G, B)), 0.0f);
    }
    // Encoded sRGB -> PCS -> sRGB round trip; and through ProPhoto.
    const cVector3 in{0.2f, 0.5f, 0.8f};
    const cVector3 back = cColorUtils::sRGBFromPCS(cColorUtils::sRGBToPCS(in));
    EXPECT_NEAR(back.x, in.x, 1e-4f);
    EXPECT_NEAR(back.y, in.y, 1e-4f);
    EXPECT_NEAR(back.z, in.z, 1e-4f);
    float r = in.x, g = in.y, b = in.z;
    // Both calls overwrite their arguments, so the second starts from the result of the first and
    // the comparison needs the untouched copy in the input vector.
    cColorUtils::sRGBToProPhoto(r, g, b);
    cColorUtils::ProPhotoTosRGB(r, g, b);
    EXPECT_NEAR(r, in.x, 1e-3f);
    EXPECT_NEAR(g, in.y, 1e-3f);
    EXPECT_NEAR(b, in.z, 1e-3f);
    // The fixed sRGB matrix agrees with the colour space's own to-PCS matrix.
    float X1, Y1, Z1, X2, Y2, Z2;
    cColorUtils::sRGBToPCS(1.0f, 0.5f, 0.25f, X1, Y1, Z1);
    float lr = 1.0f, lg = 0.5f, lb = 0.25f;
    // sRGBToPCS takes encoded values, whereas RGBLinearToPCS expects linear ones. The curve has to
    // be removed first or the two results would not be comparable.
    cColorUtils::sRGBToLinear(lr, lg, lb);
    cColorUtils::RGBLinearToPCS(&srgb, lr, lg, lb, X2, Y2, Z2);
    EXPECT_NEAR(X1, X2, 1e-6f);
    EXPECT_NEAR(Y1, Y2, 1e-6f);
    EXPECT_NEAR(Z1, Z2, 1e-6f);
    // sRGB white to ProPhoto: still white, in range.
    float oR, oG, oB;
    cColorUtils::RGBLinearToRGBLinear(&srgb, &pro, 1, 1, 1, oR, oG, oB);
    // Both spaces send their white to the same D50 point in the PCS, so equal components stay
    // equal although the primaries differ.
    EXPECT_NEAR(oR, 1.0f, 1e-4f);
    EXPECT_NEAR(oG, 1.0f, 1e-4f);
    EXPECT_NEAR(oB, 1.0f, 1e-4f);
    // The false result tells the caller that the colour did not fit; the outputs are still
    // written, limited to the range.
    EXPECT_FALSE(cColorUtils::RGBLinearToRGBLinear(&pro, &srgb, 0, 1, 0, oR, oG, oB));
    EXPECT_EQ(oR, 0.0f);  // ProPhoto green lies outside sRGB: clamped
}

// ---- transfer curves and tables ----

TEST(ZdTransfer, CurveValues) {
    cTransferLinearTo_sRGB enc;
    cTransfer_sRGBToLinear dec;
    // The threshold itself belongs to the straight segment, and exact equality pins that. At this
    // point the product is about 0.04045, where the decoding curve switches in turn.
    EXPECT_EQ(enc.Function(0.0031308f), 0.0031308f * 12.92f);
    EXPECT_NEAR(enc.Function(1.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(enc.Function(0.5f), 0.7354f, 1e-4f);
    EXPECT_EQ(dec.Function(0.04045f), 0.04045f / 12.92f);
    EXPECT_NEAR(dec.Function(1.0f), 1.0f, 1e-6f);
    EXPECT_NEAR(dec.Function(0.5f), 0.2140f, 1e-4f);
    // The constructor takes the gamma, not the exponent: 2.2 raises to 1 / 2.2 and brightens 0.5
    // to 0.7297. Passing 1 / 2.2 gives the power 2.2 and 0.2176, so decoding needs the reciprocal.
    cTransferGamma g22(2.2f), ginv(1.0f / 2.2f);
    EXPECT_NEAR(g22.Function(0.5f), 0.7297f, 1e-4f);
    EXPECT_NEAR(ginv.Function(0.5f), 0.2176f, 1e-4f);
    std::unique_ptr<cTransfer> clone(g22.Clone());
    EXPECT_EQ(clone->Function(0.3f), g22.Function(0.3f));
}

TEST(ZdTransfer, TableCurve) {
    const uint16_t two[2] = {0, 65535};
    cTransfer_Table t(two, 2);
    EXPECT_EQ(t.Function(0.25f), 0.25f);
    // Input below the range ends at the first entry. NaN needs its own care because it fails
    // ordinary comparisons, and turning it or an infinity into an array index is undefined.
    for (float x : {0.0f, -1.0f, -1e30f, -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()})
        EXPECT_EQ(t.Function(x), 0.0f) << x;
    // 1.0 is the last entry and has no neighbour to interpolate with, so it must not read one past
    // the table.
    for (float x : {1.0f, 1.5f, std::numeric_limits<float>::infinity()})
        EXPECT_EQ(t.Function(x), 1.0f);
    const uint16_t three[3] = {0, 16384, 65535};
    cTransfer_Table t3(three, 3);
    std::unique_ptr<cTransfer> c(t3.Clone());
    EXPECT_EQ(c->Function(0.25f), t3.Function(0.25f));
    // The input is scaled by the number of intervals: 0.25 * 2 = 0.5, halfway from entry 0 to
    // entry 1, which gives 0.5 * 16384 / 65535 = 0.125.
    EXPECT_NEAR(t3.Function(0.25f), 0.5f * 16384 / 65535.0f, 1e-7f);
    // One entry leaves no interval to interpolate in, so two is the smallest table.
    EXPECT_ZD_THROW(cTransfer_Table(two, 1), cArgumentException,
                    "Argument pTableSize must be greater than 1.");
    EXPECT_ZD_THROW(cTransfer_Table(nullptr, 2), cArgumentNullException,
                    "Argument pTable cannot be null.");
}

TEST(ZdTransfer, LookupTables) {
    cTransferLinearTo_sRGB enc;
    cTransfer_sRGBToLinear dec;
    auto f8 = std::make_unique<cTransferLUT_F32I8>(&enc);
    EXPECT_EQ(f8->fLUT[0], 0);
    EXPECT_EQ(f8->fLUT[65535], 255);
    // The curve gives about 0.99999 here, times 255 is 254.998. Only an input of full scale
    // therefore reaches 255.
    EXPECT_EQ(f8->fLUT[65534], 254);  // truncated, not rounded
    auto i8 = std::make_unique<cTransferLUT_I8F32>(&dec);
    // The index is divided by 255, not 256, so the top entry is exactly 1. The 16-bit table needs
    // 65535 for the same reason.
    EXPECT_EQ(i8->fLUT[255], 1.0f);
    EXPECT_EQ(i8->fLUT[0], 0.0f);
    auto i16 = std::make_unique<cTransferLUT_I16F32>(&dec);
    EXPECT_EQ(i16->fLUT[65535], 1.0f);
    auto f16 = std::make_unique<cTransferLUT_F32I16>(&enc);
    EXPECT_EQ(f16->fLUT[65535], 65535);
    EXPECT_ZD_THROW(cTransferLUT_I8F32(nullptr), cArgumentNullException,
                    "Argument pTransfer cannot be null.");
    // BuildCache refills an existing table, so it must refuse a null curve before it writes the
    // first entry.
    EXPECT_ZD_THROW(f16->BuildCache(nullptr), cArgumentNullException,
                    "Argument pTransfer cannot be null.");
    EXPECT_EQ(f16->fLUT[65535], 65535);  // a refused rebuild leaves the table
}

// A curve that leaves 0..1 (here x * 1.5 - 0.25, and NaN at one point).
class cWildCurve : public cTransfer {
  public:
    cTransfer* Clone() const override { return new cWildCurve(); }
    // The line gives -0.25 at 0 and 1.25 at 1. It stays within 0..1 only between 1/6 and 5/6, so
    // both ends of a table need clamping.
    float Function(float x) override {
        if (x == 0.5f) return std::numeric_limits<float>::quiet_NaN();
        return x * 1.5f - 0.25f;
    }
};

TEST(ZdTransfer, IntegerTablesClampOutOfRangeCurves) {
    cWildCurve wild;
    auto f8 = std::make_unique<cTransferLUT_F32I8>(&wild);
    auto f16 = std::make_unique<cTransferLUT_F32I16>(&wild);
    // Below 0 saturates at 0 and above 1 at full scale instead of wrapping;
    // the table stays monotonic wherever the curve is.
    EXPECT_EQ(f8->fLUT[0], 0);
    EXPECT_EQ(f16->fLUT[0], 0);
    // Without the clamp 1.25 * 255 = 318 would wrap in a byte to 62, a dark value in place of the
    // brightest.
    EXPECT_EQ(f8->fLUT[65535], 255);
    EXPECT_EQ(f16->fLUT[65535], 65535);
    for (int i = 1; i < 65536; ++i) {
        if (static_cast<float>(i) / 65535.0f == 0.5f) continue;
        // An assertion that ends the test, so one wrapped entry does not print thousands of
        // failures. Equal neighbours are fine because the clamped ends are flat.
        ASSERT_GE(f16->fLUT[i], f16->fLUT[i - 1]) << i;
    }
    // The float quantiser of the F32 tables: NaN -> 0, infinities clamped.
    EXPECT_EQ(cTransferLUT::QuantizeUnit(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(cTransferLUT::QuantizeUnit(-std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(cTransferLUT::QuantizeUnit(std::numeric_limits<float>::infinity()), 65535);
    // 0.5 * 65535 = 32767.5 is cut to 32767, the same truncation as in the table entries.
    EXPECT_EQ(cTransferLUT::QuantizeUnit(0.5f), 32767);
    EXPECT_EQ(cTransferLUT::QuantizeUnit(1.0f), 65535);
}
