#include "cheat/vdso.h"

#include "cheat/elf_symbol.h"
#include "host/raw_syscall.h"

#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tolvane {
namespace {

#if defined(__x86_64__)
constexpr std::string_view clock_name = "__vdso_clock_gettime";
#elif defined(__aarch64__)
constexpr std::string_view clock_name = "__kernel_clock_gettime";
#else
constexpr std::string_view clock_name = {};  // not looked for: the system call alone
#endif

constexpr std::uint64_t at_sysinfo_ehdr = 33;  // the auxiliary vector's vDSO entry

// The vDSO's address from the auxiliary vector, 0 when it names none: 0 or
// -errno.
long auxv_vdso(std::uintptr_t* address) noexcept {
    long fd = raw_open("/proc/self/auxv");
    if (fd < 0) return fd;
    std::uint64_t pairs[128][2];  // (type, value); the kernel keeps fewer than 64
    long got = raw_read(static_cast<int>(fd), pairs, sizeof pairs);
    raw_close(static_cast<int>(fd));
    if (got < 0) return got;
    *address = 0;
    for (long i = 0; i < got / static_cast<long>(sizeof pairs[0]); ++i) {
        if (pairs[i][0] == at_sysinfo_ehdr) *address = static_cast<std::uintptr_t>(pairs[i][1]);
    }
    return 0;
}

struct range {
    std::uintptr_t start = 0, end = 0;
};

// One line of the mappings: "start-end perms offset device inode   name".
void note_vdso_line(std::string_view line, range* vdso) noexcept {
    constexpr std::string_view tail = " [vdso]";
    if (line.size() <= tail.size() || line.substr(line.size() - tail.size()) != tail) return;
    char* rest;
    std::uintptr_t start = std::strtoull(line.data(), &rest, 16);
    if (*rest != '-') return;
    std::uintptr_t end = std::strtoull(rest + 1, &rest, 16);
    if (*rest == ' ' && start < end && vdso->start == 0) *vdso = {start, end};
}

// Calls note_vdso_line on each line of the mappings, read in pieces. A line
// longer than the buffer (a long path) is skipped: it is no vDSO line.
long maps_vdso(range* vdso) noexcept {
    long fd = raw_open("/proc/self/maps");
    if (fd < 0) return fd;
    char buf[4096];
    long have = 0, got;
    bool skipping = false;
    while ((got = raw_read(static_cast<int>(fd), buf + have, sizeof buf - 1 - have)) > 0) {
        have += got;
        char* begin = buf;
        while (char* newline = static_cast<char*>(std::memchr(begin, '\n', buf + have - begin))) {
            *newline = '\0';  // strtoull stops here at the latest
            if (!skipping) note_vdso_line({begin, newline}, vdso);
            skipping = false;
            begin = newline + 1;
        }
        have -= begin - buf;
        std::memmove(buf, begin, have);
        if (have == sizeof buf - 1) {
            skipping = true;
            have = 0;
        }
    }
    raw_close(static_cast<int>(fd));
    return got;  // the last line always ends in a newline
}

// Where the dynamic linker's list of loaded objects has the vDSO's dynamic
// section, read from memory: the program's own dynamic section points to the
// list (DT_DEBUG, the debuggers' way in), so no system call, filter or
// replaced function answers for it. 0 when the list names no vDSO (valgrind
// runs without one), or there is no list to read: only a program has
// DT_DEBUG, a module that an interpreter imports has not.
std::uintptr_t linked_vdso() noexcept {
    for (const ElfW(Dyn)* entry = _DYNAMIC; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag != DT_DEBUG || entry->d_un.d_ptr == 0) continue;
        const auto* debug = reinterpret_cast<const r_debug*>(entry->d_un.d_ptr);
        for (const link_map* object = debug->r_map; object; object = object->l_next) {
            // "linux-vdso.so.1", or "linux-gate.so.1" on some systems
            if (object->l_name && std::strncmp(object->l_name, "linux-", 6) == 0) {
                return reinterpret_cast<std::uintptr_t>(object->l_ld);
            }
        }
    }
    return 0;
}

vdso_entry unreadable(long error) noexcept {
    vdso_entry found;
    found.state = vdso_entry::found::unreadable;
    found.error = static_cast<int>(-error);
    return found;
}

}  // namespace

vdso_entry find_vdso() noexcept {
    std::uintptr_t address;
    range mapped;
    if (long error = auxv_vdso(&address)) return unreadable(error);
    if (long error = maps_vdso(&mapped)) return unreadable(error);
    std::uintptr_t linked = linked_vdso();
    vdso_entry found;
    // A filter's SIGSYS handler may answer the reads of both files; it
    // cannot change what the dynamic linker found in memory.
    bool hidden = linked != 0 && (linked < mapped.start || linked >= mapped.end);
    if (address == 0 && mapped.start == 0 && !hidden) return found;
    if (address != mapped.start || hidden) {
        found.state = vdso_entry::found::moved;
        return found;
    }
    found.image = {reinterpret_cast<const std::byte*>(mapped.start), mapped.end - mapped.start};
    long offset = clock_name.empty() ? -1 : elf_function_offset(found.image, clock_name);
    if (offset < 0) return found;
    found.state = vdso_entry::found::entry;
    found.clock = reinterpret_cast<vdso_clock>(mapped.start + static_cast<std::uintptr_t>(offset));
    return found;
}

}  // namespace tolvane
