// The ways of squaring, chosen at run time.
#pragma once

namespace tolvane::lock {

// How the squarings are done. Each CPU runs the fastest way that it offers,
// chosen at run time, so one program serves every x86_64 machine; a slower
// way can be asked for by name (the seal's --path, the tests).
enum class path { ifma, mont64, gmp };
inline constexpr path every_path[] = {path::ifma, path::mont64, path::gmp};

// Whether this CPU can run it.
bool available(path how) noexcept;
// The fastest way that this CPU can run.
path fastest() noexcept;
// The next way after `how`, slower, that this CPU can run; false after GMP.
bool slower(path how, path& next) noexcept;
// Its name for people ("AVX-512 IFMA") and for options ("ifma").
const char* describe(path how) noexcept;
const char* label(path how) noexcept;
// The way of that label; false for a name that is none.
bool parse_path(const char* text, path& how) noexcept;

}  // namespace tolvane::lock
