// What the ways need of the CPU and the system, as a pure function of the
// words that CPUID and XGETBV give, so that each combination can be tried
// without a CPU that has it.
#pragma once

#include <cstdint>

namespace tolvane::lock::cpu {

// The words read: CPUID leaf 1's ECX, leaf 7's EBX (0 where the CPU has no
// leaf 7), and XCR0 (0 where the system has not enabled XGETBV).
struct words {
    std::uint32_t leaf1_ecx = 0;
    std::uint32_t leaf7_ebx = 0;
    std::uint64_t xcr0 = 0;
};

inline constexpr std::uint32_t osxsave = 1u << 27;    // leaf 1, ECX
inline constexpr std::uint32_t bmi2 = 1u << 8;        // leaf 7, EBX
inline constexpr std::uint32_t avx512f = 1u << 16;    // leaf 7, EBX
inline constexpr std::uint32_t adx = 1u << 19;        // leaf 7, EBX
inline constexpr std::uint32_t avx512ifma = 1u << 21; // leaf 7, EBX
// XCR0: SSE's and AVX's registers (bits 1, 2), AVX-512's mask registers
// and the two halves of its 512-bit ones (5, 6, 7), all saved by the system.
inline constexpr std::uint64_t avx512_state = 0xe6;

// This CPU's words (lock/ways.cpp).
words read() noexcept;

// AVX-512F and IFMA, with the system saving every register they use: XCR0
// means something only where OSXSAVE says the system set it.
constexpr bool ifma(const words& w) noexcept {
    return (w.leaf1_ecx & osxsave) && (w.leaf7_ebx & avx512f) && (w.leaf7_ebx & avx512ifma) &&
           (w.xcr0 & avx512_state) == avx512_state;
}

// mulx (BMI2) and the two carry chains (ADX): general registers only.
constexpr bool mulx_adx(const words& w) noexcept {
    return (w.leaf7_ebx & bmi2) && (w.leaf7_ebx & adx);
}

}  // namespace tolvane::lock::cpu
