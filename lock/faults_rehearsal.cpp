// The rehearsal build plays a machine whose arithmetic keeps failing when
// TOLVANE_FAILING_MACHINE is set, so that the tests see the reveal's error
// without a faulty machine.
#include "lock/floor.h"

#include <cstdlib>

namespace tolvane::floor {

bool failing() noexcept {
    const char* set = std::getenv("TOLVANE_FAILING_MACHINE");
    return set && *set;
}

}  // namespace tolvane::floor
