/*
 * Fills two hooks of ShellControllers: one builds a SettingsAdjustments for a nib type, the other
 * hands settings and method to the range check.
 */
#include "AdjustmentsControllers.h"

#include "SettingsAdjustments.h"
#include "SettingsRangeCheck.h"
#include "ShellControllers.h"

void installAdjustmentsControllers(ShellControllers& controllers) {
    controllers.settingsAdjustments = [](int nibType) -> std::unique_ptr<ISettingsAdjustments> {
        return std::make_unique<SettingsAdjustments>(nibType);
    };
    controllers.settingOutOfRange = [](const QByteArray& settings, int method) {
        return adj::settingOutOfRange(settings, method);
    };
}
