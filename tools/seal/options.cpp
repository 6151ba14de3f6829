// The command line: its parsing, the usage text, and what the seal refuses
// before it reads the message.
#include "tools/seal/seal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>

namespace tolvane::seal {
namespace {

// Printed verbatim by -h and --help; the seed range, the 64-byte key length, the 32-byte
// --open-with key and the floor units it states must stay in step with parse_seed, given_key,
// key_of and parse_duration.
constexpr const char* usage = R"(usage: tolvane-seal [-o FILE] [--key BASE64] [--seed N]
                     [--floor DURATION [--rate R | --path WAY] [--trapdoor FILE]]
                     [MESSAGE_FILE]
       tolvane-seal --measure [--path WAY]
       tolvane-seal --open HEADER [--trapdoor FILE | --open-with KEY]
       tolvane-seal --fingerprint FILE

Seals a message into tolvane: enciphers it with the program's own cipher,
deciphers it again to prove the round trip, and writes the constants file
that the program compiles in, with ciphertext, key and seed sealed anew
with ChaCha20-Poly1305 on each seal. The message itself is never written.

  MESSAGE_FILE   the message, UTF-8 text; "-" or none reads standard input.
                 A UTF-8 byte-order mark at its start and one line end at
                 its very end are dropped; at most 8 MiB (8388608 bytes)
                 are sealed.
  -o FILE, --output FILE
                 write the constants to FILE (default: standard output);
                 FILE is replaced whole, or left as it was if writing fails
                 or the tool is stopped; through a symbolic link the file it
                 points to is replaced and the link stays; a pipe or a
                 device (/dev/stdout) is written into
  --key BASE64   the key: 64 bytes as Base64 text; line breaks and blanks
                 are ignored, so the output of `base64` works as it is
                 (default: fresh from the system's secure random source)
  --seed N       the seed, a whole number from 4294967296 to 8589934591
                 (default: fresh from the system's secure random source)
  --floor DURATION
                 lock the message behind work that takes a player's machine
                 about this long: 90s, 45m, 36h, 2d, or a number of seconds,
                 at least one second. Without it, the box's key is stored
                 beside it: the message is hidden, not locked
  --rate R       squarings per second that the floor assumes (default:
                 this machine's rate, measured with the fastest way of
                 squaring that its core offers, the way the program runs)
  --path WAY     measure the rate with this way of squaring instead: ifma
                 (AVX-512 IFMA), mont64 (64-bit Montgomery) or gmp (GMP);
                 one that this machine's core lacks is refused
  --measure      print the way of squaring and the rate that a floor sealed
                 here would take, and nothing else: measure on a machine like
                 your players' and seal with --rate
  --trapdoor FILE
                 with --floor: where the author's trapdoor goes, which opens
                 the header at once (default: the output file's name and
                 ".trapdoor"); never commit or ship it. With --open: where
                 it is read from (the same default)
  --open HEADER  check a constants file: print its ciphertext, key and seed,
                 one a line, or fail when it does not open
  --open-with KEY
                 with --open: try this key (32 bytes as Base64 text) on the
                 box instead of the stored key or the trapdoor's
  --fingerprint FILE
                 print the fingerprint of the constants file FILE, as the
                 seal prints it after sealing, and nothing else
  -h, --help     show this text

Options also take the form --seed=N, --key=BASE64, -o=FILE, --output=FILE,
--floor=DURATION, --rate=R, --path=WAY, --trapdoor=FILE, --open=HEADER,
--open-with=KEY.

To re-seal the program with your own message (kept outside the source
folder), from the source folder:

  ./build/tolvane-seal -o story/sealed.h ~/message.txt
  cmake --build build -j2 --target rehearse

and, once the rehearsal shows it, commit story/sealed.h before building
the package: every step is in docs/authors.md.
)";

// The option that takes a value, if `arg` is one ("--seed" or "--seed=N").
// `inline_value` receives the text after "=", when there is one.
std::optional<std::string> valued_option(const std::string& arg,
                                         std::optional<std::string>& inline_value) {
    // Each name is matched bare or followed by "=", so "--open-with=K" never matches "--open":
    // "--open-with" does not start with "--open=", and the order of the list does not matter.
    for (const char* name :
         {"-o", "--output", "--key", "--seed", "--floor", "--rate", "--path", "--trapdoor",
          "--open", "--open-with"}) {
        std::string n = name;
        if (arg == n) return n;
        if (arg.starts_with(n + "=")) {
            // "--seed=" leaves an empty but present value, so parse does not take the next
            // argument as the value; only -o rejects an empty value afterwards.
            inline_value = arg.substr(n.size() + 1);
            return n;
        }
    }
    // Flags without a value, such as --measure or -h, and every unknown name end here, and parse
    // handles or rejects them.
    return std::nullopt;
}

// Stores the floor's options; the others are parse's.
void floor_option(const std::string& name, const std::string& value, options& opt) {
    // Each name sets at most one field, and a name not listed is ignored. A repeated option
    // overwrites the earlier value, so "--floor 2d --floor 90s" leaves "90s".
    if (name == "--floor") opt.floor = value;
    if (name == "--rate") opt.rate = value;
    if (name == "--path") opt.path = value;
    if (name == "--trapdoor") opt.trapdoor = value;
    if (name == "--open") opt.open = value;
    if (name == "--open-with") opt.open_with = value;
}

std::optional<std::uint64_t> parse_seed(const std::string& text) {
    std::uint64_t v = 0;
    // from_chars rejects a sign, a blank and trailing text: "5e9" stops at 'e' and fails. A value
    // past 64 bits reports an error instead of wrapping.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // The range is 2^32 to 2^33 - 1, so "4294967295" fails and "4294967296" passes.
    if (v < seed_min || v > seed_max) return std::nullopt;
    return v;
}

// The key as other tools write it: line breaks and blanks are no part of it.
std::string without_blanks(const std::string& text) {
    std::string kept;
    for (char c : text) {
        // The six C whitespace characters are dropped anywhere in the text, so base64 output
        // wrapped at 76 columns joins back into one string.
        if (!std::strchr(" \t\n\r\v\f", c)) kept += c;
    }
    return kept;
}

int distinct_bytes(handle raw) {
    const char* data = PyBytes_AS_STRING(raw.ptr());
    // The set keeps each byte value once: an all-zero key gives 1, and 64 different bytes give 64.
    std::set<unsigned char> seen(data, data + PyBytes_GET_SIZE(raw.ptr()));
    return static_cast<int>(seen.size());
}

// A given key, checked: 64 bytes once decoded. A key of few byte values
// passes with a warning: an all-zero key leaves the message readable.
std::optional<int> given_key(const std::string& text, ref& key) {
    std::string cleaned = without_blanks(text);
    // Decoding goes through Python's base64 module. If the import fails, that failure is reported;
    // if building the call fails, it shows up as a missing result at the check below.
    ref base64 = ref::steal(PyImport_ImportModule("base64"));
    if (!base64) return fail(python_error());
    ref decoder = ref::steal(PyObject_GetAttrString(base64.ptr(), "b64decode"));
    ref args = ref::steal(Py_BuildValue("(s)", cleaned.c_str()));
    // validate=True makes b64decode reject any character outside the Base64 alphabet instead of
    // skipping it. Blanks were removed beforehand, so only real garbage fails.
    ref strict = ref::steal(Py_BuildValue("{s:O}", "validate", Py_True));
    ref raw = decoder && args && strict
                  ? ref::steal(PyObject_Call(decoder.ptr(), args.ptr(), strict.ptr()))
                  : ref{};
    if (!raw || !PyBytes_Check(raw.ptr()) || PyBytes_GET_SIZE(raw.ptr()) != key_bytes) {
        // Any pending interpreter error is cleared so that this usage error is the only one
        // reported. This covers a bad decode as well as a wrong length: 64 bytes are 88 Base64
        // characters ending in "==".
        PyErr_Clear();
        return usage_error("--key must be the Base64 text of exactly 64 bytes");
    }
    // Fewer than 16 distinct values only warns; the key is still accepted.
    if (int values = distinct_bytes(raw); values < 16) {
        std::cerr << "tolvane-seal: warning: the key has only " << values
                  << (values == 1 ? " distinct byte value" : " distinct byte values")
                  << "; a weak key can leave the message readable in "
                     "the ciphertext\n";
    }
    // What is kept is the cleaned Base64 text, not the decoded bytes.
    key = ref::steal(PyUnicode_FromString(cleaned.c_str()));
    return key ? std::nullopt : std::optional<int>(fail(python_error()));
}

// The shortest floor: under a second the work is done before the program
// has printed its banner.
constexpr double shortest_floor = 1;

// A duration as --floor takes it: 90s, 45m, 36h, 2d, or plain seconds.
std::optional<double> parse_duration(const std::string& text) {
    double value = 0;
    // The unit is whatever follows the number: "36h" gives 36 and "h", so 36 * 3600 = 129600 s,
    // and "1.5" gives 1.5 s with the empty unit.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    std::string unit(end, text.data() + text.size());
    // This rejects zero, negatives ("-5" parses, then fails here), and the "inf" and "nan" that
    // from_chars accepts.
    if (ec != std::errc{} || !(value > 0) || !std::isfinite(value)) return std::nullopt;
    for (auto [name, seconds] : {std::pair{"", 1}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}}) {
        // The unit must match exactly, so "2days" or "2 d" fails.
        if (unit == name) return value * seconds;
    }
    return std::nullopt;
}

std::optional<double> parse_rate(const std::string& text) {
    double value = 0;
    // Unlike a duration, a rate takes no unit. Any trailing text fails, and a value below 1, such
    // as "0.5", is refused.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || !(value >= 1) ||
        !std::isfinite(value)) {
        return {};
    }
    return value;
}

// Whether the trapdoor would go where the header goes: the header would
// overwrite it, or ship it.
bool trapdoor_meets_header(const options& opt) {
    // With no -o the header goes to standard output, so the only clash is a trapdoor path that is
    // standard output itself. Otherwise the question is whether both paths reach one file, as
    // same_file judges it.
    std::string trapdoor = trapdoor_path(opt, opt.output_path);
    return opt.output_path.empty() ? is_standard_output(trapdoor)
                                   : same_file(trapdoor, opt.output_path);
}

std::optional<int> check_path(const std::string& name, tolvane::lock::path& how) {
    // The name is parsed first, then checked against this machine's core, so an unknown name and a
    // missing feature get different messages.
    if (!tolvane::lock::parse_path(name.c_str(), how)) {
        return usage_error("--path takes ifma, mont64 or gmp");
    }
    if (!tolvane::lock::available(how)) {
        return usage_error("--path " + name + " (" + tolvane::lock::describe(how) +
                           ") is not available on this machine's core");
    }
    return std::nullopt;
}

}  // namespace

// Parses the command line; returns an exit status when the run ends here.
std::optional<int> parse(int argc, char** argv, options& opt) {
    // Options and the message file may come in any order. Only the first argument that is not an
    // option is the message; a second one is refused.
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        std::optional<std::string> v;
        if (arg == "-h" || arg == "--help") {
            // Help ends the run at once with status 0. Arguments after it are never looked at.
            std::cout << usage;
            return 0;
        } else if (arg == "--measure") {
            opt.measure = true;
        } else if (auto name = valued_option(arg, v)) {
            // A separate value is taken even when it starts with "-", so "--key -abc" reads "-abc"
            // as the key.
            if (!v && k + 1 < argc) v = argv[++k];
            if (!v) return usage_error(*name + " needs a value");
            if (*name == "-o" || *name == "--output") {
                // An unset variable in -o="$OUT" names no file: not standard output.
                if (v->empty()) return usage_error("the file name given to " + *name + " is empty");
                opt.output_path = *v;
            }
            if (*name == "--key") opt.key = *v;
            if (*name == "--seed") opt.seed = *v;
            floor_option(*name, *v, opt);
        } else if ((arg.size() > 1 && arg[0] == '-') || opt.message_given) {
            return usage_error("unexpected argument '" + arg + "'");
        } else {
            opt.message_path = arg;
            opt.message_given = true;
        }
    }
    return std::nullopt;
}

// Options that do nothing where they stand, or that clash.
std::optional<int> check_combination(const options& opt) {
    // --measure allows --path alone. Any option that would seal or open alongside it is refused.
    if (opt.measure && (opt.message_given || !opt.output_path.empty() || opt.key || opt.seed ||
                        opt.floor || opt.rate || opt.trapdoor || opt.open_with)) {
        return usage_error("--measure takes no other option than --path");
    }
    if (opt.rate && !opt.floor) return usage_error("--rate needs --floor");
    if (opt.trapdoor && !opt.floor) return usage_error("--trapdoor needs --floor (or --open)");
    if (opt.path && !opt.floor && !opt.measure) {
        return usage_error("--path needs --floor or --measure");
    }
    // A given rate and a way to measure one contradict each other, so only one is allowed.
    if (opt.path && opt.rate) return usage_error("--path measures the rate that --rate gives: give one");
    // Every check below concerns a floor.
    if (!opt.floor) return std::nullopt;
    // Without -o there is no output name to derive the trapdoor's name from, so it must be named.
    if (opt.output_path.empty() && !opt.trapdoor) {
        return usage_error("--floor with the constants on standard output needs --trapdoor");
    }
    if (trapdoor_meets_header(opt)) {
        return usage_error("--trapdoor names the file that the constants go to: keep the "
                           "trapdoor in a file of its own");
    }
    return std::nullopt;
}

// Each option's value, as it will be used.
std::optional<int> check_values(const options& opt, settings& set) {
    // The floor is parsed before the rate because the too_long check needs both. It relies on
    // check_combination having refused --rate without --floor, so *set.floor is set whenever
    // set.rate is.
    if (opt.floor && !(set.floor = parse_duration(*opt.floor))) {
        return usage_error("--floor takes a duration: 90s, 45m, 36h, 2d or seconds");
    }
    // "0.5s" parses to 0.5 and is refused here; "1s" and "1" pass.
    if (set.floor && *set.floor < shortest_floor) {
        return usage_error("--floor must be one second or more");
    }
    if (opt.rate && !(set.rate = parse_rate(*opt.rate))) {
        return usage_error("--rate takes a number of squarings per second, at least 1");
    }
    if (set.rate && too_long(*set.floor, *set.rate)) return too_long_error();
    if (opt.path) {
        // Without --path, set.how keeps its default, the fastest way this core offers.
        if (auto status = check_path(*opt.path, set.how)) return status;
    }
    if (opt.seed && !(set.seed = parse_seed(*opt.seed))) {
        return usage_error("--seed must be a whole number from 4294967296 to 8589934591");
    }
    // The key comes last, and its status is returned as is: a usage error, an interpreter failure,
    // or nothing when it is accepted.
    if (opt.key) return given_key(*opt.key, set.key);
    return std::nullopt;
}

}  // namespace tolvane::seal
