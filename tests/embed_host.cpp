// An embedding host that starts and ends the interpreter twice in one
// process, importing the module each time: the second interpreter must get
// a module of its own, not the one that died with the first.
#include "host/module.h"

#include <cstdio>

namespace {

// Imports the module (its whole run, output kept aside) and shows what the
// new interpreter got. encrypt must take its native draws in every
// interpreter: no call of the stock randint, which a pin of a generator
// from an interpreter that has ended would fall back to.
const char* const script = R"(
import contextlib, io, random, sys
run = io.StringIO()
with contextlib.redirect_stdout(run):
    import tolvane
randint, calls = random.Random.randint.__code__, []
sys.setprofile(lambda frame, event, arg:
               calls.append(1) if event == "call" and frame.f_code is randint else None)
sealed = tolvane.encrypt("QUJD", "a2V5", 7)
sys.setprofile(None)
assert not calls, f"{len(calls)} draws through randint"
print(run.getvalue().splitlines()[0], run.getvalue().count("\r"), tolvane.i,
      type(tolvane.encrypt).__name__, sealed, flush=True)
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
