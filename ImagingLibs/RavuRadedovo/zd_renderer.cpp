/*
 * Turns a linear XYZ image into a display image by splitting log luminance into a smooth base and
 * a detail layer, reshaping both, and putting the new luminance back under each pixel's stored
 * colour. Render walks four phases in order, and each one reads what the earlier ones left in the
 * member planes, tables and statistics. The setters only store values and raise the "needed"
 * flags, so the cost of a change falls on the next Render. Full-size passes work on row bands
 * whose results are merged in a fixed order. Black point, white point and exposure measured in
 * phase 2 reach the output through the final phase.
 */
#include "zd_renderer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "zd_bilateral.h"
#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_render_shared.h"
#include "zd_transfer.h"
#include "wq_log.h"
#include "wq_memory.h"
#include "wq_parallel_rows.h"

namespace ZiDezavo {

using render_detail::kTableSize;
using render_detail::MakeFlatCurve;
using render_detail::TableIndex;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Contrast key frames: mode 1, two points, five key frames; each point as
// x, y, previous tangent (x, y), next tangent (x, y). Key frame 2 is the
// identity; 0 and 1 flatten the middle, 3 and 4 steepen it.
const float kContrastKeyFrames[60] = {
    0, 0, 1, 1, 0.308f, 1.09f,  1, 1, 1.752f, 2.714f, 1, 1,  // 0
    0, 0, 1, 1, 0.449f, 0.769f, 1, 1, 2.173f, 2.634f, 1, 1,  // 1
    0, 0, 1, 1, 0,      0,      1, 1, 0,      0,      1, 1,  // 2
    0, 0, 1, 1, 0.5f,   0,      1, 1, 1.25f,  0,      1, 1,  // 3
    0, 0, 1, 1, 1,      0,      1, 1, 2.22f,  0,      1, 1,  // 4
};

// Written as a negated equality so that NaN counts as different from everything, itself included:
// a NaN setting marks its phases again on each call.
inline bool Differs(float a, float b) {
    return !(a == b);
}

// The working planes are large (26 bytes a pixel) and written once right
// after they are allocated: backing them with transparent huge pages where
// the system offers them (Linux, "madvise" mode) saves one page fault every
// 4 KiB, which on some virtual machines costs more than the rendering.
constexpr size_t kHugePage = size_t(2) << 20;

void AdviseHugePages(void* p, size_t bytes) {
    tv::advise_huge_pages(p, bytes);
}

// A float plane of n values; a large one aligned for huge pages (small ones
// gain nothing and would round up to 2 MiB). Released with FreePlane.
float* AllocPlane(size_t n) {
    const size_t bytes = n * sizeof(float);
    void* p;
    // The limit is 16 MiB, or 4,194,304 floats. std::aligned_alloc wants a size that is a multiple
    // of the alignment, hence the rounding: 5,000,000 floats are 20,000,000 bytes and become 10
    // huge pages, 20,971,520 bytes.
    if (bytes >= 8 * kHugePage) {
        const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        p = std::aligned_alloc(kHugePage, rounded);
        if (p != nullptr) AdviseHugePages(p, rounded);
    } else {
        // malloc(0) may return null, which the check below would take for exhausted memory, so an
        // empty plane asks for one byte.
        p = std::malloc(bytes == 0 ? 1 : bytes);
    }
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<float*>(p);
}

void FreePlane(float* p) {
    std::free(p);
}

// Rows 0..h-1 cut into fixed bands, the same for any thread count, so that
// per-band statistics combined in band order give the one-pass values. The
// bands run over `threads` threads; body(band, y0, y1).
struct RowBands {
    int count, rows;
    explicit RowBands(int h) {
        // At least 1, so that a height of 0 cannot lead to a division by zero. A height of 150
        // gives rows = 64 and count = 213 / 64 = 3: rows 0-63, 64-127 and 128-149.
        rows = std::max(1, std::min(h, 64));
        count = h < 1 ? 0 : (h + rows - 1) / rows;
    }
    int first(int b) const { return b * rows; }
};

template <typename Body>
void ForBands(const RowBands& bands, int h, int threads, int64_t pixels, Body&& body) {
    // Images under 65536 pixels stay on one thread. The bands are cut the same way regardless, so
    // this choice does not alter any result.
    const int t = pixels < 65536 ? 1 : threads;
    tv::parallel_rows(t, 0, bands.count, [&](int64_t b0, int64_t b1) {
        for (int64_t b = b0; b < b1; ++b) {
            const int y0 = bands.first(int(b));
            // The last band is usually shorter, so its end is cut at h; body gets a half-open row
            // range.
            body(int(b), y0, std::min(h, y0 + bands.rows));
        }
    });
}

}  // namespace

// The parts are held by unique_ptr until the last one exists, because the destructor does not run
// for an object whose constructor throws. The release calls at the end cannot throw, so ownership
// passes to the raw members in one go.
cTmRenderer::cTmRenderer()
    : fFromLinearLUT(kTableSize, 0),
      fContrastLUT(kTableSize, 0.0f),
      fBaseLUT(kTableSize, 0.0f),
      fDetailLUT(kTableSize, 0.0f) {
    fVerbose = 0;
    fToPCS = render_detail::ProPhotoToPCS();
    std::unique_ptr<cYHMVColorSpace> yhmv(new cYHMVColorSpace());
    std::unique_ptr<cContrastCurve> contrast(new cContrastCurve());
    contrast->SetKeyFrames(kSplineExplicit, 2, 5, kContrastKeyFrames);
    std::unique_ptr<cHermiteSpline> hh(MakeFlatCurve());
    std::unique_ptr<cHermiteSpline> hs(MakeFlatCurve());
    std::unique_ptr<cHermiteSpline> hl(MakeFlatCurve());
    fYHMVSpace = yhmv.release();
    fContrastCurve = contrast.release();
    fHHCurve = hh.release();
    fHSCurve = hs.release();
    fHLCurve = hl.release();
}

// fInput and fOutput are not deleted here: they belong to the caller and must outlive the renders
// that use them.
cTmRenderer::~cTmRenderer() {
    delete fYHMVSpace;
    ReleasePlanes();
    delete fContrastCurve;
    delete fHHCurve;
    delete fHSCurve;
    delete fHLCurve;
}

// Accepts planes that are already null, and nulls the pointers afterwards, so it can run again
// from a failed preparation or the destructor without a double release.
void cTmRenderer::ReleasePlanes() {
    FreePlane(fBase);
    FreePlane(fDetail);
    FreePlane(fLogLuminance);
    delete fYHMVPlanes;
    fBase = fDetail = fLogLuminance = nullptr;
    fYHMVPlanes = nullptr;
}

void cTmRenderer::SetInput(cBitmapXYZ32* pInput) {
    if (pInput == nullptr) ZD_THROW(cArgumentNullException, "Argument pInput is null.");
    fInput = pInput;
    fFromLinearLUTValid = false;
    AllRenderingNeeded();
}

// The phases before the last do not read the output's pixels or colour space, so a new output
// repeats only the final rendering and the refill of the transfer table.
void cTmRenderer::SetOutput(cBitmapLDR* pOutput) {
    if (pOutput == nullptr) ZD_THROW(cArgumentNullException, "Argument pOutput is null.");
    fOutput = pOutput;
    fFromLinearLUTValid = false;
    fFinalNeeded = true;
}

void cTmRenderer::SetToneMappingParams(float pGlobalContrast, float pBoost,
                                       bool pCurveFollowsContrast, float pCurveStrength,
                                       bool pAutoExposure, float pExposureStops,
                                       float pSmoothingScale, float pEdgeTolerance, float pBaseBlur,
                                       bool pWrapHorizontally, bool pReservedFlag1,
                                       bool pReservedFlag2, float pWhiteClip, float pBlackClip,
                                       int requestType, float pBlack, float pWhite) {
    fReservedFlag1 = pReservedFlag1;
    fReservedFlag2 = pReservedFlag2;
    fWhiteClip = pWhiteClip;
    fBlackClip = pBlackClip;
    fBoost = pBoost;
    fRequestType = requestType;
    fRequestedBlack = pBlack;
    fRequestedWhite = pWhite;
    // The points go back to 0 and 1 because phase 2 can end without setting them, as it does for a
    // uniform image; values from an earlier render would otherwise reach the output.
    fWhite = 1.0f;
    fBlack = 0.0f;
    AllRenderingNeeded();
    // Must stand after AllRenderingNeeded, which raises the flag, and before the comparisons
    // below, which raise it again when a setting changed. With request type 9, no boost and
    // unchanged settings, the next Render thus stops after phase 2.
    if (requestType == 9) fFinalNeeded = false;
    // fBoost was already overwritten above, so there is no old value to compare with; a nonzero
    // boost simply counts as a change.
    if (pBoost != 0.0f || Differs(pGlobalContrast, fGlobalContrast)) {
        fGlobalContrast = pGlobalContrast;
        fPhase2Needed = true;
        fFinalNeeded = true;
    }
    if (pCurveFollowsContrast != fCurveFollowsContrast || Differs(pCurveStrength, fCurveStrength)) {
        fCurveFollowsContrast = pCurveFollowsContrast;
        fCurveStrength = pCurveStrength;
        fFinalNeeded = true;
    }
    if (pAutoExposure != fAutoExposure || Differs(pExposureStops, fExposureStops)) {
        fAutoExposure = pAutoExposure;
        fExposureStops = pExposureStops;
        fFinalNeeded = true;
    }
    if (Differs(pSmoothingScale, fSmoothingScale) || Differs(pEdgeTolerance, fEdgeTolerance) ||
        Differs(pBaseBlur, fBaseBlur) || pWrapHorizontally != fWrapHorizontally) {
        fSmoothingScale = pSmoothingScale;
        fEdgeTolerance = pEdgeTolerance;
        fBaseBlur = pBaseBlur;
        fWrapHorizontally = pWrapHorizontally;
        fPhase1Needed = true;
        fPhase2Needed = true;
        fFinalNeeded = true;
    }
}

// Both flags are local and nobody else can set the request, so this form runs all needed phases to
// the end.
void cTmRenderer::Render() {
    bool cancelRequest = false, cancelled = false;
    Render(&cancelRequest, &cancelled);
}

void cTmRenderer::Render(bool* cancelRequest, bool* cancelled) {
    render_detail::CheckRenderCall(fInput, fOutput, cancelRequest, cancelled);

    struct Phase {
        bool* flag;
        void (cTmRenderer::*run)(bool*, bool*);
    };
    // The order is the order of dependence: each phase uses planes or statistics of those before
    // it. Raising only a later flag is valid once the earlier phases have completed for the same
    // input.
    const Phase phases[] = {{&fPrepareNeeded, &cTmRenderer::PrepareForRendering},
                            {&fPhase1Needed, &cTmRenderer::ToneMappingPhase1},
                            {&fPhase2Needed, &cTmRenderer::ToneMappingPhase2},
                            {&fFinalNeeded, &cTmRenderer::FinalRendering}};
    for (const Phase& p : phases) {
        if (!*p.flag) continue;
        (this->*p.run)(cancelRequest, cancelled);
        // Returns before the flag is cleared, so the next Render starts again at the interrupted
        // phase and skips the completed ones. An exception leaves the flag set in the same way.
        if (*cancelled) return;
        *p.flag = false;
    }
}

void cTmRenderer::GetRequestedStats(float* pBlack, float* pWhite) const {
    if (pBlack != nullptr) *pBlack = fRequestedBlack;
    if (pWhite != nullptr) *pWhite = fRequestedWhite;
}

void cTmRenderer::AllRenderingNeeded() {
    fPrepareNeeded = fPhase1Needed = fPhase2Needed = fFinalNeeded = true;
}

// Each of these helpers also marks the phases that follow, since their input would be stale
// otherwise.
void cTmRenderer::ToneMapPhase1Needed() {
    fPhase1Needed = fPhase2Needed = fFinalNeeded = true;
}

void cTmRenderer::ToneMapPhase2Needed() {
    fPhase2Needed = fFinalNeeded = true;
}

void cTmRenderer::FinalRenderingNeeded() {
    fFinalNeeded = true;
}

void cTmRenderer::OutputColorSpaceChanged() {
    fFromLinearLUTValid = false;
    fFinalNeeded = true;
}

void cTmRenderer::SetHueCurves(const cHermiteSpline* pHHCurve, const cHermiteSpline* pHSCurve,
                               const cHermiteSpline* pHLCurve) {
    render_detail::TakeHueCurves(fHHCurve, fHSCurve, fHLCurve, pHHCurve, pHSCurve, pHLCurve,
                                 fFinalNeeded);
}

void cTmRenderer::PrepareForRendering(bool* cancelRequest, bool* cancelled) {
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // The old planes go first, so that the old and new sets are never in memory together.
    ReleasePlanes();
    const int w = fInput->GetWidth(), h = fInput->GetHeight();
    const size_t n = size_t(w) * size_t(h);
    try {
        // Seven 16-bit words a pixel; with the three float planes below that makes 14 + 12 = 26
        // bytes.
        fYHMVPlanes = new cBitmapU16T(w, h, 7);
        for (int t = 0; n >= kHugePage && t < fYHMVPlanes->fTileCount; ++t) {
            // The last tile may hold fewer rows than fTileHeight, so the advised length is cut to
            // the rows that remain.
            const int rows = std::min(fYHMVPlanes->fTileHeight, h - t * fYHMVPlanes->fTileHeight);
            AdviseHugePages(fYHMVPlanes->fTiles[t], size_t(rows) * size_t(fYHMVPlanes->fStride));
        }
        fLogLuminance = AllocPlane(n);
        fDetail = AllocPlane(n);
        fBase = AllocPlane(n);
    } catch (...) {
        // After a failed allocation all plane pointers are null again, so neither the destructor
        // nor a retry meets a partial set.
        ReleasePlanes();
        throw;
    }
    cYHMVColorSpace::XYZToYHMV(cancelRequest, cancelled, fInput, fYHMVPlanes, fThreads);
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // Luminance is raised to at least 2^-128 so that its logarithm is
    // defined; NaN counts as that floor and infinity as the largest float,
    // which keeps the statistics and the filter's grid finite.
    const float floorY = 2.938736e-39f;
    fMinY = 1e30f;
    fMaxY = -1e30f;
    const uint8_t* base = reinterpret_cast<const uint8_t*>(fInput->GetImageData());
    const size_t stride = size_t(fInput->GetStride());
    const RowBands bands(h);
    std::vector<float> bandMin(size_t(bands.count), 1e30f), bandMax(size_t(bands.count), -1e30f);
    ForBands(bands, h, fThreads, int64_t(n), [&](int b, int y0, int y1) {
        float lo = 1e30f, hi = -1e30f;
        for (int y = y0; y < y1; ++y) {
            const float* in = reinterpret_cast<const float*>(base + stride * y);
            float* out = fLogLuminance + size_t(y) * w;
            for (int x = 0; x < w; ++x) {
                float Y = in[3 * x + 1];
                // NaN fails every comparison, so the negated form sends it to the floor, where Y <
                // floorY would let it through. Together with the next line this holds the
                // logarithm between about -38.5 and 38.5.
                if (!(Y >= floorY)) Y = floorY;
                if (Y > FLT_MAX) Y = FLT_MAX;
                if (Y < lo) lo = Y;
                if (Y > hi) hi = Y;
                out[x] = log10f(Y);
            }
        }
        // Each band writes only its own slot, so the threads need no lock; the merge happens after
        // ForBands has returned.
        bandMin[size_t(b)] = lo;
        bandMax[size_t(b)] = hi;
    });
    for (int b = 0; b < bands.count; ++b) {
        if (bandMin[size_t(b)] < fMinY) fMinY = bandMin[size_t(b)];
        if (bandMax[size_t(b)] > fMaxY) fMaxY = bandMax[size_t(b)];
    }
    // These logs bound the values in fLogLuminance and are handed to the bilateral filter in phase
    // 1 as its range.
    fLogMaxY = log10f(fMaxY);
    fLogMinY = log10f(fMinY);
}

// Filters the log luminance into fBase, then derives fDetail as what the filter removed. The
// extremes and means gathered here fix the span and the pivots of the tables in phase 2.
void cTmRenderer::ToneMappingPhase1(bool* cancelRequest, bool* cancelled) {
    const int w = fInput->GetWidth(), h = fInput->GetHeight();
    // Spatial table: s = 0 from 100 up, else 1 (add, multiply, divide, add).
    const float T = fSmoothingScale >= 100.0f ? (fSmoothingScale - 100.0f) * 75.0f / 100.0f + 25.0f
                                              : (fSmoothingScale - 10.0f) * 15.0f / 90.0f + 10.0f;
    // Scales with the longest side, so the look does not depend on resolution. A smoothing scale
    // of 100 gives T = 25, and 4000 pixels then give sigmaS = 100; a scale of 55 gives T = 17.5
    // and sigmaS = 70. Both branches meet at 25.
    const float sigmaS = float(std::max(w, h)) / 1000.0f * T;
    // In log10 units: a tolerance of 0 gives 0.2 and 100 gives 0.4, which is a luminance ratio of
    // about 2.5.
    const float sigmaR = fEdgeTolerance * 0.4f / 200.0f + 0.2f;
    const float blur = fBaseBlur / 100.0f;
    cBilateral::Filter_Fast(cancelRequest, cancelled, fLogLuminance, fBase, w, h, sigmaS, sigmaR,
                            fLogMinY, fLogMaxY, blur, fWrapHorizontally, fThreads);
    if (*cancelled) return;
    // The maxima start below the minima, so an image without pixels leaves negative ranges, which
    // phase 2 treats like a uniform image.
    fBaseMax = fDetailMax = -1e30f;
    fBaseMin = fDetailMin = 1e30f;
    fBaseMean = fDetailMeanAbs = 0.0;
    if (h >= 1) {
        if (*cancelRequest) {
            *cancelled = true;
            return;
        }
        if (w >= 1) {
            const size_t n = size_t(w) * size_t(h);
            // The detail plane and the extremes in bands; the extremes of
            // the bands taken in row order are those of one pass.
            const RowBands bands(h);
            struct Extremes {
                float baseMax = -1e30f, baseMin = 1e30f, detailMax = -1e30f, detailMin = 1e30f;
            };
            std::vector<Extremes> ext(size_t(bands.count));
            ForBands(bands, h, fThreads, int64_t(n), [&](int band, int y0, int y1) {
                Extremes e;
                for (size_t i = size_t(y0) * w, end = size_t(y1) * w; i < end; ++i) {
                    const float b = fBase[i];
                    // A difference of logs is a ratio of luminances: log 2.0 over a base of 1.7
                    // leaves 0.3, about a factor of 2. Base plus detail gives back the original.
                    const float d = fLogLuminance[i] - b;
                    fDetail[i] = d;
                    if (b > e.baseMax) e.baseMax = b;
                    if (b < e.baseMin) e.baseMin = b;
                    if (d > e.detailMax) e.detailMax = d;
                    if (d < e.detailMin) e.detailMin = d;
                }
                ext[size_t(band)] = e;
            });
            for (const Extremes& e : ext) {
                if (e.baseMax > fBaseMax) fBaseMax = e.baseMax;
                if (e.baseMin < fBaseMin) fBaseMin = e.baseMin;
                if (e.detailMax > fDetailMax) fDetailMax = e.detailMax;
                if (e.detailMin < fDetailMin) fDetailMin = e.detailMin;
            }
            // The means are double sums whose rounding depends on the
            // order: they stay one pass in pixel order.
            double sumBase = 0.0, sumDetail = 0.0;
            for (size_t i = 0; i < n; ++i) {
                sumBase += fBase[i];
                // Absolute values, since detail lies on both sides of the base and signed values
                // would cancel out.
                sumDetail += std::fabs(fDetail[i]);
            }
            fBaseMean = sumBase / double(n);
            fDetailMeanAbs = sumDetail / double(n);
        }
    }
    if (fVerbose != 0)
        wq_log(
            "ToneMappingPhase1 %d x %d  - min/ave/max  Detail: %1.2f  %1.2f  %1.2f  -  Base: "
            "%1.2f  %1.2f  %1.2f (vs orig: %1.2f) ->  DR: %1.2f (orig: %1.2f)\n",
            w, h, fDetailMin, fDetailMeanAbs, fDetailMax, fBaseMin, fBaseMean, fBaseMax, fLogMaxY,
            fBaseMax - fBaseMin, fLogMaxY - fLogMinY);
}

// Builds one table for the base and one for the detail, writes their product over the luminance in
// fYHMVPlanes, and then fixes the black and white points. It reads only fBase and fDetail, not the
// luminance it overwrites, so it can be repeated with new settings without repeating the
// preparation.
void cTmRenderer::ToneMappingPhase2(bool* cancelRequest, bool* cancelled) {
    const int w = fInput->GetWidth(), h = fInput->GetHeight();
    const float g = fGlobalContrast / 100.0f;
    // The factor applied to the base in log space: contrast 50 gives 0.5 and 0 gives 1, while -50
    // gives 2.5, as expansion grows three times as fast.
    const float cf = g > 0.0f ? 1.0f - g : 1.0f - 3.0f * g;
    const double c = cf;

    float baseOutMax = 0.0f;
    const float Rb = fBaseMax - fBaseMin, Rd = fDetailMax - fDetailMin;
    for (int i = 0; i < kTableSize; ++i) {
        // Entry i stands for a log level evenly spaced between the extremes, and holds the linear
        // result, so the pixel loop needs no pow.
        const float v = Rb * (float(i) / 65535.0f) + fBaseMin;
        double e = c;
        if (fBoost > 0.0f) {
            // The boost pivots on the mean, where r = 1 leaves c unchanged. With c = 0.5, boost 19
            // and a mean of 1, the exponent is -1: level 2 has r = 2, so e = 0.25 and the entry is
            // 10^0.5, about 3.16 instead of 10. The test r > 0 keeps out zero, whose negative
            // power is infinite, and the NaN of 0 / 0.
            const double r = std::fabs(double(v) / fBaseMean);
            if (r > 0.0) e = c * std::pow(r, -(double(fBoost) / 20.0 + 0.05));
        }
        const float entry = float(std::pow(10.0, e * double(v)));
        fBaseLUT[i] = entry;
        // Searched for rather than read from the last entry, because with a boost the table need
        // not rise to its end.
        if (entry > baseOutMax) baseOutMax = entry;
    }
    float detailOutMax = 0.0f;
    for (int i = 0; i < kTableSize; ++i) {
        const float v = Rd * (float(i) / 65535.0f) + fDetailMin;
        double f = 1.0;
        if (fBoost > 0.0f) {
            // Same scheme around the mean absolute detail, with a gentler exponent. Boost 24.5
            // gives -0.5: for a mean of 0.05, detail 0.2 has r = 4 and shrinks to 0.1, while
            // detail 0.0125 has r = 0.25 and grows to 0.025.
            const double r = std::fabs(double(v) / fDetailMeanAbs);
            if (r > 0.0) f = std::pow(r, -(double(fBoost) / 50.0 + 0.01));
        }
        const float entry = float(std::pow(10.0, f * double(v)));
        fDetailLUT[i] = entry;
        if (entry > detailOutMax) detailOutMax = entry;
    }
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // Leaving here also keeps kb and kd below from dividing by zero, and the negated tests catch a
    // NaN range.
    if (!(Rb > 0.0f) || !(Rd > 0.0f)) {
        // No base or detail range (a uniform image): the luminance plane keeps
        // the input luminance and the exposure is 1, so the image renders at
        // its own level.
        fExposure = 1.0f;
        return;
    }

    // Exposure of the compressed image (used when no black/white scaling
    // applies). Computed in double and kept finite: a tiny maximum raised to
    // a power can overflow single precision.
    {
        const double k0 = 0.217637640824031;
        const double k = k0 / std::pow(k0, c);
        const float A = 1.0f / powf(fMaxY, cf);
        const double s = std::min(c, 1.0);
        const double x = s < 0.5 ? 4.0 : 0.5;
        // The cosine equals sin(pi * s), so q blends two estimates. At c = 1, q is practically 0,
        // k is 1 and the exposure comes out as 1. At c = 0.5, q is 1 and only A counts: a maximum
        // of 100 gives 0.1, which the factor below lowers to about 0.078.
        const double q = std::pow(std::cos(s * kPi - kPi / 2.0), x);
        double exposure = double(A) * q + k * (1.0 - q);
        const double m = std::clamp(2.0 * (1.0 - c), 0.0, 1.0);
        exposure *= m * 0.7845840978967508 + (1.0 - m);
        // Must precede the clamp, because std::clamp passes NaN through.
        if (std::isnan(exposure)) exposure = 1.0;
        fExposure = float(std::clamp(exposure, 0.0, double(FLT_MAX)));
    }
    if (fVerbose != 0)
        wq_log(
            "GlobalContrast Log10: %1.2f -> GlobalOutMax: %1.2f (vs orig: %1.2f  exposure: "
            "%1.2f)  - DetailOutMax:  %1.2f (vs DetailAverage: %1.2f)\n",
            c, baseOutMax, std::pow(10.0, fLogMaxY), 1.0 / fExposure, detailOutMax,
            std::pow(10.0, fDetailMeanAbs));

    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // The tone-mapped luminance in bands over the threads; its extremes are
    // then taken in pixel order from the planes (a pixel that raises the
    // running maximum is not compared with the minimum), and its sum only
    // for the diagnostic line.
    const float kb = 65535.0f / Rb, kd = 65535.0f / Rd;
    const int64_t pixels = int64_t(w) * h;
    const RowBands bands(h);
    ForBands(bands, h, fThreads, pixels, [&](int, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            uint16_t* row = fYHMVPlanes->GetScanline(y);
            const float* b = fBase + size_t(y) * w;
            const float* d = fDetail + size_t(y) * w;
            for (int x = 0; x < w; ++x, row += 7) {
                const int bi = TableIndex((b[x] - fBaseMin) * kb);
                const int di = TableIndex((d[x] - fDetailMin) * kd);
                // Multiplying the linear entries is the same as adding base and detail in log
                // space. Each pixel is seven words wide and its luminance is kept as a float at
                // the start.
                cBitmapU16T::WriteFloat(row, fBaseLUT[bi] * fDetailLUT[di]);
            }
        }
    });
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // The seed for the minimum is the largest product the two tables can give, so no pixel lies
    // above it.
    float tMax = 0.0f, tMin = baseOutMax * detailOutMax;
    double sum = 0.0;
    for (int y = 0; y < h; ++y) {
        const uint16_t* row = fYHMVPlanes->GetScanline(y);
        for (int x = 0; x < w; ++x, row += 7) {
            const float t = cBitmapU16T::ReadFloat(row);
            if (t > tMax)
                tMax = t;
            else if (t < tMin)
                tMin = t;
        }
    }
    if (fVerbose != 0)
        for (int y = 0; y < h; ++y) {
            const uint16_t* row = fYHMVPlanes->GetScanline(y);
            for (int x = 0; x < w; ++x, row += 7) sum += cBitmapU16T::ReadFloat(row);
        }

    // The caller's points replace the measurement, and the histogram is skipped. A white of 0 or
    // less falls through to measuring.
    if (fRequestType == 1 && fRequestedWhite > 0.0f) {
        fBlack = fRequestedBlack;
        fWhite = fRequestedWhite;
        if (fVerbose != 0)
            wq_log("requestType 1 - using  Black: %1.2f   White: %1.2f ->  Scaling:  %1.2f\n",
                   fBlack, fWhite, 1.0 / (fWhite - fBlack));
        return;
    }

    std::vector<int32_t> hist;
    try {
        hist.assign(kTableSize, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Spreads the range from tMin to tMax over the 65536 bins. Equal extremes use 1, which avoids
    // a division by zero here and when bins are turned back into luminance.
    const float scale = tMax > tMin ? 65535.0f / (tMax - tMin) : 1.0f;
    if (fVerbose != 0)
        wq_log(
            "Tone Mapped Y Min/Max: [%1.2f  %1.2f] (vs orig [%1.2f  %1.2f]) ave: %1.2f  -> "
            "scaling: %1.2f (vs exposure: %1.2f)\n",
            tMin, tMax, fMinY, fMaxY, sum / (double(w) * h), 1.0 / (tMax - tMin), fExposure);
    // Counts per band, added up: whole numbers, the same in any order.
    const int histBands = pixels < 65536 ? 1 : std::min(fThreads, bands.count);
    if (histBands <= 1) {
        for (int y = 0; y < h; ++y) {
            const uint16_t* row = fYHMVPlanes->GetScanline(y);
            for (int x = 0; x < w; ++x, row += 7) {
                const float t = cBitmapU16T::ReadFloat(row);
                hist[TableIndex((t - tMin) * scale)] += 1;
            }
        }
    } else {
        // One full histogram per band, so that threads never increment the same counter.
        std::vector<std::vector<int32_t>> part(static_cast<size_t>(histBands));
        try {
            for (auto& p : part) p.assign(kTableSize, 0);
        } catch (const std::bad_alloc&) {
            return;
        }
        tv::parallel_rows(histBands, 0, histBands, [&](int64_t k0, int64_t k1) {
            for (int64_t k = k0; k < k1; ++k) {
                int32_t* hk = part[size_t(k)].data();
                // Neighbouring bands share the same computed boundary, so every row is counted
                // once: 10 rows in 4 bands start at 0, 2, 5 and 7. The 64-bit product cannot
                // overflow for large heights.
                const int y0 = int(int64_t(h) * k / histBands);
                const int y1 = int(int64_t(h) * (k + 1) / histBands);
                for (int y = y0; y < y1; ++y) {
                    const uint16_t* row = fYHMVPlanes->GetScanline(y);
                    for (int x = 0; x < w; ++x, row += 7) {
                        const float t = cBitmapU16T::ReadFloat(row);
                        hk[TableIndex((t - tMin) * scale)] += 1;
                    }
                }
            }
        });
        for (const auto& p : part)
            for (int i = 0; i < kTableSize; ++i) hist[size_t(i)] += p[size_t(i)];
    }
    fWhite = 1.0f;
    fBlack = 0.0f;
    const double N = double(w) * double(h);
    const double blackCount = double(fBlackClip) / 100.0 * N;
    // The number of pixels that must stay at or below the white point: for 1,000,000 pixels and a
    // clip of 1 percent it is 990,000, while blackCount for 1 percent is 10,000.
    const double whiteCount = (1.0 - double(fWhiteClip) / 100.0) * N;
    int a = 0;
    if (blackCount > 0.0) {
        a = 65535;
        double run = 0.0;
        for (int b = 0; b <= 65533; ++b) {
            // The black point is the bin after the one where the running count reaches blackCount.
            // If bins 0-119 hold 9,950 pixels and bin 120 holds 60, the count reaches 10,010 and a
            // = 121. With no black clip, a stays 0 and the black point is tMin.
            run += hist[b];
            if (run >= blackCount) {
                a = b + 1;
                break;
            }
        }
    }
    fBlack = tMin + float(a) / scale;
    int C = 65535;
    if (N > whiteCount) {
        C = 0;
        double remainder = N;
        for (int b = 65535; b >= 2; --b) {
            // Counts down from the brightest bin; after the subtraction, remainder is the number
            // of pixels below bin b. If it first drops to whiteCount at bin 60000, C is 59999.
            // With no white clip the loop is skipped and C stays at the top bin.
            remainder -= hist[b];
            if (remainder <= whiteCount) {
                C = b - 1;
                break;
            }
        }
    }
    fWhite = tMin + float(C) / scale;
    // Lets GetRequestedStats report the measured points, which a caller can pass back with request
    // type 1 to render with the same scaling.
    fRequestedBlack = fBlack;
    fRequestedWhite = fWhite;
}

// Gathers what the final conversion needs, rebuilding only tables whose source changed. The
// returned pointers refer to tables owned by this object and its curves, so they must not be kept
// once a curve or the output colour space changes.
void cTmRenderer::PreprocessCurvesAndTransforms(cMatrix33& M, const uint16_t*& fromLinear,
                                                const float*& contrast, const float*& saturation,
                                                const float*& lightness, const uint16_t*& hueShift,
                                                float& scale) {
    const cColorSpace* cs = fOutput->GetColorSpace();
    // Joins the way from ProPhoto RGB to the connection space and on to the output space, so that
    // each pixel needs one matrix only.
    M = cs->GetFromPCSTransform() * fToPCS;
    if (!fFromLinearLUTValid) {
        render_detail::FillFromLinearLUT(cs, fFromLinearLUT);
        fFromLinearLUTValid = true;
    }
    // Strength 0 gives 0.5, the middle of the five key frames and thus the identity. Strength 20
    // with contrast 50 gives 0.6 + 0.175 = 0.775 when following; a negative global contrast adds
    // nothing.
    float p = (100.0f + fCurveStrength) / 200.0f;
    if (fCurveFollowsContrast && fGlobalContrast >= 0.0f)
        p = std::min(p + fGlobalContrast * 0.35f / 100.0f, 1.0f);
    if (fVerbose != 0)
        wq_log(
            "PreprocessCurvesAndTransforms - Contrast global: %1.2f tm: %1.2f -> %1.2f  "
            "(prev: %1.2f)\n",
            fGlobalContrast, fCurveStrength, p, fCurvePosition);
    // fCurvePosition starts at -1000, which no ordinary setting produces, so the first call fills
    // fContrastLUT.
    const bool moved = Differs(p, fCurvePosition);
    if (moved) {
        fContrastCurve->InterpolateControlPoints(p);
        fCurvePosition = p;
    }
    const uint16_t* c16 = fContrastCurve->GetLUT16i();
    if (moved)
        for (int i = 0; i < kTableSize; ++i) fContrastLUT[i] = float(double(c16[i]) / 65535.0);
    fromLinear = fFromLinearLUT.data();
    contrast = fContrastLUT.data();
    saturation = fHSCurve->GetLUT16f();
    lightness = fHLCurve->GetLUT16f();
    hueShift = fHHCurve->GetLUT16i();
    // Each stop doubles the scale: an automatic exposure of 0.25 with 1 stop gives 0.5. fExposure
    // comes from phase 2, so that phase must have run for the current image.
    scale = float(std::exp2(double(fExposureStops))) * (fAutoExposure ? fExposure : 1.0f);
}

void cTmRenderer::FinalRendering(bool* cancelRequest, bool* cancelled) {
    cMatrix33 M;
    const uint16_t* fromLinear;
    const float *contrast, *saturation, *lightness;
    const uint16_t* hueShift;
    float scale;
    PreprocessCurvesAndTransforms(M, fromLinear, contrast, saturation, lightness, hueShift, scale);
    // The colour table has to take in the current saturation and hue curves before YHMVToRGB uses
    // it.
    fYHMVSpace->UpdateHMVToRGBLUT(saturation, hueShift);
    if (*cancelRequest) {
        *cancelled = true;
        return;
    }
    // No cancel flag is passed on, so the check above is the last chance to stop; a cancelled call
    // returns before this conversion into fOutput begins.
    fYHMVSpace->YHMVToRGB(fYHMVPlanes, fOutput, fromLinear, scale, fBlack, fWhite, M, contrast,
                          lightness, fThreads);
}

}  // namespace ZiDezavo
