// Shared helpers of the tone-mapping operators.
#include "wq_tm_common.h"

#include "wq_colormodel.h"

namespace tv::tm {

void temperature_factors(int32_t kelvin, float& fx, float& fz) {
    float xyz[3] = {0.950456f, 1.0f, 1.088754f};
    kelvin2XYZ(kelvin, xyz);
    fx = xyz[0] / 0.950456f;
    fz = xyz[2] / 1.088754f;
    if (!std::isfinite(fx) || !std::isfinite(fz)) fx = fz = 1.0f;
}

}  // namespace tv::tm
