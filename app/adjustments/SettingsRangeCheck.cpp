#include "SettingsRangeCheck.h"

#include <cmath>

#include "AdjustmentsTables.h"

namespace adj {

QString settingOutOfRange(const QByteArray& block, int method) {
    if (block.size() < kSlots * 4 || !isTableMethod(method)) return QString();
    const auto* v = reinterpret_cast<const float*>(block.constData());
    for (const ControlRow& row : controlRows(method)) {
        const float value = v[row.slot];
        const QString name = QString::fromLatin1(row.settingName);
        if (!std::isfinite(value)) return name;
        const SliderRange* r = sliderRange(method, row.slot);
        if (!r) continue;
        // A stored value comes back to its position with float rounding: a
        // hundredth of a step either side still counts as the bound.
        const double slack = 0.01 / std::max(r->ticks, 1);
        const double pos = sliderFromSetting(method, row.slot, value);
        if (!std::isfinite(pos) || pos < r->min - slack || pos > r->max + slack) return name;
    }
    // A slot no control shows is never rendered from the file, but a value
    // that is not a number has no place in a settings block at all.
    for (int i = 0; i < kSlots; ++i)
        if (!std::isfinite(v[i])) return QStringLiteral("slot %1").arg(i);
    return QString();
}

QString presetRefusal(const QString& preset, const QString& setting) {
    return QStringLiteral(
               "The preset %1 cannot be used: its setting %2 holds a value outside "
               "its range.")
        .arg(preset, setting);
}

}  // namespace adj
