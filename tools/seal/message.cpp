// The message: read from its file or standard input, within the limit, as
// UTF-8 text.
#include "tools/seal/seal.h"
#include "tools/seal/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace tolvane::seal {
namespace {

// The most that is sealed: the program holds the message and the lists
// that decipher it in memory at the reveal, about 10 MB for each MB.
constexpr std::size_t message_limit = std::size_t{8} << 20;

// What reading may drop beyond the message: a byte-order mark and a CR LF.
constexpr std::size_t dropped_most = 5;

// The message as it is sealed. Reading stops one byte past the most that
// can be sealed, so a message over the limit still shows as over it.
std::optional<std::string> read_message(const std::string& path, std::string& why) {
    const std::size_t most = message_limit + dropped_most + 1;
    std::optional<std::string> data;
    if (path == "-") {
        if (::isatty(STDIN_FILENO)) {
            std::cerr << "tolvane-seal: reading the message from the terminal "
                         "(end with Ctrl-D)\n";
        }
        data = read_all(STDIN_FILENO, why, most);
    } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        data = read_all(fd, why, most);
        ::close(fd);
    }
    if (!data) return std::nullopt;
    std::string message = std::move(*data);
    if (message.starts_with("\xEF\xBB\xBF")) message.erase(0, 3);
    if (message.ends_with("\r\n")) {
        message.resize(message.size() - 2);
    } else if (message.ends_with("\n")) {
        message.pop_back();
    }
    return message;
}

bool is_utf8(const std::string& text) {
    ref decoded = ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    PyErr_Clear();
    return static_cast<bool>(decoded);
}

// The limit, said as the author measures files.
int too_large() {
    return fail("the message is larger than " + std::to_string(message_limit >> 20) + " MiB (" +
                std::to_string(message_limit) + " bytes), the most that is sealed");
}

}  // namespace

std::optional<int> take_message(const options& opt, progress_line& progress, std::string& message) {
    // Quiet while the author types at the terminal.
    if (opt.message_path != "-" || !::isatty(STDIN_FILENO)) progress.step("reading the message");
    std::string why;
    auto read = read_message(opt.message_path, why);
    if (!read) return fail("cannot read " + opt.message_path + ": " + why);
    if (read->size() > message_limit) return too_large();
    if (read->empty()) return fail("the message is empty");
    if (!is_utf8(*read)) return fail("the message is not UTF-8 text");
    message = std::move(*read);
    return std::nullopt;
}

}  // namespace tolvane::seal
