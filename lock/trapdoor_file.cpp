// The one reader of the author's trapdoor file (lock/trapdoor_file.h).
#include "lock/trapdoor_file.h"

#include <cstdio>
#include <string>

namespace tolvane::trapdoor {
namespace {

// The file's first `count` lines without their line ends (fewer when it
// has fewer); false when it cannot be read.
bool first_lines(const char* path, std::string* lines, int count) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char chunk[512];
    for (int i = 0; i < count; ++i) {
        bool ended = false;
        while (!ended && std::fgets(chunk, sizeof chunk, f)) {
            lines[i] += chunk;
            ended = lines[i].ends_with('\n');
        }
        if (ended) lines[i].pop_back();
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return !failed;
}

}  // namespace

// A y of another N would give a key all the same; so would a y at or above
// N, which derive() refuses. The factors tell the trapdoor of this puzzle
// from another's.
found key(const char* path, const char* modulus, lock::key_bytes& key) {
    std::string lines[3];
    lock::number y, p, q, n;
    if (!first_lines(path, lines, 3) || !lock::read_hex(lines[0].c_str(), y) ||
        !lock::read_hex(lines[1].c_str(), p) || !lock::read_hex(lines[2].c_str(), q) ||
        !lock::read_hex(modulus, n)) {
        return found::unreadable;
    }
    mpz_mul(p.get(), p.get(), q.get());
    if (mpz_cmp(p.get(), n.get()) != 0) return found::another_lock;
    return lock::derive(y.get(), n.get(), key) ? found::key : found::unreadable;
}

const char unreadable[] = "cannot read the trapdoor from ";

}  // namespace tolvane::trapdoor
