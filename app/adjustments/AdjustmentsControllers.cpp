#include "AdjustmentsControllers.h"

#include "SettingsAdjustments.h"
#include "ShellControllers.h"

void installAdjustmentsControllers(ShellControllers& controllers) {
    // Only the batch settings panel (nib type 2) for now. The window with
    // preview (nib type 1) is not made until it is built, so a document's
    // tone mapping finds no window and behaves as it did before this room
    // existed.
    controllers.settingsAdjustments = [](int nibType) -> std::unique_ptr<ISettingsAdjustments> {
        if (nibType != 2) return nullptr;
        return std::make_unique<SettingsAdjustments>(nibType);
    };
}
