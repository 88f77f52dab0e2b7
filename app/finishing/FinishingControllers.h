// The makers of the finishing and inspection windows (subsystem 11),
// installed by app/main.
#pragma once

struct ShellControllers;

// Points the makers of the windows built so far at them.
void installFinishingControllers(ShellControllers& controllers);
