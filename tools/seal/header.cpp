// The constants file that the program compiles in (story/sealed.h): its
// writer and its reader side by side, and its fingerprint.
#include "tools/seal/seal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <sstream>

namespace tolvane::seal {
namespace {

// The text of the constant `name` in a constants file: a string's letters or
// a number's digits; nothing when it is missing.
std::optional<std::string> constant(const std::string& header, const std::string& name) {
    for (const char* form : {"[] =", " ="}) {
        auto at = header.find(" " + name + form);
        if (at == std::string::npos) continue;
        auto from = header.find_first_of("\"0123456789", at + name.size() + 1);
        if (from == std::string::npos) return std::nullopt;
        if (header[from] != '"') return header.substr(from, header.find('u', from) - from);
        auto end = header.find('"', from + 1);
        if (end == std::string::npos) return std::nullopt;
        return header.substr(from + 1, end - from - 1);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> whole_number(const std::optional<std::string>& text) {
    std::uint64_t v = 0;
    if (!text) return std::nullopt;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return v;
}

}  // namespace

// The constants file: the puzzle, the key when there is no floor, and the
// box that holds the three values in the order the reveal passes them.
std::string constants_file(const locked& l) {
    std::ostringstream f;
    f << "// The stored message, enciphered by tolvane-seal and sealed as\n"
         "// lock/box.h says. Re-seal instead of editing: see docs/authors.md.\n"
         "#pragma once\n\n"
         "#include <cstdint>\n\n"
         "namespace tolvane::sealed {\n\n"
         "// The floor's puzzle (none when squarings is 0), and the box's key,\n"
         "// stored only when there is no floor.\n"
      << "inline constexpr std::uint64_t squarings = " << l.squarings << "ull;\n"
      << "inline constexpr std::uint64_t check = " << l.check << "ull;\n"
      << "inline constexpr char modulus[] = \"" << l.modulus << "\";\n"
      << "inline constexpr char base[] = \"" << l.base << "\";\n"
      << "inline constexpr char key[] = \"" << l.key << "\";\n"
      << "inline constexpr char nonce[] = \"" << l.nonce << "\";\n"
      << "inline constexpr char box[] =\n    \"" << l.box << "\";\n\n"
      << "}  // namespace tolvane::sealed\n";
    return f.str();
}

// The values of a constants file as constants_file writes them; nothing
// when one is missing.
std::optional<locked> read_header(const std::string& text) {
    auto squarings = whole_number(constant(text, "squarings"));
    auto check = whole_number(constant(text, "check"));
    auto modulus = constant(text, "modulus"), base = constant(text, "base");
    auto key = constant(text, "key"), nonce = constant(text, "nonce"), box = constant(text, "box");
    if (!squarings || !check || !modulus || !base || !key || !nonce || !box) return std::nullopt;
    return locked{*squarings, *check, *modulus, *base, *key, *nonce, *box, {}, 0, std::nullopt};
}

// The trapdoor first, with a floor, then the header that needs it; the
// header's fingerprint into `print`.
std::optional<int> write_sealed(const options& opt, const locked& box, std::string& print) {
    if (opt.floor) {
        if (int status = write_trapdoor(trapdoor_path(opt, opt.output_path), box)) return status;
    }
    std::string text = constants_file(box);
    auto printed = fingerprint(text);
    if (!printed) return fail(python_error());
    if (int status = write_output(opt.output_path, text)) return status;
    print = *printed;
    return std::nullopt;
}

// The fingerprint of the constants file: the first 16 hexadecimal digits
// of its SHA-256. The one place it is computed: the rehearsal and the
// package step ask this tool for it (--fingerprint).
std::optional<std::string> fingerprint(const std::string& text) {
    ref hashlib = ref::steal(PyImport_ImportModule("hashlib"));
    ref digest = hashlib ? ref::steal(PyObject_CallMethod(hashlib.ptr(), "sha256", "y#",
                                                          text.data(),
                                                          static_cast<Py_ssize_t>(text.size())))
                         : ref{};
    ref hex = digest ? ref::steal(PyObject_CallMethod(digest.ptr(), "hexdigest", nullptr)) : ref{};
    if (!hex) return std::nullopt;
    return to_string(hex).substr(0, 16);
}

// --fingerprint FILE: the fingerprint of a constants file, alone on
// standard output, for the rehearsal and the package step to show.
int show_fingerprint(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot read " + path + ": " + std::strerror(errno));
    std::string why;
    auto text = read_all(fd, why);
    ::close(fd);
    if (!text) return fail("cannot read " + path + ": " + why);
    auto print = fingerprint(*text);
    if (!print) return fail(python_error());
    std::cout << *print << std::endl;
    return std::cout ? 0 : fail("cannot write to standard output");
}

}  // namespace tolvane::seal
