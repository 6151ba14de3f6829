// The stored message, enciphered by tolvane-seal and masked as
// story/mask.h says. Re-seal instead of editing: see the README.
#pragma once

#include <cstdint>

namespace tolvane::sealed {

inline constexpr std::uint64_t mask = 0xb39b2ac9830645bdull;
inline constexpr char ciphertext[] =
    "fO=uxDx=l2TXW8Aj1TMgyIeYzAdkX=uhesAG0indI9avmB2jeFrIwTNw4ST8Jqnk=jMD1d2Yk9eee/JrHnyRHhfRO7Q1yGN6I6kc5TW6k8i=BajbU0IBV3GFpu9Z";
inline constexpr char key[] =
    "Ud481MORbStvB692DGt4yhZmdd8X9jYq6XgHFDF13CQvqolMn/FemRyobmhn3J+pnc27zNCM+c/bg87RM=ypdYEf";
inline constexpr char seed[] = "ZZGryZcsF1";

}  // namespace tolvane::sealed
