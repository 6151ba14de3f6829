// The rehearsal build takes the author's trapdoor file that TOLVANE_TRAPDOOR
// names, so that a floored seal rehearses in seconds; without it, the
// rehearsal works its floor as the program does.
#include "story/floor.h"

#include <cstdlib>

namespace tolvane::floor {

const char* trapdoor() noexcept {
    const char* path = std::getenv("TOLVANE_TRAPDOOR");
    return path && *path ? path : nullptr;
}

}  // namespace tolvane::floor
