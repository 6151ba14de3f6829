// Whether a debugger or another tracer is attached, asked of the system by
// our own code: the answer cannot be rebound from Python.
#include "cheat/cheat.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace tolvane {

#ifdef _WIN32

int tracer_attached() noexcept { return IsDebuggerPresent() ? 1 : 0; }

#else

int tracer_attached() noexcept {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/status");
        return -1;
    }
    char buf[8192];
    ssize_t got = pread(fd, buf, sizeof buf - 1, 0);
    if (got < 0) PyErr_SetFromErrnoWithFilename(PyExc_OSError, "/proc/self/status");
    close(fd);
    if (got < 0) return -1;
    buf[got] = '\0';
    const char* field = std::strstr(buf, "\nTracerPid:");
    long tracer = field ? std::strtol(field + std::strlen("\nTracerPid:"), nullptr, 10) : 0;
    return tracer != 0;
}

#endif

}  // namespace tolvane
