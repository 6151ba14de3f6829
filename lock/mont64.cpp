// The 64-bit way, in two kernels. The portable one scans products, one
// column of the square and of the reduction at a time, in a three-word
// accumulator, with only x86_64's base instructions (a 64x64-bit multiply
// into 128 bits), so every CPU runs it, valgrind's too. The other
// (lock/mont64_adx.inc, written by tools/mont64_adx.py) scans operands in
// bands of eight rows, a window of registers sliding up its scratch, with
// mulx and the two carry chains of adcx and adox; it needs BMI2 and ADX.
#include "lock/cpu.h"
#include "lock/montgomery.h"

#include <algorithm>
#include <cstddef>

namespace tolvane::lock::montgomery::mont64 {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr int n = layout.limbs;

// A column's sum: low 128 bits and the carries out of them.
struct column {
    u128 low = 0;
    u64 high = 0;

    void add(u64 a, u64 b) noexcept {
        u128 p = static_cast<u128>(a) * b;
        low += p;
        high += low < p;
    }
    void add(const column& c) noexcept {
        low += c.low;
        high += c.high + (low < c.low);
    }
    void twice() noexcept {
        high = high << 1 | static_cast<u64>(low >> 127);
        low <<= 1;
    }
    // The low word out; the rest moves down a word.
    u64 shift() noexcept {
        u64 out = static_cast<u64>(low);
        low = low >> 64 | static_cast<u128>(high) << 64;
        high = 0;
        return out;
    }
};

// One almost-Montgomery squaring: v·v·R⁻¹ mod M, below 2M for v below 2M
// (M < R/4). Column k gathers the square's products a_i·a_(k-i) (each pair
// once, doubled) and the reduction's q_j·m_(k-j); below n the column's
// low word then fixes q_k, which clears it.
void once(const u64* m, u64 inverse, u64* v) noexcept {
    u64 a[n], q[n];
    for (int i = 0; i < n; ++i) a[i] = v[i];
    column acc;
    for (int k = 0; k < 2 * n - 1; ++k) {
        int first = k < n ? 0 : k - n + 1;
        column pairs;
        for (int i = first; 2 * i < k; ++i) pairs.add(a[i], a[k - i]);
        pairs.twice();
        if (k % 2 == 0) pairs.add(a[k / 2], a[k / 2]);
        acc.add(pairs);
        int last = k < n ? k - 1 : n - 1;
        for (int j = first; j <= last; ++j) acc.add(q[j], m[k - j]);
        if (k < n) {
            q[k] = static_cast<u64>(acc.low) * inverse;
            acc.add(q[k], m[0]);
            acc.shift();
        } else {
            v[k - n] = acc.shift();
        }
    }
    v[n - 1] = acc.shift();
}

void portable(const modulus& m, u64* v, u64 count) noexcept {
    for (u64 i = 0; i < count; ++i) once(m.m, m.inverse, v);
}

// The generated code reads -M⁻¹ at this byte of the modulus.
static_assert(offsetof(modulus, inverse) == 320 && n == 33);

// The same squaring as once: the square of v into 66 words of t, then 33
// reduction rows, eight at a time in registers, the result back into v.
void once_adx(const modulus& m, u64* v, u64* t) noexcept {
    const modulus* mp = &m;
    __asm__ volatile(
#include "lock/mont64_adx.inc"
        : "+D"(t), "+S"(v), "+c"(mp)
        :
        : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc",
          "memory");
}

// Words of once_adx's scratch: the square, and past it what the
// reduction's loop keeps (tools/mont64_adx.py's SCRATCH).
constexpr int scratch = 111;

// What once_adx reads and writes, together in under 4 KiB. Apart, a load
// whose address matched an earlier store's in its low 12 bits would wait
// for that store, and the rate would swing by a fifth with where the
// allocator and the stack happened to put them.
struct frame {
    u64 t[scratch];
    modulus m;
    u64 v[n];
};
static_assert(sizeof(frame) < 4096);

void adx(const modulus& m, u64* v, u64 count) noexcept {
    frame f;
    f.m = m;
    std::copy(v, v + n, f.v);
    for (u64 i = 0; i < count; ++i) once_adx(f.m, f.v, f.t);
    std::copy(f.v, f.v + n, v);
}

bool cpu_has_adx() noexcept { return cpu::mulx_adx(cpu::read()); }

kernel& current() noexcept {
    static kernel k = cpu_has_adx() ? kernel::adx : kernel::portable;
    return k;
}

}  // namespace

bool usable() noexcept { return true; }

bool has(kernel k) noexcept { return k == kernel::portable || cpu_has_adx(); }

kernel chosen() noexcept { return current(); }

bool choose(kernel k) noexcept {
    if (!has(k)) return false;
    current() = k;
    return true;
}

void square(const modulus& m, u64* v, u64 count) noexcept {
    if (current() == kernel::adx) {
        adx(m, v, count);
    } else {
        portable(m, v, count);
    }
}

}  // namespace tolvane::lock::montgomery::mont64
