// The compile-time against runtime interpreter version test.
#include "host/version.h"

#include "host/ref.h"

namespace tolvane {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

// Compares at most four characters, the length of a "3.10" text: compiled "3.10" against runtime
// "3.10.4 ..." matches all four and returns true, while compiled "3.1" against "3.10" reaches the
// compiled text's end at position 3, facing the digit '0', and returns false.
bool version_matches(const char* compiled, const char* runtime) noexcept {
    for (int pos = 0; pos < 4; ++pos) {
        // Where the compiled text ends, a further runtime digit means a
        // different minor version ("3.1" against "3.10").
        if (compiled[pos] == '\0') return !is_digit(runtime[pos]);
        if (compiled[pos] != runtime[pos]) return false;
    }
    return true;
}

// Copies leading digits and the first dot, at most four characters, then terminates `out`, which
// needs room for five: "3.9.18" stops at its second dot as "3.9", and "3.10.2" stops at the length
// limit as "3.10".
void short_version(const char* runtime, char out[5]) noexcept {
    int len = 0;
    bool seen_dot = false;
    for (; len < 4; ++len) {
        char c = runtime[len];
        if (c == '.' && !seen_dot) {
            seen_dot = true;
        } else if (!is_digit(c)) {
            break;
        }
        out[len] = c;
    }
    out[len] = '\0';
}

const char* (*runtime_version)() = Py_GetVersion;

int test_version(const char* runtime) noexcept {
    char compiled[5];
    PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    if (version_matches(compiled, runtime)) return 0;
    char running[5];
    short_version(runtime, running);
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  compiled, "tolvane", running);
    return PyErr_WarnEx(nullptr, message, 1);
}

}  // namespace tolvane
