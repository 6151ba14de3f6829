// Decoding the command line.
#include "host/argv.h"

namespace tolvane {

wide_argv::wide_argv(int argc, char** argv) {
    // Stops at the first word that cannot be decoded: ok_ turns false, and words_ keeps only the
    // words before it.
    for (int k = 0; k < argc && argv != nullptr && ok_; ++k) {
        wchar_t* word = Py_DecodeLocale(argv[k], nullptr);
        ok_ = word != nullptr;
        if (ok_) words_.emplace_back(word);
        PyMem_RawFree(word);
    }
    // Pointers are taken only after words_ stops growing, since a reallocation could move the
    // strings' buffers.
    for (std::wstring& word : words_) pointers_.push_back(word.data());
    pointers_.push_back(nullptr);
}

}  // namespace tolvane
