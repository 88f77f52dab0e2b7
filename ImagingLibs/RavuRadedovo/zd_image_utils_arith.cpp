// Pixel arithmetic of float bitmaps and differences between two images.
#include <cmath>
#include <cstdlib>

#include "zd_image_utils.h"
#include "zd_image_utils_checks.h"

namespace ZiDezavo {

using image_utils_detail::RequireNotNull;
using image_utils_detail::RequireSameSize;
using image_utils_detail::RowOf;

namespace {

// Gate shared by Sub, Diff and MaxDiff. Both null checks must precede the size check, which reads
// fields of both bitmaps. Strides are not compared, so callers have to locate the row of each
// bitmap separately.
void CheckPair(const cBitmap* pSrc1, const cBitmap* pSrc2) {
    RequireNotNull(pSrc1, "Argument pSrc1 cannot be null.");
    RequireNotNull(pSrc2, "Argument pSrc2 cannot be null.");
    RequireSameSize(pSrc1, pSrc2, "Argument pSrc1->fWidth must be equal to pSrc2->fWidth.",
                    "Argument pSrc1->fHeight must be equal to pSrc2->fHeight.");
}

// Sums of |a - b| per storage position, in double.
template <typename T, typename B>
void IntDiff(const B* pSrc1, const B* pSrc2, double& d0, double& d1, double& d2) {
    // The sums gather in a local array and reach d0, d1 and d2 only after the last row. The terms
    // are whole numbers, which a double adds exactly up to 2^53.
    double sum[3] = {0, 0, 0};
    for (int32_t y = 0; y < pSrc1->fHeight; ++y) {
        const T* a = RowOf(pSrc1, pSrc1->fData, y);
        const T* b = RowOf(pSrc2, pSrc2->fData, y);
        // x counts samples, not pixels, so x % 3 is the storage position: sample 7 is position 1
        // of pixel 2. The subtraction runs in signed 32 bits, so 10 against 250 gives -240 and
        // counts as 240.
        for (int32_t x = 0; x < 3 * pSrc1->fWidth; ++x)
            sum[x % 3] += static_cast<double>(std::abs(int32_t(a[x]) - int32_t(b[x])));
    }
    d0 = sum[0];
    d1 = sum[1];
    d2 = sum[2];
}

// Keeps one maximum over all three storage positions together. Identical images give 0, and the
// ceiling is 255 for 8-bit and 65535 for 16-bit samples. The loops take their size from pSrc1
// alone, so the caller must have run CheckPair.
template <typename T, typename B>
int32_t IntMaxDiff(const B* pSrc1, const B* pSrc2) {
    int32_t best = 0;
    for (int32_t y = 0; y < pSrc1->fHeight; ++y) {
        const T* a = RowOf(pSrc1, pSrc1->fData, y);
        const T* b = RowOf(pSrc2, pSrc2->fData, y);
        for (int32_t x = 0; x < 3 * pSrc1->fWidth; ++x) {
            const int32_t d = std::abs(int32_t(a[x]) - int32_t(b[x]));
            if (d > best) best = d;
        }
    }
    return best;
}

// The three sums of Diff added up.
template <typename B>
double TotalDiff(const B* pSrc1, const B* pSrc2) {
    // No check is needed here, because the Diff overload chosen by B runs CheckPair before it
    // reads anything. Sums of 3, 4 and 5 return 12.
    double d0 = 0, d1 = 0, d2 = 0;
    cImageUtils::Diff(pSrc1, pSrc2, d0, d1, d2);
    return (d0 + d1) + d2;
}

}  // namespace

// The result replaces pSrc1, while pSrc2 is only read. Nothing is clamped, so 0.25 - 0.75 is
// stored as -0.5.
void cImageUtils::Sub(cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2) {
    CheckPair(pSrc1, pSrc2);
    for (int32_t y = 0; y < pSrc1->fHeight; ++y) {
        float* a = pSrc1->GetScanline(y);
        const float* b = pSrc2->GetScanline(y);
        for (int32_t x = 0; x < 3 * pSrc1->fWidth; ++x) a[x] = a[x] - b[x];
    }
}

void cImageUtils::Mul(cBitmapXYZ32* pXYZ32, const float pFactor) {
    RequireNotNull(pXYZ32, "Argument pXYZ32 cannot be null.");
    // A factor of one would leave the samples as they are, so the pass over the bitmap is skipped,
    // but only after the null check.
    if (pFactor == 1.0f) return;
    for (int32_t y = 0; y < pXYZ32->fHeight; ++y) {
        float* a = pXYZ32->GetScanline(y);
        for (int32_t x = 0; x < 3 * pXYZ32->fWidth; ++x) a[x] = a[x] * pFactor;
    }
}

// pSrc and pDst may be the same bitmap, since each sample is read before its own slot is written.
// Unlike the in-place form, this one has no shortcut for a factor of one, because pDst must still
// receive the samples.
void cImageUtils::Mul(const cBitmapXYZ32* pSrc, cBitmapXYZ32* pDst, const float pFactor) {
    RequireNotNull(pSrc, "Argument pSrc cannot be null.");
    RequireNotNull(pDst, "Argument pDst cannot be null.");
    RequireSameSize(pSrc, pDst, "Argument pSrc->fWidth must be equal to pDst->fWidth.",
                    "Argument pSrc->fHeight must be equal to pDst->fHeight.");
    for (int32_t y = 0; y < pSrc->fHeight; ++y) {
        const float* s = pSrc->GetScanline(y);
        float* d = pDst->GetScanline(y);
        for (int32_t x = 0; x < 3 * pSrc->fWidth; ++x) d[x] = s[x] * pFactor;
    }
}

// Multiplies sample by sample. Each source is compared with pDst, which also proves the two
// sources equal in size. pDst may be one of the sources.
void cImageUtils::Mul(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, cBitmapXYZ32* pDst) {
    RequireNotNull(pSrc1, "Argument pSrc1 cannot be null.");
    RequireNotNull(pSrc2, "Argument pSrc2 cannot be null.");
    RequireNotNull(pDst, "Argument pDst cannot be null.");
    RequireSameSize(pSrc1, pDst, "Argument pSrc1->fWidth must be equal to pDst->fWidth.",
                    "Argument pSrc1->fHeight must be equal to pDst->fHeight.");
    RequireSameSize(pSrc2, pDst, "Argument pSrc2->fWidth must be equal to pDst->fWidth.",
                    "Argument pSrc2->fHeight must be equal to pDst->fHeight.");
    for (int32_t y = 0; y < pSrc1->fHeight; ++y) {
        const float* a = pSrc1->GetScanline(y);
        const float* b = pSrc2->GetScanline(y);
        float* d = pDst->GetScanline(y);
        for (int32_t x = 0; x < 3 * pSrc1->fWidth; ++x) d[x] = a[x] * b[x];
    }
}

void cImageUtils::Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    CheckPair(pSrc1, pSrc2);
    double sum[3] = {0, 0, 0};
    for (int32_t y = 0; y < pSrc1->fHeight; ++y) {
        const float* a = pSrc1->GetScanline(y);
        const float* b = pSrc2->GetScanline(y);
        for (int32_t x = 0; x < 3 * pSrc1->fWidth; ++x) {
            // The difference is rounded to float32 first and only the sum is kept in double. A NaN
            // sample turns the sum of its own position into NaN and leaves the other two alone.
            const float d = a[x] - b[x];
            sum[x % 3] += static_cast<double>(std::fabs(d));
        }
    }
    pDiff0 = sum[0];
    pDiff1 = sum[1];
    pDiff2 = sum[2];
}

double cImageUtils::Diff(const cBitmapXYZ32* pSrc1, const cBitmapXYZ32* pSrc2) {
    return TotalDiff(pSrc1, pSrc2);
}

void cImageUtils::Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    CheckPair(pSrc1, pSrc2);
    // The sample type has to be named, because no parameter of IntDiff mentions it and it cannot
    // be deduced.
    IntDiff<uint8_t>(pSrc1, pSrc2, pDiff0, pDiff1, pDiff2);
}

double cImageUtils::Diff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2) {
    return TotalDiff(pSrc1, pSrc2);
}

void cImageUtils::Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2, double& pDiff0,
                       double& pDiff1, double& pDiff2) {
    CheckPair(pSrc1, pSrc2);
    IntDiff<uint16_t>(pSrc1, pSrc2, pDiff0, pDiff1, pDiff2);
}

double cImageUtils::Diff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2) {
    return TotalDiff(pSrc1, pSrc2);
}

int32_t cImageUtils::MaxDiff(const cBitmapBGR8* pSrc1, const cBitmapBGR8* pSrc2) {
    // IntMaxDiff does no checking of its own, so this call has to stay in front of it.
    CheckPair(pSrc1, pSrc2);
    return IntMaxDiff<uint8_t>(pSrc1, pSrc2);
}

int32_t cImageUtils::MaxDiff(const cBitmapBGR16* pSrc1, const cBitmapBGR16* pSrc2) {
    CheckPair(pSrc1, pSrc2);
    return IntMaxDiff<uint16_t>(pSrc1, pSrc2);
}

}  // namespace ZiDezavo
