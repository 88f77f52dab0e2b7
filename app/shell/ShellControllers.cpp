/*
 * Keeps the one set of makers, built on first use.
 */
#include "ShellControllers.h"

ShellControllers& ShellControllers::shared() {
    static ShellControllers makers;
    return makers;
}
