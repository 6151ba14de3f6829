// The shipped builds only break on a machine's real faults.
#include "story/floor.h"

namespace tolvane::floor {

bool failing() noexcept {
    return false;
}

}  // namespace tolvane::floor
