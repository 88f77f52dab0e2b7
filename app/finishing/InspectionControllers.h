// The makers of the inspection windows (histograms, image properties,
// embedded settings, HDR viewer, mirror-ball unwrap), installed by
// app/main.
#pragma once

struct ShellControllers;

void installInspectionControllers(ShellControllers& controllers);
