// Every read is bounds-checked and copied out: the image may be truncated or
// corrupt, and its fields may be misaligned.
#include "cheat/elf_symbol.h"

#include <elf.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace tolvane {
namespace {

using bytes = std::span<const std::byte>;

// Copies the `index`-th T of the table at `offset`; false when it does not lie
// wholly inside the image.
template <class T>
bool read_at(bytes image, std::uint64_t offset, std::uint64_t index, T* out) noexcept {
    std::uint64_t size = image.size();
    if (offset > size || index >= (size - offset) / sizeof(T)) return false;
    std::memcpy(out, image.data() + offset + index * sizeof(T), sizeof(T));
    return true;
}

bool plausible_header(bytes image, Elf64_Ehdr* header) noexcept {
    constexpr unsigned char own_order =
        std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
    if (!read_at(image, 0, 0, header)) return false;
    const unsigned char* id = header->e_ident;
    return std::memcmp(id, ELFMAG, SELFMAG) == 0 && id[EI_CLASS] == ELFCLASS64 &&
           id[EI_DATA] == own_order && header->e_shentsize == sizeof(Elf64_Shdr);
}

bool section(bytes image, const Elf64_Ehdr& header, std::uint64_t index, Elf64_Shdr* out) noexcept {
    return index < header.e_shnum && read_at(image, header.e_shoff, index, out);
}

// The dynamic symbol table and the string table that its names are in.
bool symbol_tables(bytes image, const Elf64_Ehdr& header, Elf64_Shdr* symbols,
                   Elf64_Shdr* names) noexcept {
    for (std::uint64_t i = 0; section(image, header, i, symbols); ++i) {
        if (symbols->sh_type != SHT_DYNSYM) continue;
        return symbols->sh_entsize == sizeof(Elf64_Sym) &&
               section(image, header, symbols->sh_link, names) && names->sh_type == SHT_STRTAB;
    }
    return false;
}

// Whether the symbol's name, inside the string table, is `name`.
bool named(bytes image, const Elf64_Shdr& names, const Elf64_Sym& symbol,
           std::string_view name) noexcept {
    std::uint64_t length = name.size() + 1;  // with its terminating zero
    if (symbol.st_name > names.sh_size || length > names.sh_size - symbol.st_name) return false;
    std::uint64_t at = names.sh_offset + symbol.st_name;
    if (at < names.sh_offset || at > image.size() || length > image.size() - at) return false;
    const char* text = reinterpret_cast<const char*>(image.data() + at);
    return name == std::string_view(text, name.size()) && text[name.size()] == '\0';
}

// The function's offset in the image, through the executable section it is
// defined in; -1 when it is no defined function of that image.
long function_offset(bytes image, const Elf64_Ehdr& header, const Elf64_Sym& symbol) noexcept {
    int type = ELF64_ST_TYPE(symbol.st_info), binding = ELF64_ST_BIND(symbol.st_info);
    Elf64_Shdr code;
    if (type != STT_FUNC || (binding != STB_GLOBAL && binding != STB_WEAK) ||
        symbol.st_shndx == SHN_UNDEF || symbol.st_shndx >= SHN_LORESERVE ||
        !section(image, header, symbol.st_shndx, &code) || !(code.sh_flags & SHF_EXECINSTR)) {
        return -1;
    }
    if (symbol.st_value < code.sh_addr || symbol.st_value - code.sh_addr >= code.sh_size) return -1;
    std::uint64_t offset = code.sh_offset + (symbol.st_value - code.sh_addr);
    if (offset < code.sh_offset || offset >= image.size()) return -1;
    return static_cast<long>(offset);
}

}  // namespace

long elf_function_offset(bytes image, std::string_view name) noexcept {
    Elf64_Ehdr header;
    Elf64_Shdr symbols, names;
    if (!plausible_header(image, &header) || !symbol_tables(image, header, &symbols, &names)) {
        return -1;
    }
    Elf64_Sym symbol;
    for (std::uint64_t i = 0; i < symbols.sh_size / sizeof(Elf64_Sym); ++i) {
        if (!read_at(image, symbols.sh_offset, i, &symbol)) return -1;
        if (named(image, names, symbol, name)) return function_offset(image, header, symbol);
    }
    return -1;
}

}  // namespace tolvane
