// The program's entry: runs the module as the interpreter's main module.
#include "host/module.h"
#include "host/platform.h"

#include <clocale>
#include <cstdio>

namespace {

using tolvane::ref;

int run(int argc, wchar_t** argv) {
    if (argc != 0 && argv != nullptr) {
        Py_SetProgramName(argv[0]);
        Py_Initialize();
        // No search-path update: the working directory and the program's own
        // directory must never shadow the standard library.
        PySys_SetArgvEx(argc, argv, 0);
    } else {
        Py_Initialize();
    }
    tolvane::module_is_main = 1;
    auto* def = reinterpret_cast<PyModuleDef*>(PyInit_tolvane());

    ref module;
    if (ref name = ref::steal(PyUnicode_FromString("__main__"))) {
        module = ref::steal(PyModule_NewObject(name.ptr()));
    }
    if (module) PyModule_ExecDef(module.ptr(), def);

    int status = 0;
    if (PyErr_Occurred()) {
        PyErr_Print();  // a SystemExit ends the process here, with its own code
        status = 1;
    }
    module.reset();
    // Shut down on the error path too, so buffered output reaches its file.
    if (Py_FinalizeEx() < 0 && status == 0) status = 2;
    return status;
}

}  // namespace

#ifdef _WIN32

// The runtime hands over the command line already split into wide words.
int wmain(int argc, wchar_t** argv) {
    return run(argc, argv);
}

#else

int main(int argc, char** argv) {
    // The words arrive as bytes in the user's locale encoding.
    std::setlocale(LC_CTYPE, "");
    tolvane::WideArgv words(argc, argv);
    if (!words.ok()) {
        std::fputs("tolvane: cannot decode the command line\n", stderr);
        return 1;
    }
    return run(words.argc(), words.argv());
}

#endif
