// The one reader of the author's trapdoor file (lock/trapdoor_file.h).
#include "lock/trapdoor_file.h"

#include <cstdio>

namespace tolvane::trapdoor {
namespace {

// The file's first line without its line end; false when it cannot be read.
bool first_line(const char* path, std::string& line) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char chunk[512];
    bool ended = false;
    while (!ended && std::fgets(chunk, sizeof chunk, f)) {
        line += chunk;
        ended = line.ends_with('\n');
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (ended) line.pop_back();
    return !failed;
}

}  // namespace

bool key(const char* path, const char* modulus, lock::key_bytes& key) {
    std::string line;
    lock::number y, n;
    if (!first_line(path, line) || !lock::read_hex(line.c_str(), y) ||
        !lock::read_hex(modulus, n)) {
        return false;
    }
    key = lock::derive(y.get(), n.get());
    return true;
}

const char unreadable[] = "cannot read the trapdoor from ";

}  // namespace tolvane::trapdoor
