// The shipped builds never read a trapdoor: their floor is always worked.
#include "story/floor.h"

namespace tolvane::floor {

const char* trapdoor() noexcept {
    return nullptr;
}

}  // namespace tolvane::floor
