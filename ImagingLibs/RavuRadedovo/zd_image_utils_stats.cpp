// Channel operations and statistics of float bitmaps.
#include "zd_image_utils.h"
#include "zd_image_utils_checks.h"

namespace ZiDezavo {

using image_utils_detail::RequireNotNull;

namespace {

// Guards the pointer offset that the channel methods add to a row: with pChannel outside 0..2 they
// would touch a neighbouring pixel or leave the row. It throws cInvalidOperationException, unlike
// the other argument checks here.
void RequireChannel(int32_t pChannel) {
    if (pChannel < 0) ZD_THROW(cInvalidOperationException, "pChannel cannot be less than zero.");
    if (pChannel > 2) ZD_THROW(cInvalidOperationException, "pChannel cannot be greater than two.");
}

// Largest finite float. Normalize starts its minimum at this value and its maximum at the
// negative, so that the first ordinary sample replaces both.
constexpr float kFloatMax = 3.4028235e38f;

}  // namespace

// pDest must have room for fWidth * fHeight floats. They are packed without row padding: with w =
// 4, row 2 starts at pDest + 8. The offset y * w is computed in 64 bits because w is.
void cImageUtils::ExtractChannel(const cBitmapXYZ32* pSrcXYZ32, float* pDest, int32_t pChannel) {
    RequireNotNull(pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    RequireNotNull(pDest, "Argument pDest cannot be null.");
    RequireChannel(pChannel);
    const int64_t w = pSrcXYZ32->fWidth;
    for (int32_t y = 0; y < pSrcXYZ32->fHeight; ++y) {
        const float* s = pSrcXYZ32->GetScanline(y) + pChannel;
        float* d = pDest + y * w;
        for (int64_t x = 0; x < w; ++x) d[x] = s[3 * x];
    }
}

// Counterpart of ExtractChannel with the same packed layout, so pSrc must hold fWidth * fHeight
// floats. Only every third sample is written, and the other two channels keep their values.
void cImageUtils::ReplaceChannel(const float* pSrc, cBitmapXYZ32* pDstXYZ32, int32_t pChannel) {
    RequireNotNull(pDstXYZ32, "Argument pDstXYZ32 cannot be null.");
    RequireNotNull(pSrc, "Argument pSrc cannot be null.");
    RequireChannel(pChannel);
    const int64_t w = pDstXYZ32->fWidth;
    for (int32_t y = 0; y < pDstXYZ32->fHeight; ++y) {
        float* d = pDstXYZ32->GetScanline(y) + pChannel;
        const float* s = pSrc + y * w;
        for (int64_t x = 0; x < w; ++x) d[3 * x] = s[x];
    }
}

void cImageUtils::GetMinMax(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel, float& pMin,
                            float& pMax) {
    RequireNotNull(pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    RequireChannel(pChannel);
    // Bitmaps have at least one pixel, so the first value always exists.
    float mn = pSrcXYZ32->GetScanline(0)[pChannel], mx = mn;
    for (int32_t y = 0; y < pSrcXYZ32->fHeight; ++y) {
        const float* s = pSrcXYZ32->GetScanline(y) + pChannel;
        for (int32_t x = 0; x < pSrcXYZ32->fWidth; ++x) {
            // Comparisons with NaN are false, so a NaN after the first pixel is passed over, while
            // one in the first pixel stays in both results.
            const float v = s[3 * x];
            if (v > mx) mx = v;
            if (v < mn) mn = v;
        }
    }
    pMin = mn;
    pMax = mx;
}

float cImageUtils::GetMax(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel) {
    // These zeros are never returned: GetMinMax either overwrites them or throws from its checks.
    float mn = 0, mx = 0;
    GetMinMax(pSrcXYZ32, pChannel, mn, mx);
    return mx;
}

float cImageUtils::GetMin(const cBitmapXYZ32* pSrcXYZ32, int32_t pChannel) {
    float mn = 0, mx = 0;
    GetMinMax(pSrcXYZ32, pChannel, mn, mx);
    return mn;
}

void cImageUtils::ClampLow(cBitmapXYZ32* pSrcXYZ32, int32_t pChannel, float pFloor) {
    RequireNotNull(pSrcXYZ32, "Argument pSrcXYZ32 cannot be null.");
    RequireChannel(pChannel);
    for (int32_t y = 0; y < pSrcXYZ32->fHeight; ++y) {
        float* s = pSrcXYZ32->GetScanline(y) + pChannel;
        // Values equal to the floor and NaN samples stay as they are, since the comparison is
        // false for both.
        for (int32_t x = 0; x < pSrcXYZ32->fWidth; ++x)
            if (s[3 * x] < pFloor) s[3 * x] = pFloor;
    }
}

// Works in two passes, since the extremes must be known before any sample is rewritten. A channel
// spanning 2..6 maps 3 to (3 - 2) / 4 = 0.25.
void cImageUtils::Normalize(cBitmapXYZ32* pXYZ32, bool pPerChannel) {
    RequireNotNull(pXYZ32, "Argument pXYZ32 cannot be null.");
    float mn[3] = {kFloatMax, kFloatMax, kFloatMax}, mx[3] = {-kFloatMax, -kFloatMax, -kFloatMax};
    for (int32_t y = 0; y < pXYZ32->fHeight; ++y) {
        const float* s = pXYZ32->GetScanline(y);
        for (int32_t x = 0; x < 3 * pXYZ32->fWidth; ++x) {
            // Without pPerChannel all samples feed slot 0.
            const int c = pPerChannel ? x % 3 : 0;
            if (s[x] < mn[c]) mn[c] = s[x];
            if (s[x] > mx[c]) mx[c] = s[x];
        }
    }
    // Copying slot 0 to the others lets the second pass index by channel in both modes.
    if (!pPerChannel)
        for (int c = 1; c < 3; ++c) {
            mn[c] = mn[0];
            mx[c] = mx[0];
        }
    float range[3];
    for (int c = 0; c < 3; ++c) {
        range[c] = mx[c] - mn[c];
        // A constant channel would divide zero by zero. Shifting the minimum puts it mid-range
        // instead: a constant 2 gives (2 - 1.5) / 1 = 0.5.
        if (range[c] == 0.0f) {
            mn[c] -= 0.5f;
            range[c] = 1.0f;
        }
    }
    for (int32_t y = 0; y < pXYZ32->fHeight; ++y) {
        float* s = pXYZ32->GetScanline(y);
        for (int32_t x = 0; x < 3 * pXYZ32->fWidth; ++x) {
            const int c = x % 3;
            s[x] = (s[x] - mn[c]) / range[c];
        }
    }
}

void cImageUtils::Mean(const cBitmapXYZ32* pSrc, float& pMean0, float& pMean1, float& pMean2) {
    RequireNotNull(pSrc, "Argument pSrc cannot be null.");
    // Sums are kept in double because a float sum of ones would stop growing at 2^24 = 16777216.
    double sum[3] = {0, 0, 0};
    for (int32_t y = 0; y < pSrc->fHeight; ++y) {
        const float* s = pSrc->GetScanline(y);
        for (int32_t x = 0; x < pSrc->fWidth; ++x, s += 3)
            for (int c = 0; c < 3; ++c) sum[c] += static_cast<double>(s[c]);
    }
    // The count in 64 bits: a bitmap of more than 2^31 pixels must not wrap
    // the divisor negative.
    const double count = static_cast<double>(int64_t(pSrc->fWidth) * pSrc->fHeight);
    pMean0 = static_cast<float>(sum[0] / count);
    pMean1 = static_cast<float>(sum[1] / count);
    pMean2 = static_cast<float>(sum[2] / count);
}

}  // namespace ZiDezavo
