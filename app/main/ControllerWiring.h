// Where the application wires its window subsystems together: the makers of
// every room (workflow, preview, adjustments, finishing, batch), then the
// stand-ins of the windows not built yet, which keep their slots.
#pragma once

class AppDelegate;

void installApplicationControllers(AppDelegate* delegate);
