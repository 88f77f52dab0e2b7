#include "BatchUtils.h"

#include "BatchCore.h"

namespace batchtool {

// The curve is the one the batch engine and the finishing window use.
float BatchUtils::hermiteInterpolate(float x, const std::vector<float>& points,
                                     const std::vector<float>& slopes) {
    return tvbatch::hermiteInterpolate(x, points, slopes);
}

std::vector<uint16_t> BatchUtils::getContrastCurveLUT(const float v[4]) {
    return tvbatch::getContrastCurveLUT(v[0], v[1], v[2], v[3]);
}

QString BatchUtils::customSettingRootNameForMethod(int method) {
    return tvbatch::customSettingsRootName(method);
}

}  // namespace batchtool
