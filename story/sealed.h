// The stored message, enciphered by tolvane-seal and sealed as
// lock/box.h says. Re-seal instead of editing: see docs/authors.md.
#pragma once

#include <cstdint>

namespace tolvane::sealed {

// The floor's puzzle (none when squarings is 0), and the box's key,
// stored only when there is no floor.
inline constexpr std::uint64_t squarings = 0ull;
inline constexpr std::uint64_t check = 0ull;
inline constexpr char modulus[] = "";
inline constexpr char base[] = "";
inline constexpr char key[] = "3c67ILNV/vuyteRK0fEaLaiYpSkaVAjR1iJGkEx24ck=";
inline constexpr char nonce[] = "3yS+Z4EqD3yZtHRo";
inline constexpr char box[] =
    "qj1fSW4rGZa/+u2xHEJGxCS3tlqwwONN0c39/+YJC55+86tPvQc/rInnqZLBkSf7H3gP6x/vcWO13F8isa9Keuz4FSPNJJeP6cpK+NPxt2rZ4fqUdOIsyxQ5ISGyfKqgW72hqb1POS+FaraEL+Zo3PwzYyo+P9J+XPJZsRZZ94Txp6oqh0LJAB5/7gOrkPQS9UMLzNQ0BjQ9AWsG+QFHpkh1+6FMdVp/EK0p87pvmwnFoC3LuILgHooTPfFWtatQ2425ghWGjTGqr2izpywrihTHezNxhdzBMUivQDlhUrcrlLwOt2UEorpARZy0IWcp";

}  // namespace tolvane::sealed
