// The rehearsal build takes the author's trapdoor file that TOLVANE_TRAPDOOR
// names, so that a floored seal rehearses in seconds; without it, the
// rehearsal works its floor as the program does.
#include "host/core.h"
#include "story/floor.h"
#include "story/sealed.h"

#include <cstdio>
#include <cstdlib>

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

int trapdoor_key(lock::key_bytes& key) noexcept {
    const char* path = named();
    if (!path) return 0;
    std::FILE* f = std::fopen(path, "r");
    char text[1100] = {};
    bool read = f && std::fgets(text, sizeof text, f);
    if (f) std::fclose(f);
    lock::number modulus, y;
    for (char& c : text) c = c == '\n' ? '\0' : c;
    if (!read || !lock::read_hex(text, y) || !lock::read_hex(sealed::modulus, modulus)) {
        PyErr_Format(PyExc_OSError, "cannot read the trapdoor from %s", path);
        return -1;
    }
    key = lock::derive(y.get(), modulus.get());
    return 1;
}

}  // namespace tolvane::floor
