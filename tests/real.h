// The stored message, enciphered by tolvane-seal and masked as
// story/mask.h says. Re-seal instead of editing: see the README.
#pragma once

#include <cstdint>

namespace tolvane::sealed {

inline constexpr std::uint64_t mask = 0xfe9dec6791c03653ull;
inline constexpr char ciphertext[] =
    "/bPxOh8UgxcM+qmFHNfWkww11QD8JTOEgmFNfIRnazvvhn7mI9UwBkySII3de1n/pnpuf4OH";
inline constexpr char key[] =
    "lnYhUzM/lG/3mlWnrs6zvZgXUxsTWryEPUoVxds9Jm/lD2Acdop0p8TvEm5aT4gaXwDik=TTZsM2WtgkwtyCX9gR";
inline constexpr char seed[] = "mGDvZPG1JV";

}  // namespace tolvane::sealed
