#include "cheat/vdso.h"

#include "cheat/elf_symbol.h"
#include "cheat/raw_syscall.h"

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
    vdso_entry found;
    if (address == 0 && mapped.start == 0) return found;
    if (address != mapped.start) {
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
