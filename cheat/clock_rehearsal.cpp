// The rehearsal build's clock: time.monotonic, read through the `time`
// module, so that the tests' virtual clock can stand in for the days of
// waiting. No witness runs for it: what Python can rebind is the clock.
// Linked only into build/rehearsal/, never into what ships.
#include "cheat/clock.h"

#include "cheat/state.h"

#include <cmath>

namespace tolvane {

const bool clock_takes_witness = false;

namespace {

const cheat_state& S = cheat_slice();

}  // namespace

// time.monotonic() of the time module itself, not the module global `time`;
// its attribute is read at each use, so the clock follows whatever is bound
// there. Asked of the running interpreter each time: an embedding host may
// end one interpreter and start another.
int read_clock(clock_reading* now) noexcept {
    *now = {};
    handle name = S.name.time;
    ref time_module = ref::steal(PyImport_GetModule(name.ptr()));
    if (!time_module && !PyErr_Occurred()) time_module = ref::steal(PyImport_Import(name.ptr()));
    if (!time_module) return -1;
    ref clock = ref::steal(PyObject_GetAttr(time_module.ptr(), S.name.monotonic.ptr()));
    if (!clock || read_seconds(clock, &now->boot) < 0) return -1;
    // NaN or an infinity passes every comparison the guard makes: no time.
    now->own_valid = std::isfinite(now->boot);
    return 0;
}

}  // namespace tolvane
