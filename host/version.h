// The compile-time against runtime interpreter version test.
#pragma once

namespace tolvane {

// Returns true when `runtime` matches the compile-time "major.minor".
bool version_matches(const char* compiled, const char* runtime) noexcept;
// The runtime short version: at most four characters of digits and one dot.
void short_version(const char* runtime, char out[5]) noexcept;
// The version test against a runtime version text: warns when it is not
// this build's minor version. 0, or -1 when a filter made the warning an
// exception, which is then pending.
int test_version(const char* runtime) noexcept;
// Where the execution step takes the runtime version text from:
// Py_GetVersion, unless a test stands in another runtime.
extern const char* (*runtime_version)();

}  // namespace tolvane
