// The author's trapdoor file, as the seal writes it: y, then N's factors, a
// line each. Its one reader, linked into the seal and the rehearsal builds
// alone: the shipped program holds no reader of a trapdoor.
#pragma once

#include "lock/box.h"

#include <string>

namespace tolvane::trapdoor {

// The box's key from the trapdoor at `path`, for the puzzle whose N is
// `modulus` (hexadecimal); false when the file cannot be read or its first
// line, or N, is not a number.
bool key(const char* path, const char* modulus, lock::key_bytes& key);

// Why key() failed, as both of its readers say it, before the file's name.
// An array of its own, not a function's result: the package suite looks
// for these letters in the rehearsal build, and a compiler may build a
// short string from immediate values, leaving no such text in the file.
extern const char unreadable[];

}  // namespace tolvane::trapdoor
