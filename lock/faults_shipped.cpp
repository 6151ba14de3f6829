// The shipped builds only break on a machine's real faults.
#include "lock/floor.h"

namespace tolvane::floor {

bool failing() noexcept {
    return false;
}

}  // namespace tolvane::floor
