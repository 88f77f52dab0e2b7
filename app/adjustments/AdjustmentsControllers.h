// The adjustments window's maker (subsystem 10), installed by app/main.
#pragma once

struct ShellControllers;

// Points the maker of the adjustments window at it, for the nib types built
// so far.
void installAdjustmentsControllers(ShellControllers& controllers);
