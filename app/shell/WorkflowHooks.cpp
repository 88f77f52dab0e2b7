/*
 * Keeps one process-wide set of hooks in a function-local static, built at first use and replaced
 * whole.
 */
#include "WorkflowHooks.h"

namespace WorkflowHooks {

namespace {
ApplicationHooks& stored() {
    static ApplicationHooks hooks;
    return hooks;
}
}  // namespace

void setApplicationHooks(ApplicationHooks hooks) {
    stored() = std::move(hooks);
}

const ApplicationHooks& applicationHooks() {
    return stored();
}

}  // namespace WorkflowHooks
