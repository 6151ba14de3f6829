// The author's trapdoor file, as the seal writes it: y, then N's factors, a
// line each. Its one reader, linked into the seal and the rehearsal builds
// alone: the shipped program holds no reader of a trapdoor.
#pragma once

#include "lock/box.h"

namespace tolvane::trapdoor {

// What reading a trapdoor for a puzzle found.
enum class found {
    key,           // the box's key
    unreadable,    // no file, a line that is not a number, N not one, or y not below N
    another_lock,  // its factors do not multiply to this puzzle's N
};

// The box's key from the trapdoor at `path`, for the puzzle whose N is
// `modulus` (hexadecimal): only a file whose factors are N's and whose y
// is below N gives one.
found key(const char* path, const char* modulus, lock::key_bytes& key);

// Why key() failed, as both of its readers say it, before the file's name.
// An array of its own, not a function's result: the package suite looks
// for these letters in the rehearsal build, and a compiler may build a
// short string from immediate values, leaving no such text in the file.
extern const char unreadable[];

}  // namespace tolvane::trapdoor
