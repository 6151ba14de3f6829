// The sealing tool's shared declarations: what its steps pass to each other,
// and the step that each file of tools/seal/ gives. A step answers an exit
// status when the run ends there (after saying why), or nothing.
#pragma once

#include "host/ref.h"
#include "lock/box.h"
#include "lock/ways.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::seal {

using tolvane::handle;
using tolvane::ref;

constexpr std::uint64_t seed_min = 4294967296ull;  // 2**32: ten digits, 33 bits
constexpr std::uint64_t seed_max = 8589934591ull;  // 2**33 - 1
constexpr Py_ssize_t key_bytes = 64;

struct options {
    std::string message_path = "-";
    bool message_given = false;
    std::string output_path;
    std::optional<std::string> key;
    std::optional<std::string> seed;
    std::optional<std::string> floor, rate, path, trapdoor, open, open_with;
    bool measure = false;
};

struct sealed_message {
    std::string ciphertext, key, seed;  // as the reveal passes them to encrypt
    std::size_t bytes = 0;
    bool key_given = false, seed_given = false;
};

// The options' values, checked before the message is read: a typing slip
// costs no wait for a large message's enciphering or a FIFO's writer.
struct settings {
    ref key;                            // the given key's text; none: drawn
    std::optional<std::uint64_t> seed;  // none: drawn
    std::optional<double> floor, rate;  // seconds; squarings per second
    tolvane::lock::path how = tolvane::lock::fastest();
};

// The sealed box and the puzzle that locks it, as the header stores them.
struct locked {
    std::uint64_t squarings = 0, check = 0;  // no floor: 0
    std::string modulus, base;               // hexadecimal; empty without a floor
    std::string key, nonce, box;             // Base64; the key only without a floor
    std::string trapdoor;                    // y, p and q, a line each: the author's alone
    double rate = 0;                         // squarings per second, with a floor
    std::optional<tolvane::lock::path> measured;  // the way that measured the rate here
};

class progress_line;

// say.cpp: the author is told why, and the run ends with 1 (a failure) or 2
// (a command line that does not hold).
int fail(const std::string& why);
int usage_error(const std::string& why);
std::string to_string(handle text);
// The interpreter's error, as one line for the author.
std::string python_error();
// "1.05 M squarings/s", as people read a rate.
std::string rate_text(double rate);
// Three lines for the author, more with a floor; on standard error when the
// constants went to standard output, so that they stay alone there.
void report(const options& opt, const sealed_message& s, const locked& l, const std::string& print,
            bool into_standard_output);

// options.cpp
std::optional<int> parse(int argc, char** argv, options& opt);
std::optional<int> check_combination(const options& opt);
std::optional<int> check_values(const options& opt, settings& set);

// message.cpp: the message as it is sealed, checked.
std::optional<int> take_message(const options& opt, progress_line& progress, std::string& message);

// encipher.cpp
std::optional<int> seal(const options& opt, const settings& set, const std::string& message,
                        progress_line& progress, sealed_message& out);

// lock.cpp
bool too_long(double floor, double rate);
int too_long_error();
std::optional<int> lock_values(const settings& set, const sealed_message& s, locked& out);
int show_rate(const settings& set);
std::string trapdoor_path(const options& opt, const std::string& header);
int write_trapdoor(const std::string& path, const locked& l);

// header.cpp
std::string constants_file(const locked& l);
// The values of a constants file, or nothing when it is not one.
std::optional<locked> read_header(const std::string& text);
// Writes the header where -o says, and the trapdoor with a floor.
std::optional<int> write_sealed(const options& opt, const locked& box, std::string& print);
std::optional<std::string> fingerprint(const std::string& text);
int show_fingerprint(const std::string& path);

// open.cpp
int open_header(const options& opt);

// files.cpp
std::optional<std::string> read_all(int fd, std::string& why,
                                    std::size_t most = std::string::npos);
bool is_standard_output(const std::string& path);
bool same_file(const std::string& a, const std::string& b);
int write_file(const std::string& path, const std::string& text);
int write_output(const std::string& path, const std::string& text);

}  // namespace tolvane::seal
