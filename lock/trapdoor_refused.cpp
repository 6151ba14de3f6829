// The shipped builds never read a trapdoor: their floor is always worked,
// and they hold no reader of one.
#include "lock/floor.h"

namespace tolvane::floor {

int trapdoor_key(const lock::puzzle&, lock::key_bytes&) noexcept {
    return 0;
}

bool trapdoor_given() noexcept {
    return false;
}

}  // namespace tolvane::floor
