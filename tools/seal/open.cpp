// --open: a header checked by opening its box with its stored key, the
// author's trapdoor, or a key given.
#include "tools/seal/seal.h"

#include "lock/trapdoor_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tolvane::seal {
namespace {

// The box's key: the stored one, or the one that the author's trapdoor gives.
std::optional<int> key_of(const options& opt, const locked& l, lock::key_bytes& key) {
    if (l.squarings == 0 || opt.open_with) {
        if (!lock::decode_key(opt.open_with ? *opt.open_with : l.key, key)) {
            return fail(opt.open_with ? "--open-with takes 32 bytes as Base64 text"
                                      : "the header's key is damaged");
        }
        return std::nullopt;
    }
    std::string path = trapdoor_path(opt, *opt.open);
    if (trapdoor::key(path.c_str(), l.modulus.c_str(), key) != trapdoor::found::key) {
        return fail(trapdoor::unreadable + path);
    }
    return std::nullopt;
}

}  // namespace

// --open: the three values of a header, one a line, if it opens.
int open_header(const options& opt) {
    std::string why, plain;
    int fd = *opt.open == "-" ? STDIN_FILENO : ::open(opt.open->c_str(), O_RDONLY | O_CLOEXEC);
    auto text = fd < 0 ? std::nullopt : read_all(fd, why);
    if (fd > STDIN_FILENO) ::close(fd);
    if (!text) return fail("cannot read " + *opt.open + ": " + std::strerror(errno));
    auto l = read_header(*text);
    if (!l) return fail(*opt.open + " is not a constants file of tolvane-seal");
    lock::key_bytes key{};
    if (auto status = key_of(opt, *l, key)) return *status;
    const lock::puzzle p{l->modulus.c_str(), l->base.c_str(), l->squarings, l->check};
    if (!lock::open_stored(key, l->nonce, l->box, p, plain)) {
        return fail(*opt.open + " does not open: its lock or its stored values were altered");
    }
    std::cout << plain << "\n";
    return std::cout.flush() ? 0 : fail("cannot write to standard output");
}

}  // namespace tolvane::seal
