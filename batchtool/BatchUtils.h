// Small helpers of batchrunner: the contrast curve of the finishing step and
// the display names of the processing methods.
//
// The contrast curve is a table of 65537 unsigned 16-bit values, entry i for
// the input level i / 65535, made from four numbers (darkening of shadows and
// darks as positive fractions a and b, brightening of lights and highlights
// c and d) through a monotone cubic Hermite curve with five control points.
// No state; safe on any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

namespace batchtool {

class BatchUtils {
  public:
    // The table for a, b, c, d (in this order). Always 65537 values.
    static std::vector<uint16_t> getContrastCurveLUT(const float values[4]);
    // The cubic Hermite curve through `points` (x0, y0, x1, y1, ...) with the
    // slopes `slopes` (one per point), evaluated at x. 0 (and a log line)
    // when the counts do not match or there are fewer than two points.
    static float hermiteInterpolate(float x, const std::vector<float>& points,
                                    const std::vector<float>& slopes);
    // "Zizudir Evoziviz", "Zode Zidezivava", "Devareze Rivudorid", "Ravu
    // Radedovo" for 1 to 4, "Fusion/Natural", "Fusion/Intensive",
    // "Fusion/Interior" for 10, 11, 15; empty for any other number.
    static QString customSettingRootNameForMethod(int method);
};

}  // namespace batchtool
