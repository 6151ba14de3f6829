// The rehearsal build's clocks: time.monotonic for the boot clock and
// time.time for the wall clock, read through the `time` module, so that the
// tests' virtual clock can stand in for the days of waiting. Nothing here
// can be tampered with in any way Python could not: no vDSO to cross-check,
// no time namespace to hold. Linked only into build/rehearsal/, never into
// what ships.
#include "cheat/clock.h"

#include "cheat/state.h"

namespace tolvane {
namespace {

const cheat_state& S = cheat_slice();

// time.<name>() of the time module itself, not the module global `time`; its
// attribute is read at each use, so the clock follows whatever is bound
// there. Asked of the running interpreter each time: an embedding host may
// end one interpreter and start another.
int read_time(handle time_module, handle name, double* seconds) noexcept {
    ref clock = ref::steal(PyObject_GetAttr(time_module.ptr(), name.ptr()));
    return clock ? read_seconds(clock, seconds) : -1;
}

}  // namespace

int start_clocks() noexcept { return 0; }

int read_clocks(clock_pair* now) noexcept {
    handle name = S.name.time;
    ref time_module = ref::steal(PyImport_GetModule(name.ptr()));
    if (!time_module && !PyErr_Occurred()) time_module = ref::steal(PyImport_Import(name.ptr()));
    if (!time_module) return -1;
    if (read_time(time_module, S.name.monotonic, &now->boot) < 0) return -1;
    return read_time(time_module, S.name.time, &now->wall);
}

}  // namespace tolvane
