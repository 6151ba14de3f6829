#!/usr/bin/env python3
"""Writes lock/mont64_adx.inc: the body of the 64-bit way's squaring in
mulx/adcx/adox, as the lines of a GCC inline-assembly string.

    python3 tools/mont64_adx.py > lock/mont64_adx.inc

Operands (lock/mont64.cpp names them; all three are changed): %rsi the value
a (33 limbs, read, then overwritten by the result), %rdi a scratch of
SCRATCH words t, %rcx the modulus M with -M^-1 mod 2^64 at byte 320.

On this kind of core a product costs about a cycle when its two halves go
straight into registers on the two carry chains (adcx for the low halves,
adox for the high ones), and half as much again when each also reads and
writes its word of t. So both halves of the work run in windows of nine
registers over bands of eight rows: a row adds x * y[k .. k+7] into the
window, which then moves up a word, its bottom word leaving for t and a
fresh zero coming in at the top. Each word of t is then read and written
once a band, not once a product.

- The square: t = the products a_i * a_j (j > i), in bands of rows 0-7,
  8-15, 16-23, 24-31 (row 32 has none); then t doubled while the squares
  a_k^2 are added.
- The reduction: 33 rows t += q_i * M * 2^(64 i), q_i = t_i * -M^-1: row 0
  alone, a word of t per product, then four bands of eight in a loop, each
  q taken from its window's bottom word as that word becomes final.
"""

N = 33
INVERSE_OFFSET = 320  # offsetof(modulus, inverse)

# Pointers are kept 128 bytes past what they point at, so that more offsets
# fit a signed byte: shorter instructions fetch faster.
BIAS = 128

WIDE = 8  # rows in a band, and words in a window below its top
BANDS = (N - 1) // WIDE
assert BANDS * WIDE == N - 1

# Words of the scratch past t's own 2N. The reduction's loop moves %rdi a
# band (8 words) at a time, so what its body keeps sits at fixed offsets
# from %rdi (t + 8*i0, i0 the band's first row): the band's q, the carry it
# hands the next band, and the loop's count. The operands' pointers are
# kept at fixed places of t.
Q_SLOTS = 2 * N
CARRY = Q_SLOTS + WIDE
COUNT = CARRY + 1
SAVED_A = 1 + BANDS * WIDE + COUNT + 1  # absolute: past the last band's
SAVED_M = SAVED_A + 1
SCRATCH = SAVED_M + 1

lines = []


def emit(text):
    lines.append(text)


def word(k):
    """t's word k, relative to %rdi."""
    return f"{8 * k - BIAS}(%rdi)"


def limb(k):
    """a's limb k."""
    return f"{8 * k - BIAS}(%rsi)"


def modulus_limb(k):
    """M's limb k."""
    return f"{8 * k - BIAS}(%rcx)"


def low32(reg):
    """The register's low half, whose write zeroes the rest: shorter code."""
    return reg + "d" if reg[2].isdigit() else "%e" + reg[2:]


class Window:
    """Nine registers over t's words pos .. pos+8 (the top one fresh), and
    the two that hold a product's halves."""

    def __init__(self, pool):
        free = list(pool)
        self.lo, self.hi = free.pop(), free.pop()
        self.words = [free.pop(0) for _ in range(WIDE)]
        self.spare = free.pop(0)
        assert not free

    def clear(self):
        for reg in self.words:
            emit(f"xorl {low32(reg)}, {low32(reg)}")

    def row(self, pos, multiplier, operand, first=0, stored=True, keep=True, q_slot=None):
        """One row: the window += %rdx * operand(k) * 2^(64k), k = first .. 7.

        `stored`: t's word at pos joins the bottom word first, on the OF
        chain, its carry taken up by the words above (zero words where the
        row has no product). A window of 8 words plus a word plus a product
        of 1 by 8 words fits in 9 words, so the row never carries out.
        `multiplier` sets %rdx; with `q_slot` it is left out and %rdx
        becomes q = the bottom word * -M^-1, which zeroes that word, and is
        kept in q_slot. `keep`: the bottom word, final, goes to t."""
        top = self.spare
        emit(f"xorl {low32(top)}, {low32(top)}")  # and clears CF and OF
        cells = self.words + [top]
        if stored:
            emit(f"adox {word(pos)}, {cells[0]}")
            for k in range(1, first + 1):
                emit(f"adox {ZERO}, {cells[k]}")
        if q_slot is None:
            emit(f"movq {multiplier}, %rdx")
        else:
            emit(f"movq {cells[0]}, %rdx")
            emit(f"mulx {INVERSE_OFFSET - BIAS}(%rcx), %rdx, {self.hi}")
            emit(f"movq %rdx, {q_slot}")
        for k in range(first, WIDE):
            emit(f"mulx {operand(k)}, {self.lo}, {self.hi}")
            emit(f"adcx {self.lo}, {cells[k]}")
            emit(f"adox {self.hi}, {cells[k + 1]}")
        emit(f"adcq $0, {top}")
        if keep:
            emit(f"movq {cells[0]}, {word(pos)}")
        self.spare = cells[0]
        self.words = cells[1:]


# A word of t that the square leaves zero (a product's lowest word is
# a_0 * a_1's, at 1), for the rows that pass a carry over words without
# products.
ZERO = word(0)


def square_bands():
    """t = the sum of a_i * a_j * 2^(64(i+j)), j > i. Band i0 sweeps the
    columns i0+1 .. 32 eight at a time; in the first sweep row r starts at
    column i0+1+r. Its window's bottom words go to t at 2*i0+1 and up; its
    last window is stored above them, where no band before reached, and
    every word that it reads was stored by the band before."""
    emit(f"movq $0, {word(0)}")
    emit(f"movq $0, {word(2 * N - 1)}")
    pool = ["%rax", "%rbx", "%rcx", "%r8", "%r9", "%r10", "%r11", "%r12", "%r13", "%r14",
            "%r15"]
    for band in range(BANDS):
        i0 = band * WIDE
        window = Window(pool)
        window.clear()
        for j0 in range(i0 + 1, N, WIDE):
            for r in range(WIDE):
                window.row(i0 + j0 + r, limb(i0 + r),
                           lambda k, j0=j0: limb(j0 + k), first=r if j0 == i0 + 1 else 0,
                           stored=band > 0)
        for k, reg in enumerate(window.words):
            emit(f"movq {reg}, {word(i0 + N + k)}")


def double_and_add_squares():
    """t = 2t + the sum of a_k^2 * 2^(128k): the doubling on the CF chain,
    the squares on the OF chain."""
    emit("xorl %eax, %eax")
    for k in range(N):
        lo, hi = ("%r8", "%r9") if k % 2 == 0 else ("%r10", "%r11")
        x, y = ("%r12", "%r13") if k % 2 == 0 else ("%r14", "%r15")
        emit(f"movq {limb(k)}, %rdx")
        emit(f"mulx %rdx, {lo}, {hi}")
        emit(f"movq {word(2 * k)}, {x}")
        emit(f"movq {word(2 * k + 1)}, {y}")
        emit(f"adcx {x}, {x}")
        emit(f"adcx {y}, {y}")
        emit(f"adox {lo}, {x}")
        emit(f"adox {hi}, {y}")
        emit(f"movq {x}, {word(2 * k)}")
        emit(f"movq {y}, {word(2 * k + 1)}")


def first_row():
    """Row 0, a word of t read and written per product; its top word's
    carry goes to the first band as its carry in."""
    emit(f"movq {word(0)}, %rdx")
    emit(f"imulq {INVERSE_OFFSET - BIAS}(%rcx), %rdx")
    emit("xorl %eax, %eax")
    prev_hi = None
    for j in range(N):
        # Alternating pairs, so that a high half stays while the next
        # product is formed.
        lo, hi = ("%r8", "%r9") if j % 2 == 0 else ("%r10", "%r11")
        emit(f"mulx {modulus_limb(j)}, {lo}, {hi}")
        if prev_hi is not None:
            emit(f"adox {prev_hi}, {lo}")
        emit(f"adcx {word(j)}, {lo}")
        if j > 0:  # word 0 becomes zero; only its carry matters
            emit(f"movq {lo}, {word(j)}")
        prev_hi = hi
    # The top word is below 2^31 (M's top limb is), so it takes both carries.
    emit(f"adox %rax, {prev_hi}")
    emit(f"adcx %rax, {prev_hi}")
    emit(f"addq {prev_hi}, {word(N)}")
    emit("sbbq %rax, %rax")
    emit(f"movq %rax, {word(1 + CARRY)}")  # the first band's, at i0 = 1


def reduction_band():
    """Rows i0 .. i0+7 (%rdi at t + 8*i0): t += (q_0 + q_1 2^64 + ...) * M
    * 2^(64 i0). The window sweeps M[0 .. 31] eight limbs at a time; in the
    first sweep each row's bottom word, final once t's word joins it, gives
    its q. The last limb of M, below 2^31, is one row more, M[32] times the
    eight q; what the window then holds is added into t, which holds the
    square there, and the carry out is handed to the next band."""
    window = Window(["%rax", "%rbx", "%rsi", "%r8", "%r9", "%r10", "%r11", "%r12", "%r13",
                     "%r14", "%r15"])
    window.clear()
    for sweep in range(0, N - 1, WIDE):
        for r in range(WIDE):
            first = sweep == 0
            window.row(sweep + r, word(Q_SLOTS + r), lambda k, s=sweep: modulus_limb(s + k),
                       keep=not first, q_slot=word(Q_SLOTS + r) if first else None)
    # The window holds t's words i0+32 .. i0+39. The carry handed on, stored
    # as 0 or -1, belongs at i0+33, where the last row's OF chain starts: an
    # increment sets OF only from 2^63 - 1, and leaves CF clear.
    lo, top = window.lo, window.spare
    emit(f"movabsq $0x7ffffffffffffffe, {lo}")
    emit(f"subq {word(CARRY)}, {lo}")
    emit(f"xorl {low32(top)}, {low32(top)}")
    emit(f"incq {lo}")
    emit(f"movq {modulus_limb(N - 1)}, %rdx")
    cells = window.words + [top]
    for r in range(WIDE):
        emit(f"mulx {word(Q_SLOTS + r)}, {lo}, {window.hi}")
        emit(f"adcx {lo}, {cells[r]}")
        emit(f"adox {window.hi}, {cells[r + 1]}")
    emit(f"adcq $0, {top}")
    emit(f"addq {cells[0]}, {word(N - 1)}")
    for k, reg in enumerate(cells[1:], start=N):
        emit(f"adcq {reg}, {word(k)}")
    emit(f"sbbq {lo}, {lo}")
    emit(f"movq {lo}, {word(WIDE + CARRY)}")  # where the next band reads it


def reduce():
    emit(f"movq {word(SAVED_M)}, %rcx")
    first_row()
    emit("leaq 8(%rdi), %rdi")
    emit(f"movl ${BANDS}, {word(COUNT)}")
    emit("2:")
    reduction_band()
    emit(f"movl {word(COUNT)}, %eax")
    emit("decl %eax")
    emit(f"movl %eax, {word(COUNT + WIDE)}")
    emit(f"leaq {8 * WIDE}(%rdi), %rdi")  # flags untouched
    emit("jnz 2b")
    # %rdi is t + 8N: the result is t's top half.
    emit(f"movq {word(SAVED_A - N)}, %rsi")
    for k in range(N):
        r = "%r8" if k % 2 == 0 else "%r9"
        emit(f"movq {word(k)}, {r}")
        emit(f"movq {r}, {limb(k)}")


emit(f"leaq {BIAS}(%rsi), %rsi")
emit(f"leaq {BIAS}(%rcx), %rcx")
emit(f"leaq {BIAS}(%rdi), %rdi")
emit(f"movq %rsi, {word(SAVED_A)}")
emit(f"movq %rcx, {word(SAVED_M)}")
square_bands()
double_and_add_squares()
reduce()
print("// Written by tools/mont64_adx.py; edit that instead.")
print(f"// Scratch: {SCRATCH} words.")
for line in lines:
    print('"' + line.replace("%", "%%") + '\\n\\t"')
