// Finding a function in an ELF image by our own reading of its tables: the
// kernel's vDSO, whose clock entry we call without the dynamic linker (whose
// dlsym a preload library can replace).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tolvane {

// The offset from the image's first byte of the defined, global or weak
// function `name` in the dynamic symbol table of `image`, a 64-bit ELF object
// of this machine's byte order laid out in memory as in its file (as the
// vDSO is); -1 when there is no such function, or when any table, name or
// the function itself would lie outside the image.
long elf_function_offset(std::span<const std::byte> image, std::string_view name) noexcept;

}  // namespace tolvane
