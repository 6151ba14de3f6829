// The shipped clock's parts that can be tried alone: our own reading of the
// vDSO's ELF tables, on this process's real vDSO and on damaged copies of
// it, and the cross-check of the vDSO against the system call.
#include "cheat/clock_check.h"
#include "cheat/elf_symbol.h"
#include "cheat/vdso.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using tolvane::elf_function_offset;

#if defined(__x86_64__)
// The clock function's name in the x86-64 vDSO; the ELF tests look it up by exactly this string.
constexpr const char* clock_name = "__vdso_clock_gettime";
#elif defined(__aarch64__)
// The same clock function under its name in the arm64 vDSO.
constexpr const char* clock_name = "__kernel_clock_gettime";
#endif

// This process's vDSO, found the program's way; skips where there is none.
#define NEED_VDSO(found)                                                        \
    tolvane::vdso_entry found = tolvane::find_vdso();                           \
    if (found.state == tolvane::vdso_entry::found::none) GTEST_SKIP() << "no vDSO (valgrind?)"

// Widens tv_sec to 64 bits before multiplying so the product cannot overflow a 32-bit time_t; for
// example {2, 5} gives 2'000'000'005.
std::int64_t nanoseconds(const timespec& ts) {
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Checks three things. The image find_vdso reports starts where the C library's auxiliary vector
// says and spans at least one 4096-byte page. Its clock function's reading, for both clocks, also
// lies between two C library clock_gettime calls made just before and just after.
TEST(Vdso, FoundWhereTheKernelPutIt) {
    NEED_VDSO(found);
    ASSERT_EQ(found.state, tolvane::vdso_entry::found::entry);
    // The C library's own copy of the auxiliary vector agrees.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(found.image.data()), getauxval(AT_SYSINFO_EHDR));
    EXPECT_GE(found.image.size(), 4096u);
    for (int clock : {CLOCK_BOOTTIME, CLOCK_REALTIME}) {
        timespec before, after;
        tolvane::kernel_timespec ours;
        clock_gettime(clock, &before);
        ASSERT_EQ(found.clock(clock, &ours), 0);
        clock_gettime(clock, &after);
        std::int64_t ns = ours.sec * 1'000'000'000 + ours.nsec;
        EXPECT_LE(nanoseconds(before), ns) << clock;
        EXPECT_LE(ns, nanoseconds(after)) << clock;
    }
}

TEST(ElfSymbol, OnlyDefinedFunctionsByExactName) {
    NEED_VDSO(found);
    // The offset must be positive because offset 0 is the ELF header itself, where no function can
    // start.
    long offset = elf_function_offset(found.image, clock_name);
    ASSERT_GT(offset, 0);
    // The image start plus the parsed offset must land exactly on the clock pointer find_vdso gave
    // out, so the two lookups agree.
    EXPECT_EQ(found.image.data() + offset, reinterpret_cast<const std::byte*>(found.clock));
    // (name, found): a prefix or an extension of a name is not the name; the
    // version's own symbol is no function.
    const std::pair<std::string, bool> cases[] = {
        {clock_name, true},
        {std::string(clock_name) + "x", false},
        {std::string(clock_name).substr(0, 10), false},
        {"", false},
        {"no_such_function", false},
        {"LINUX_2.6", false},
    };
    // A found name is one with an offset of zero or more; a name that is not found gives a
    // negative offset.
    for (const auto& [name, exists] : cases) {
        EXPECT_EQ(elf_function_offset(found.image, name) >= 0, exists) << name;
    }
}

// A damaged copy of the vDSO's image.
struct image_copy {
    // The copy owns its bytes, so the damage never touches the process's mapped vDSO.
    std::vector<std::byte> bytes;
    // This is only valid while at least sizeof(Elf64_Ehdr) bytes remain, which is why the header
    // damages below never also cut the copy.
    Elf64_Ehdr& header() { return *reinterpret_cast<Elf64_Ehdr*>(bytes.data()); }
    Elf64_Shdr& section(std::size_t i) {
        return reinterpret_cast<Elf64_Shdr*>(bytes.data() + header().e_shoff)[i];
    }
    // The loop has no bound, so it relies on the section existing; cases call it before they
    // damage anything.
    Elf64_Shdr& section_of_type(std::uint32_t type) {
        for (std::size_t i = 0;; ++i) {
            if (section(i).sh_type == type) return section(i);
        }
    }
    // The dynamic symbol table's sh_link gives the index of the section that holds its names.
    Elf64_Shdr& names() { return section(section_of_type(SHT_DYNSYM).sh_link); }
    // This is an unbounded linear search by strcmp, so the name must be present in the
    // still-undamaged table.
    Elf64_Sym& symbol(const char* name) {
        Elf64_Shdr& table = section_of_type(SHT_DYNSYM);
        const char* names = reinterpret_cast<const char*>(bytes.data()) +
                            section(table.sh_link).sh_offset;
        auto* symbols = reinterpret_cast<Elf64_Sym*>(bytes.data() + table.sh_offset);
        for (std::size_t i = 0;; ++i) {
            if (std::strcmp(names + symbols[i].st_name, name) == 0) return symbols[i];
        }
    }
};

// Each case damages a fresh copy. Only the first, undamaged case may return the genuine offset;
// every other case must return -1.
TEST(ElfSymbol, DamagedImagesAnswerNotFound) {
    NEED_VDSO(found);
    struct Case {
        const char* damage;
        std::function<void(image_copy&)> apply;
    };
    const Case cases[] = {
        {"none (the copy itself)", [](image_copy&) {}},
        {"cut inside the symbol table's section header",
         [](image_copy& c) {
             auto at = reinterpret_cast<std::byte*>(&c.section_of_type(SHT_DYNSYM));
             // The cut leaves the section header one byte short. For a header at offset 1000, the
             // size becomes 1000 + 64 - 1 = 1063.
             c.bytes.resize(at - c.bytes.data() + sizeof(Elf64_Shdr) - 1);
         }},
        {"cut inside the function's symbol",
         [](image_copy& c) {
             auto at = reinterpret_cast<std::byte*>(&c.symbol(clock_name));
             // Likewise, this leaves the clock's 24-byte symbol one byte short.
             c.bytes.resize(at - c.bytes.data() + sizeof(Elf64_Sym) - 1);
         }},
        {"cut to its header", [](image_copy& c) { c.bytes.resize(sizeof(Elf64_Ehdr)); }},
        {"cut inside its header", [](image_copy& c) { c.bytes.resize(sizeof(Elf64_Ehdr) - 1); }},
        {"empty", [](image_copy& c) { c.bytes.clear(); }},
        {"not ELF", [](image_copy& c) { c.header().e_ident[EI_MAG1] = 'X'; }},
        {"32-bit", [](image_copy& c) { c.header().e_ident[EI_CLASS] = ELFCLASS32; }},
        {"other byte order", [](image_copy& c) { c.header().e_ident[EI_DATA] = ELFDATA2MSB; }},
        {"section headers beyond its end", [](image_copy& c) { c.header().e_shoff = ~0ull - 8; }},
        {"section header size", [](image_copy& c) { c.header().e_shentsize = 32; }},
        {"no dynamic symbols",
         [](image_copy& c) { c.section_of_type(SHT_DYNSYM).sh_type = SHT_PROGBITS; }},
        {"symbol size", [](image_copy& c) { c.section_of_type(SHT_DYNSYM).sh_entsize = 16; }},
        {"symbols beyond its end",
         [](image_copy& c) { c.section_of_type(SHT_DYNSYM).sh_offset = c.bytes.size() - 8; }},
        {"names in no section", [](image_copy& c) { c.section_of_type(SHT_DYNSYM).sh_link = 999; }},
        {"names not a string table",
         [](image_copy& c) { c.names().sh_type = SHT_NOBITS; }},
        {"names beyond its end", [](image_copy& c) { c.names().sh_offset = ~0ull - 4; }},
        {"name beyond the string table",
         [](image_copy& c) {
             // The size now ends on the name's last character, so its terminating NUL falls
             // outside the string table.
             c.names().sh_size = c.symbol(clock_name).st_name + std::strlen(clock_name);
         }},
        {"function undefined", [](image_copy& c) { c.symbol(clock_name).st_shndx = SHN_UNDEF; }},
        {"function in no section", [](image_copy& c) { c.symbol(clock_name).st_shndx = 999; }},
        {"function a data object",
         [](image_copy& c) {
             auto& s = c.symbol(clock_name);
             s.st_info = ELF64_ST_INFO(ELF64_ST_BIND(s.st_info), STT_OBJECT);
         }},
        {"function local",
         [](image_copy& c) {
             auto& s = c.symbol(clock_name);
             s.st_info = ELF64_ST_INFO(STB_LOCAL, STT_FUNC);
         }},
        {"function beyond its section",
         [](image_copy& c) {
             auto& s = c.symbol(clock_name);
             // The address one past the section's last byte starts no code inside the section.
             s.st_value = c.section(s.st_shndx).sh_addr + c.section(s.st_shndx).sh_size;
         }},
        {"function in a section of data",
         [](image_copy& c) {
             auto& s = c.symbol(clock_name);
             c.section(s.st_shndx).sh_flags &= ~std::uint64_t{SHF_EXECINSTR};
         }},
        {"function's code beyond its end",
         [](image_copy& c) {
             auto& s = c.symbol(clock_name);
             // The clock's section now starts at the copy's end, so none of its bytes are inside
             // the copy.
             c.section(s.st_shndx).sh_offset = c.bytes.size();
         }},
    };
    // The real image's answer is the reference that the undamaged copy must reproduce.
    long genuine = elf_function_offset(found.image, clock_name);
    for (const Case& c : cases) {
        image_copy copy{{found.image.begin(), found.image.end()}};
        c.apply(copy);
        // The first case is recognised by the identity of its damage string's pointer, not by
        // comparing the text.
        bool undamaged = c.damage == cases[0].damage;
        EXPECT_EQ(elf_function_offset(copy.bytes, clock_name), undamaged ? genuine : -1)
            << c.damage;
    }
}

// An answer agrees when it lies within bracket_ns of the interval from before to after. With 100
// and 200, both 100 - bracket_ns and 200 + bracket_ns agree, but one nanosecond further out does
// not.
TEST(CrossCheck, BracketBoundaries) {
    using tolvane::bracket_ns;
    using tolvane::bracketed;
    // (before, system call, after, agrees)
    struct Case {
        std::int64_t before, asked, after;
        bool agrees;
    };
    const Case cases[] = {
        {100, 100, 100, true},
        {100, 150, 200, true},
        {100, 100 - bracket_ns, 200, true},
        {100, 99 - bracket_ns, 200, false},
        {100, 200 + bracket_ns, 200, true},
        {100, 201 + bracket_ns, 200, false},
        {100, 100 + 5'000'000'000, 200, false},  // a filter's jump of seconds
        {100, 100 - 5'000'000'000, 200, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bracketed(c.before, c.asked, c.after), c.agrees) << c.asked;
    }
    // This pins bracket_ns at one millisecond, so the boundary cases above mean what their numbers
    // say.
    EXPECT_EQ(bracket_ns, 1'000'000);
}

// Runs cross_checked on scripted answers: the vDSO's clock ticks by 10 ns
// per read; the system call's n-th answer is taken from `calls`, with
// -errno answers as refusals.
int scripted(const std::vector<std::int64_t>& calls, std::int64_t* ns, int vdso_error = 0) {
    // The clock starts at one second, so a result left at 0 is caught by the check at 294.
    std::int64_t now = 1'000'000'000;
    std::size_t next = 0;
    auto vdso = [&](std::int64_t* out) {
        *out = now += 10;
        return vdso_error;
    };
    auto syscall = [&](std::int64_t* out) {
        // Asking past the script fails the test and returns -EIO, so the loop still ends.
        if (next == calls.size()) {
            ADD_FAILURE() << "asked more often than scripted";
            return -EIO;
        }
        std::int64_t answer = calls[next++];
        // A negative entry is returned as the call's result, without writing out.
        if (answer < 0) return static_cast<int>(answer);
        *out = now + answer;
        return 0;
    };
    return tolvane::cross_checked(vdso, syscall, ns);
}

// These are cross_checked's expected results. It returns 0 once an answer agrees or the system
// call refuses, 1 when all tries disagree, and the vDSO's own error unchanged.
TEST(CrossCheck, TriesBeforeItDisagrees) {
    constexpr std::int64_t away = 3'600'000'000'000;  // an hour from the vDSO's reading
    // (case, system call's answers relative to the last vDSO reading, result)
    struct Case {
        const char* name;
        std::vector<std::int64_t> calls;
        int result;
    };
    const Case cases[] = {
        {"agrees at once", {0}, 0},
        {"wall clock stepped during the first try", {-away, 0}, 0},
        {"stepped during two tries", {away, -away, 5}, 0},
        {"disagrees every try", {away, away, away}, 1},
        {"refused: the vDSO stands alone", {-EPERM}, 0},
        {"refused after disagreeing", {away, -ENOSYS}, 0},
    };
    for (const Case& c : cases) {
        std::int64_t ns = 0;
        EXPECT_EQ(scripted(c.calls, &ns), c.result) << c.name;
        // In every case, including refusals and disagreement, ns must still hold a vDSO-based
        // reading past the start.
        EXPECT_GT(ns, 1'000'000'000) << c.name;
    }
    std::int64_t ns;
    // A failing vDSO read makes the result its own error code, here -EINVAL.
    EXPECT_EQ(scripted({0}, &ns, -EINVAL), -EINVAL);
    // Three tries fit the "disagrees every try" script, which supplies exactly three answers; a
    // fourth ask would trip ADD_FAILURE.
    EXPECT_EQ(tolvane::bracket_tries, 3);
}

}  // namespace
