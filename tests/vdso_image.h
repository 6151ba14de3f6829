// The kernel's vDSO as the fixtures that forge it see it (64-bit Linux):
// where it is mapped, its line in /proc/self/maps, and its dynamic symbols.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Trivial, so that a global one is not reset by a dynamic initializer that
// runs after the fixture's constructor.
struct vdso_mapping {
    std::uintptr_t start, end;
    char line[256];  // its line in /proc/self/maps, without the newline
    std::size_t length;
};

// Read through the C library, before any filter is in place.
vdso_mapping find_vdso_mapping() {
    vdso_mapping found{};
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return found;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        std::size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
        if (length < 7 || std::strcmp(line + length - 7, " [vdso]") != 0) continue;
        if (length >= sizeof found.line) break;
        char* rest;
        found.start = std::strtoull(line, &rest, 16);
        found.end = std::strtoull(rest + 1, nullptr, 16);
        std::memcpy(found.line, line, length);
        found.length = length;
        break;
    }
    std::fclose(maps);
    return found;
}

// The image's dynamic symbol table, through its section headers.
struct dynamic_symbols {
    unsigned char* image = nullptr;
    Elf64_Sym* symbols = nullptr;
    std::size_t count = 0;
    const char* names = nullptr;

    explicit dynamic_symbols(unsigned char* at) : image(at) {
        const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
        if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) return;
        const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
        for (int i = 0; i < header->e_shnum; ++i) {
            if (sections[i].sh_type != SHT_DYNSYM) continue;
            symbols = reinterpret_cast<Elf64_Sym*>(image + sections[i].sh_offset);
            count = sections[i].sh_size / sizeof(Elf64_Sym);
            names = reinterpret_cast<const char*>(image + sections[sections[i].sh_link].sh_offset);
        }
    }

    Elf64_Sym* find(const char* name) const {
        for (std::size_t i = 0; i < count; ++i) {
            if (std::strcmp(names + symbols[i].st_name, name) == 0) return &symbols[i];
        }
        return nullptr;
    }
};

// Writes "movabs $target, %rax; jmp *%rax" (12 bytes) at `at`.
constexpr std::size_t stub_size = 12;

void write_jump(unsigned char* at, const void* target) {
    auto address = reinterpret_cast<std::uint64_t>(target);
    at[0] = 0x48;
    at[1] = 0xb8;
    std::memcpy(at + 2, &address, sizeof address);
    at[10] = 0xff;
    at[11] = 0xe0;
}

}  // namespace
