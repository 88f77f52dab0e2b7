// The adjustments window's maker (subsystem 10), installed by app/main.
#pragma once

struct ShellControllers;

// Points the maker of the adjustments window at it (nib types 0, 1 and 2).
void installAdjustmentsControllers(ShellControllers& controllers);
