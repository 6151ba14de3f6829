// The cipher `encrypt`, and the stored message that the reveal deciphers.
#pragma once

#include "host/module.h"
#include "host/ref.h"

namespace tolvane {

extern const part cipher_part;

// The function object `encrypt`, not bound anywhere; null with an exception
// pending.
ref make_encrypt() noexcept;
// make_encrypt, bound as the module global `encrypt`. 0, or -1 with an
// exception pending.
int define_encrypt() noexcept;

// The reveal's arguments: the stored ciphertext, key and seed, out of their
// box (with a floor, once its work is done) and made into objects only now,
// for the reveal alone. Null with an exception pending.
ref reveal_args() noexcept;

}  // namespace tolvane
