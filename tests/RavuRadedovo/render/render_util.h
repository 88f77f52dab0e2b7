// Helpers of the renderer tests: XYZ bitmaps from linear sRGB, the settings
// the Ravu Radedovo driver passes at the method's defaults, and the message
// of a refused call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "zd_bitmaps.h"
#include "zd_colorspace.h"
#include "zd_exceptions.h"
#include "zd_renderer.h"

namespace zdtest {

// The message of the E that f throws; "<other exception>" or
// "<no exception>" otherwise.
template <typename E, typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.GetMessage();
    } catch (...) {
        return "<other exception>";
    }
    return "<no exception>";
}

// The 17 settings of SetToneMappingParams.
struct Params {
    float globalContrast = 60.0f;  // Strength 50 x 0.26 + 47
    float boost = 0.0f;
    bool curveFollowsContrast = true;
    float curveStrength = 20.0f;
    bool autoExposure = true;
    float exposureStops = 0.0f;
    float smoothingScale = 100.0f;  // Microcontrast 0
    float edgeTolerance = 60.0f;    // Lighting 0
    float baseBlur = 0.0f;
    bool wrap = false;
    bool reserved1 = false, reserved2 = false;
    float whiteClip = 0.6035908f / 20.0f;
    float blackClip = 0.0f;
    int requestType = 0;
    float black = 0.0f, white = 0.0f;

    void ApplyTo(ZiDezavo::cTmRenderer& r) const {
        r.SetToneMappingParams(globalContrast, boost, curveFollowsContrast, curveStrength,
                               autoExposure, exposureStops, smoothingScale, edgeTolerance, baseBlur,
                               wrap, reserved1, reserved2, whiteClip, blackClip, requestType, black,
                               white);
    }
};

// Settings whose contrast curve is the identity (key frame 2) and whose base
// is not compressed, so that the output follows the luminance directly.
inline Params NeutralParams() {
    Params p;
    p.globalContrast = 0.0f;
    p.curveStrength = 0.0f;
    p.curveFollowsContrast = false;
    return p;
}

// An XYZ (PCS) bitmap from linear sRGB given per pixel.
inline std::unique_ptr<ZiDezavo::cBitmapXYZ32> MakeXYZ(
    int w, int h, const std::function<void(int, int, float*)>& linearSRGB) {
    auto bmp = std::make_unique<ZiDezavo::cBitmapXYZ32>(w, h);
    for (int y = 0; y < h; ++y) {
        float* row = bmp->GetScanline(y);
        for (int x = 0; x < w; ++x) linearSRGB(x, y, row + 3 * x);
    }
    ZiDezavo::cColorSpace_sRGB srgb;
    bmp->Transform(srgb.GetToPCSTransform());
    return bmp;
}

}  // namespace zdtest
