// The rehearsal build takes the author's trapdoor file that TOLVANE_TRAPDOOR
// names, so that a floored seal rehearses in seconds; without it, the
// rehearsal works its floor as the program does.
#include "host/core.h"
#include "lock/floor.h"
#include "lock/trapdoor_file.h"

#include <cstdlib>
#include <new>

namespace tolvane::floor {

namespace {

const char* named() noexcept {
    const char* path = std::getenv("TOLVANE_TRAPDOOR");
    return path && *path ? path : nullptr;
}

}  // namespace

bool trapdoor_given() noexcept {
    return named() != nullptr;
}

int trapdoor_key(const lock::puzzle& p, lock::key_bytes& key) noexcept {
    const char* path = named();
    if (!path) return 0;
    try {
        if (trapdoor::key(path, p.modulus, key) == trapdoor::found::key) return 1;
        PyErr_Format(PyExc_OSError, "%s%s", trapdoor::unreadable, path);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return -1;
}

}  // namespace tolvane::floor
