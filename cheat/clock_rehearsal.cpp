// The rehearsal build's independent clock: time.monotonic, read through the
// `time` module, so that the tests' virtual clock can stand in for the days
// of waiting. Linked only into build/rehearsal/, never into what ships.
#include "cheat/clock.h"

#include "cheat/state.h"

namespace tolvane {
namespace {

const cheat_state& S = cheat_slice();

}  // namespace

int independent_clock(double* seconds) noexcept {
    // The time module itself, not the module global `time`; its attribute
    // is read at each use, so the clock follows whatever time.monotonic is.
    // Asked of the running interpreter each time: an embedding host may end
    // one interpreter and start another.
    handle name = S.name.time;
    ref time_module = ref::steal(PyImport_GetModule(name.ptr()));
    if (!time_module && !PyErr_Occurred()) time_module = ref::steal(PyImport_Import(name.ptr()));
    if (!time_module) return -1;
    ref monotonic = ref::steal(PyObject_GetAttr(time_module.ptr(), S.name.monotonic.ptr()));
    return monotonic ? read_seconds(monotonic, seconds) : -1;
}

}  // namespace tolvane
