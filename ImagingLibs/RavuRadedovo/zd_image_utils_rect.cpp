// Rectangle copies between bitmaps of one kind, and fills.
#include <cstring>

#include "zd_image_utils.h"
#include "zd_image_utils_checks.h"

namespace ZiDezavo {

using image_utils_detail::RequireNotNull;
using image_utils_detail::RowOf;

namespace {

// Rectangles are refused rather than clipped, so a copy is done whole or not at all. The bitmaps
// must already be known to be non-null. The size tests come first, so the corner tests below can
// rely on w and h being at least 1.
void CheckRectangles(const cBitmap* src, const cBitmap* dst, int32_t sx, int32_t sy, int32_t dx,
                     int32_t dy, int32_t w, int32_t h) {
    if (w < 1) ZD_THROW(cArgumentException, "Argument pWidth must be greater than zero.");
    if (h < 1) ZD_THROW(cArgumentException, "Argument pHeight must be greater than zero.");
    // Sums in 64 bits so that a huge width cannot wrap past the test.
    if (sx < 0 || sy < 0 || sx >= src->fWidth || sy >= src->fHeight)
        ZD_THROW(cArgumentException, "Top/Left corner of source rectangle is out of range.");
    // The far edge is exclusive: in a bitmap 10 wide, sx = 7 with w = 3 reaches 10 and passes,
    // while w = 4 reaches 11 and throws.
    if (int64_t(sx) + w > src->fWidth || int64_t(sy) + h > src->fHeight)
        ZD_THROW(cArgumentException, "Bottom/Right corner of source rectangle is out of range.");
    if (dx < 0 || dy < 0 || dx >= dst->fWidth || dy >= dst->fHeight)
        ZD_THROW(cArgumentException, "Top/Left corner of destination rectangle is out of range.");
    if (int64_t(dx) + w > dst->fWidth || int64_t(dy) + h > dst->fHeight)
        ZD_THROW(cArgumentException,
                 "Bottom/Right corner of destination rectangle is out of range.");
}

// Moves h row segments of `bytes` bytes. Within one bitmap the rectangles
// may overlap: each segment goes through memmove, and when the destination
// lies below the source the rows run bottom-up, so every source row is read
// before it is overwritten, as a copy through a separate buffer would.
void CopyRows(const uint8_t* src, int64_t srcStride, uint8_t* dst, int64_t dstStride, int64_t bytes,
              int32_t h, bool bottomUp) {
    for (int32_t i = 0; i < h; ++i) {
        // With h = 3 the bottom-up order is r = 2, 1, 0.
        const int32_t r = bottomUp ? h - 1 - i : i;
        // The strides are 64-bit, so the row offset is computed in 64 bits as well. Only `bytes`
        // bytes move per row, which leaves pixels beside the rectangle and the row padding
        // untouched. Segments of the same row may overlap sideways, which memcpy would not allow.
        std::memmove(dst + r * dstStride, src + r * srcStride, size_t(bytes));
    }
}

// Turns pixel coordinates into byte addresses: row times stride plus column times pixelBytes.
// pixelBytes must match the class B, for instance 6 for three 16-bit samples, so sx = 10 starts 60
// bytes into the row. The rectangles must have passed CheckRectangles.
template <typename B>
void CopyRect(const B* src, B* dst, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
              int32_t h, int32_t pixelBytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(src->fData) + int64_t(sy) * src->fStride +
                    int64_t(sx) * pixelBytes;
    auto* d = reinterpret_cast<uint8_t*>(dst->fData) + int64_t(dy) * dst->fStride +
              int64_t(dx) * pixelBytes;
    // Overlap is recognised by the identity of the bitmap object, not by comparing pixel
    // addresses.
    const bool same = static_cast<const cBitmap*>(src) == static_cast<const cBitmap*>(dst);
    // Moving rows 0..2 to 1..3 of one bitmap needs the reverse order: top-down, row 1 would be
    // overwritten before it is read as the source of row 2. With dy <= sy the top-down order
    // already reads each row in time.
    CopyRows(s, src->fStride, d, dst->fStride, int64_t(w) * pixelBytes, h, same && dy > sy);
}

// Stores the values in the order given, so callers pass them in storage order. The row pointer is
// found anew from the stride for each row, because advancing by 3 samples per pixel stops short of
// any padding.
template <typename B, typename T>
void FillPixels(B* b, T v0, T v1, T v2) {
    for (int32_t r = 0; r < b->fHeight; ++r) {
        T* row = RowOf(b, b->fData, r);
        for (int32_t x = 0; x < b->fWidth; ++x, row += 3) {
            row[0] = v0;
            row[1] = v1;
            row[2] = v2;
        }
    }
}

}  // namespace

// The checks run in a fixed order, nulls before rectangles, since CheckRectangles reads the sizes
// of both bitmaps. The last argument of CopyRect is the pixel size: three samples of one byte.
void cImageUtils::Copy(const cBitmapBGR8* pSrcBGR, cBitmapBGR8* pDstBGR, int32_t pSrcX,
                       int32_t pSrcY, int32_t pDstX, int32_t pDstY, int32_t pWidth,
                       int32_t pHeight) {
    RequireNotNull(pSrcBGR, "Argument pSrcBGR cannot be null.");
    RequireNotNull(pDstBGR, "Argument pDstBGR cannot be null.");
    CheckRectangles(pSrcBGR, pDstBGR, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight);
    CopyRect(pSrcBGR, pDstBGR, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight, 3);
}

void cImageUtils::Copy(const cBitmapBGR16* pSrcBGR, cBitmapBGR16* pDstBGR, int32_t pSrcX,
                       int32_t pSrcY, int32_t pDstX, int32_t pDstY, int32_t pWidth,
                       int32_t pHeight) {
    RequireNotNull(pSrcBGR, "Argument pSrcBGR cannot be null.");
    RequireNotNull(pDstBGR, "Argument pDstBGR cannot be null.");
    CheckRectangles(pSrcBGR, pDstBGR, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight);
    CopyRect(pSrcBGR, pDstBGR, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight, 6);
}

void cImageUtils::Copy(const cBitmapY8* pSrcY8, cBitmapY8* pDstY8, int32_t pSrcX, int32_t pSrcY,
                       int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight) {
    RequireNotNull(pSrcY8, "Argument pSrcY8 cannot be null.");
    RequireNotNull(pDstY8, "Argument pDstY8 cannot be null.");
    CheckRectangles(pSrcY8, pDstY8, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight);
    // One byte per pixel here, as the bitmap has a single 8-bit sample.
    CopyRect(pSrcY8, pDstY8, pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight, 1);
}

void cImageUtils::Copy(const cBitmapLDR* pSrcBGR, cBitmapLDR* pDstBGR, int32_t pSrcX, int32_t pSrcY,
                       int32_t pDstX, int32_t pDstY, int32_t pWidth, int32_t pHeight) {
    RequireNotNull(pSrcBGR, "Argument pSrcBGR cannot be null.");
    RequireNotNull(pDstBGR, "Argument pDstBGR cannot be null.");
    // Samples are copied as raw bytes without conversion, so bitmaps of different depth cannot be
    // paired. The null checks above must come first because both pointers are used here.
    if (pSrcBGR->GetBitsPerChannel() != pDstBGR->GetBitsPerChannel())
        ZD_THROW(cArgumentException, "Argument pSrcBGR and pDstBGR must have the same bit depth.");
    // The two integer classes are the only bitmaps of each depth; a cast
    // that fails hands a null pointer on, which the copy refuses.
    if (pSrcBGR->GetBitsPerChannel() == 8)
        Copy(dynamic_cast<const cBitmapBGR8*>(pSrcBGR), dynamic_cast<cBitmapBGR8*>(pDstBGR), pSrcX,
             pSrcY, pDstX, pDstY, pWidth, pHeight);
    else
        Copy(dynamic_cast<const cBitmapBGR16*>(pSrcBGR), dynamic_cast<cBitmapBGR16*>(pDstBGR),
             pSrcX, pSrcY, pDstX, pDstY, pWidth, pHeight);
}

void cImageUtils::Fill(cBitmapBGR8* pBGR, uint8_t pRed, uint8_t pGreen, uint8_t pBlue) {
    RequireNotNull(pBGR, "Argument pBGR cannot be null.");
    // The arguments arrive as red, green, blue but are stored as blue, green, red: Fill(b, 255, 0,
    // 0) writes 0, 0, 255 to each pixel.
    FillPixels(pBGR, pBlue, pGreen, pRed);
}

void cImageUtils::Fill(cBitmapBGR8* pBGR, uint8_t pValue) {
    // Equal values make the storage order irrelevant. The null check happens in the overload
    // called here.
    Fill(pBGR, pValue, pValue, pValue);
}

void cImageUtils::Fill(cBitmapBGR16* pBGR, uint16_t pRed, uint16_t pGreen, uint16_t pBlue) {
    RequireNotNull(pBGR, "Argument pBGR cannot be null.");
    FillPixels(pBGR, pBlue, pGreen, pRed);
}

void cImageUtils::Fill(cBitmapBGR16* pBGR, uint16_t pValue) {
    Fill(pBGR, pValue, pValue, pValue);
}

void cImageUtils::Fill(cBitmapXYZ32* pXYZ32, float pValue0, float pValue1, float pValue2) {
    RequireNotNull(pXYZ32, "Argument pXYZ32 cannot be null.");
    // Float bitmaps take the values in argument order, with no red and blue swap: pValue0 goes to
    // position 0.
    FillPixels(pXYZ32, pValue0, pValue1, pValue2);
}

void cImageUtils::Fill(cBitmapXYZ32* pXYZ32, float pValue) {
    Fill(pXYZ32, pValue, pValue, pValue);
}

}  // namespace ZiDezavo
