// The command line as the interpreter takes it, on systems whose runtime
// hands it over as bytes.
#pragma once

#include "host/ref.h"

#include <string>
#include <vector>

namespace tolvane {

// The command line decoded to wide characters with the interpreter's locale
// decoding. The words stay valid for as long as this object lives.
class wide_argv {
public:
    wide_argv(int argc, char** argv);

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

}  // namespace tolvane
