// The workflow windows' makers (subsystem 8), installed by app/main.
#pragma once

struct ShellControllers;

// Points the makers of the workflow windows built so far at them.
void installWorkflowControllers(ShellControllers& controllers);
