// What the program needs of the operating system beyond the interpreter:
// the command line as wide-character words, and the few system-library
// calls that cheat detection makes.
#pragma once

#include "host/ref.h"

#include <string>
#include <vector>

namespace tolvane {

// The command line decoded to wide characters with the interpreter's locale
// decoding. The words stay valid for as long as this object lives.
class WideArgv {
public:
    WideArgv(int argc, char** argv);

    bool ok() const noexcept { return ok_; }
    int argc() const noexcept { return static_cast<int>(pointers_.size()) - 1; }
    wchar_t** argv() noexcept { return argc() > 0 ? pointers_.data() : nullptr; }

private:
    // Our own copies: the interpreter may change its allocator when it
    // starts, so what it decoded is freed at once, under the same one.
    std::vector<std::wstring> words_;
    std::vector<wchar_t*> pointers_;  // into words_, closed by a null pointer
    bool ok_ = true;
};

// The system libraries "kernel32" and "user32" as cheat detection calls them:
// ctypes.windll.<name> on Windows, a built-in stand-in elsewhere.
ref load_library(handle name) noexcept;

}  // namespace tolvane
