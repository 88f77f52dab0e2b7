// The brush stamp of the brush and lasso panel: the settings of the panel's
// sliders turned into the strengths the preview paints with, and the
// sliders' ranges.
#pragma once

#include <QByteArray>
#include <QVariantMap>

namespace brushstamp {

// Each slider's range and its value on a double-click.
struct SliderRange {
    const char* key;  // its name in "BrushToolSettings"
    int minimum, maximum, doubleClickValue;
};
inline constexpr SliderRange kBrushSize{"BrushSize", 0, 100, 50};
inline constexpr SliderRange kBrushSoftness{"BrushSoftness", 0, 100, 0};
inline constexpr SliderRange kBrushOpacity{"BrushOpacity", 1, 100, 100};
inline constexpr SliderRange kBrushSensitivity{"BrushSensitivity", 0, 100, 50};
inline constexpr SliderRange kLassoSoftness{"LassoSoftness", 0, 100, 0};

struct Settings {
    int previewSize = 0;  // pixels of the preview's base image
    float size = 50, softness = 0, sensitivity = 50, opacity = 100;
    bool detectEdges = false;
    int shape = 0;  // 0 round, 1 square
};

int radius(int previewSize, float size);
float softnessFactor(float softness);
// The fall-off exponent for a softness factor b.
float exponent(float b, bool detectEdges);
// (2r + 1)^2 strengths, rows then columns from -r to r; empty when the
// preview size is 0 or memory runs out.
QByteArray stamp(const Settings& s, int* radiusOut = nullptr);
// The "BrushToolMaskInfo" dictionary, or empty.
QVariantMap maskInfo(const Settings& s);

}  // namespace brushstamp
