/*
 * The IFMA way, always unusable here: fastest() passes it over, and its square does nothing.
 */
#include "story/montgomery.h"
namespace tolvane::lock::montgomery::ifma {
bool usable() noexcept { return false; }
void square(const modulus&, std::uint64_t*, std::uint64_t) noexcept {}
}
