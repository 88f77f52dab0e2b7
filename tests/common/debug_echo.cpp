// Linked into every test program: the engine's and the application's
// diagnostic lines are echoed on standard error in tests (several tests read
// them there), as TONVANTARA_DEBUG=1 does for a user. A value set outside
// stays as it is.
#include <cstdlib>

namespace {
const bool kEcho = [] {
    setenv("TONVANTARA_DEBUG", "1", 0);
    return true;
}();
}  // namespace
