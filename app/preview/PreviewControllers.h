// The makers of the preview and preset panels (subsystem 9), installed by
// app/main.
#pragma once

struct ShellControllers;

// Points the makers of the panels built so far at them.
void installPreviewControllers(ShellControllers& controllers);
