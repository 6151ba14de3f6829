// What the tool says to the author: its errors, the interpreter's, and the
// report of a seal.
#include "tools/seal/seal.h"

#include "lock/floor.h"

#include <cmath>
#include <iostream>

namespace tolvane::seal {
namespace {

// The average wait: 172800 cycles of 1 to 10 s.
constexpr double average_wait = 172800 * 5.5;

// How many times faster the AVX-512 IFMA way squares than the 64-bit
// Montgomery way (its mulx kernel), and than GMP, on one core that has all
// three: build/floor_rate's ratios on an AMD EPYC with IFMA (IFMA 3.65 to
// 3.95 M/s, 64-bit 1.34 to 1.43 M/s, GMP 0.84 to 1.13 M/s).
constexpr double ifma_over_mont64 = 2.7;
constexpr double ifma_over_gmp = 3.9;
// How many times faster dedicated hardware squares than an IFMA core: the
// FPGA that solved the 2048-bit LCS35 puzzle in 2019, about 15 M
// squarings/s, against the best core measured here (docs/authors.md).
constexpr double fpga_over_ifma = 4;

// A rate measured with AVX-512 IFMA, the fastest way known for a core:
// what a faster core and dedicated hardware make of the floor.
void fastest_way(std::ostream& out, const locked& l, double floor) {
    if (l.measured != tolvane::lock::path::ifma) return;
    out << "tolvane-seal: the rate is AVX-512 IFMA's, the fastest way known for a core: a core "
           "twice as fast halves the floor ("
        << tolvane::floor::about(floor / 2) << "); an FPGA like the LCS35 solvers' opens it in "
        << "about a quarter (" << tolvane::floor::about(floor / fpga_over_ifma) << ")"
        << std::endl;
}

// A rate measured with a slower way than AVX-512 IFMA: what the floor is
// to players whose cores have it, and how to seal for them.
void slower_way(std::ostream& out, const locked& l, double floor) {
    using tolvane::lock::path;
    if (!l.measured || *l.measured == path::ifma) return;
    double faster = *l.measured == path::mont64 ? ifma_over_mont64 : ifma_over_gmp;
    out << "tolvane-seal: the rate is " << tolvane::lock::describe(*l.measured)
        << "'s, not AVX-512 IFMA's: players whose cores have IFMA do the work in about 1/"
        << faster << " of the floor (" << tolvane::floor::about(floor / faster)
        << "); to hold them for the floor, run tolvane-seal --measure on such a core and "
           "seal with the --rate that it prints"
        << std::endl;
}

}  // namespace

int fail(const std::string& why) {
    std::cerr << "tolvane-seal: " << why << "\n";
    return 1;
}

int usage_error(const std::string& why) {
    std::cerr << "tolvane-seal: " << why << " (see --help)\n";
    return 2;
}

std::string to_string(handle text) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    return utf8 ? std::string(utf8, static_cast<std::size_t>(len)) : std::string();
}

// The interpreter's error, as one line for the author.
std::string python_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ref t = ref::steal(type), v = ref::steal(value), b = ref::steal(tb);
    ref text = v ? ref::steal(PyObject_Str(v.ptr())) : ref{};
    return text ? to_string(text) : std::string("unknown error");
}

// "1.05 M squarings/s", as people read a rate.
std::string rate_text(double rate) {
    char text[64];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M squarings/s", rate / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.0f squarings/s", rate);
    }
    return text;
}

// Three lines for the author, more with a floor; on standard error when the
// constants went to standard output, so that they stay alone there.
void report(const options& opt, const sealed_message& s, const locked& l, const std::string& print,
            bool into_standard_output) {
    std::ostream& out = into_standard_output ? std::cerr : std::cout;
    out << "tolvane-seal: sealed " << s.bytes << (s.bytes == 1 ? " byte" : " bytes") << " into "
        << (opt.output_path.empty() ? "standard output" : opt.output_path) << " (key "
        << (s.key_given ? "given" : "drawn") << ", seed " << (s.seed_given ? "given" : "drawn")
        << ")\ntolvane-seal: fingerprint of the sealed header: " << print << std::endl;
    if (l.squarings == 0) {
        out << "tolvane-seal: no floor: the message is hidden, not locked, for its key is "
               "stored beside it; seal with --floor DURATION to lock it behind work"
            << std::endl;
        return;
    }
    double floor = static_cast<double>(l.squarings) / l.rate;
    out << "tolvane-seal: floor of " << std::llround(floor) << " s: " << l.squarings
        << " squarings at " << static_cast<long long>(l.rate) << " per second"
        << (l.measured ? " (this machine's: " + std::string(tolvane::lock::describe(*l.measured)) +
                             ", " + rate_text(l.rate) + ")"
                       : std::string(" (given)"))
        << "; the trapdoor is in " << trapdoor_path(opt, opt.output_path)
        << ": keep it, never commit or ship it" << std::endl;
    fastest_way(out, l, floor);
    slower_way(out, l, floor);
    if (floor > average_wait / 2) {
        std::cerr << "tolvane-seal: warning: the floor is more than half of the average "
                     "wait (11 days): most players will wait for the work, not the alarms\n";
    }
}

}  // namespace tolvane::seal
