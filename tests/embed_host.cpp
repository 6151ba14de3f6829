// An embedding host that starts and ends the interpreter twice in one
// process, importing the module each time: the second interpreter must get
// a module of its own, not the one that died with the first.
#include "host/module.h"

#include <cstdio>

namespace {

// Imports the module (its whole run, output kept aside) and shows what the
// new interpreter got.
const char* const script = R"(
import contextlib, io
run = io.StringIO()
with contextlib.redirect_stdout(run):
    import tolvane
print(run.getvalue().splitlines()[0], run.getvalue().count("\r"), tolvane.i,
      type(tolvane.encrypt).__name__, tolvane.encrypt("QUJD", "a2V5", 7), flush=True)
)";

}  // namespace

int main() {
    if (PyImport_AppendInittab("tolvane", PyInit_tolvane) < 0) return 3;
    for (int round = 0; round < 2; ++round) {
        Py_Initialize();
        int status = PyRun_SimpleString(script);
        if (Py_FinalizeEx() < 0) return 2;
        if (status != 0) return 1;
    }
    return 0;
}
