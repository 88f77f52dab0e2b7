// The batch windows' makers (subsystem 12), installed by app/main.
#pragma once

struct ShellControllers;

// Points the makers of the two batch windows at them.
void installBatchControllers(ShellControllers& controllers);
