#!/usr/bin/env python3
"""Writes lock/mont64_adx.inc: the body of the 64-bit way's squaring in
mulx/adcx/adox, as the lines of a GCC inline-assembly string.

    python3 tools/mont64_adx.py > lock/mont64_adx.inc

Registers (lock/mont64.cpp names the operands, all three changed): %rsi
the value a (33 limbs, read, then overwritten by the result), %rdi a
scratch of 66 limbs t, %rcx the modulus M with -M^-1 mod 2^64 at byte 320. %rax holds zero, %rbx the reduction's carry between rows.

The square: rows a_i * a_j (j > i) added into t, each product's low half
on the CF chain (adcx, adding t's word) and the previous product's high
half on the OF chain (adox), so the two chains run side by side; then t
doubled (one CF chain) while the squares a_k^2 are added (one OF chain).
The reduction: 33 rows t += q*M*2^(64i), q = t_i * -M^-1, in a loop; each
row's top word is added into t at once and its carry out kept in %rbx for
the next row's top, which sits one word higher.
"""

N = 33
INVERSE_OFFSET = 320  # offsetof(modulus, inverse)

# Pointers are kept 128 bytes past what they point at, and the scratch's
# pointer moves a word a row, so that most offsets fit a signed byte: the
# squaring's code is long, and shorter instructions fetch faster.
BIAS = 128

lines = []


def emit(text):
    lines.append(text)


# Alternating pairs, so that a product's high half stays while the next
# product is computed.
PAIRS = [("%r8", "%r9"), ("%r10", "%r11")]


def square_rows():
    emit("movq $0, 0(%rdi)")
    emit(f"movq $0, {8 * (2 * N - 1)}(%rdi)")
    emit(f"leaq {BIAS}(%rsi), %rsi")
    emit(f"leaq {BIAS}(%rcx), %rcx")
    emit(f"leaq {BIAS}(%rdi), %rdi")
    for i in range(N - 1):
        # %rdi is t + 8i + BIAS: t[i+j] is at 8j - BIAS.
        emit(f"movq {8 * i - BIAS}(%rsi), %rdx")
        emit("xorl %eax, %eax")
        prev_hi = None
        for n, j in enumerate(range(i + 1, N)):
            lo, hi = PAIRS[n % 2]
            emit(f"mulx {8 * j - BIAS}(%rsi), {lo}, {hi}")
            if prev_hi is not None:
                emit(f"adox {prev_hi}, {lo}")
            if i > 0:  # row 0 writes t fresh
                emit(f"adcx {8 * j - BIAS}(%rdi), {lo}")
            emit(f"movq {lo}, {8 * j - BIAS}(%rdi)")
            prev_hi = hi
        # Row i's sum fits in t[0..i+33], so its top word takes both
        # carries without overflowing.
        emit(f"adox %rax, {prev_hi}")
        emit(f"adcx %rax, {prev_hi}")
        emit(f"movq {prev_hi}, {8 * N - BIAS}(%rdi)")
        emit("leaq 8(%rdi), %rdi")
    emit(f"leaq {-8 * (N - 1)}(%rdi), %rdi")


def double_and_add_squares():
    emit("xorl %eax, %eax")
    for k in range(N):
        lo, hi = PAIRS[k % 2]
        x, y = ("%r12", "%r13") if k % 2 == 0 else ("%r14", "%r15")
        emit(f"movq {8 * k - BIAS}(%rsi), %rdx")
        emit(f"mulx %rdx, {lo}, {hi}")
        emit(f"movq {16 * k - BIAS}(%rdi), {x}")
        emit(f"movq {16 * k + 8 - BIAS}(%rdi), {y}")
        emit(f"adcx {x}, {x}")
        emit(f"adcx {y}, {y}")
        emit(f"adox {lo}, {x}")
        emit(f"adox {hi}, {y}")
        emit(f"movq {x}, {16 * k - BIAS}(%rdi)")
        emit(f"movq {y}, {16 * k + 8 - BIAS}(%rdi)")


def reduce():
    emit("xorl %ebx, %ebx")
    emit(f"movl ${N}, %r13d")
    emit("1:")
    emit(f"movq {-BIAS}(%rdi), %rdx")
    emit(f"imulq {INVERSE_OFFSET - BIAS}(%rcx), %rdx")
    emit("xorl %eax, %eax")
    prev_hi = None
    for j in range(N):
        lo, hi = PAIRS[j % 2]
        emit(f"mulx {8 * j - BIAS}(%rcx), {lo}, {hi}")
        if prev_hi is not None:
            emit(f"adox {prev_hi}, {lo}")
        emit(f"adcx {8 * j - BIAS}(%rdi), {lo}")
        if j > 0:  # word 0 becomes zero; only its carry matters
            emit(f"movq {lo}, {8 * j - BIAS}(%rdi)")
        prev_hi = hi
    # The top word is below 2^31 (M's top limb is), so it takes the carries
    # and the last row's carry without overflowing.
    emit(f"adox %rax, {prev_hi}")
    emit(f"adcx %rbx, {prev_hi}")
    emit("xorl %ebx, %ebx")
    emit(f"addq {prev_hi}, {8 * N - BIAS}(%rdi)")
    emit("adcq $0, %rbx")
    emit("leaq 8(%rdi), %rdi")
    emit("decl %r13d")
    emit("jnz 1b")
    for k in range(N):
        r = "%r8" if k % 2 == 0 else "%r9"
        emit(f"movq {8 * k - BIAS}(%rdi), {r}")
        emit(f"movq {r}, {8 * k - BIAS}(%rsi)")


square_rows()
double_and_add_squares()
reduce()
print("// Written by tools/mont64_adx.py; edit that instead.")
for line in lines:
    print('"' + line.replace("%", "%%") + '\\n\\t"')
