// tolvane-seal: enciphers an author's message with the module's own cipher
// and writes the constants file that the program compiles in. Each step is
// a file of tools/seal/ (seal.h names them).
#include "tools/seal/seal.h"
#include "tools/seal/progress.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

namespace tolvane::seal {
namespace {

int run(const options& opt) {
    settings set;
    if (auto status = check_combination(opt)) return *status;
    if (auto status = check_values(opt, set)) return *status;
    if (opt.open) return open_header(opt, set);
    if (opt.measure) return show_rate(set);
    progress_line progress;
    std::string message;
    if (auto status = take_message(opt, progress, message)) return *status;
    sealed_message sealed;
    if (auto status = seal(opt, set, message, progress, sealed)) return *status;
    // Asked before the output file is replaced, which gives it a new identity.
    bool into_standard_output = opt.output_path.empty() || is_standard_output(opt.output_path);
    locked box;
    if (auto status = lock_values(set, sealed, box)) return *status;
    std::string print;
    if (auto status = write_sealed(opt, box, print)) return *status;
    report(opt, sealed, box, print, into_standard_output);
    return 0;
}

// The file that --fingerprint names, when that is what the tool is asked.
std::optional<std::string> fingerprint_request(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--fingerprint") == 0) return argv[2];
    if (argc == 2 && std::strncmp(argv[1], "--fingerprint=", 14) == 0) return argv[1] + 14;
    return std::nullopt;
}

// The tool's interpreter runs isolated: no environment variables, no site
// or user site, nothing on the search path but the standard library, so
// nothing in the environment can stand in for the modules that make the
// key and seed. The program itself keeps the default configuration.
void start_interpreter(const char* program) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.site_import = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, program);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
}

}  // namespace

}  // namespace tolvane::seal

int main(int argc, char** argv) {
    using namespace tolvane::seal;
    if (auto path = fingerprint_request(argc, argv)) {
        start_interpreter(argv[0]);
        int status = show_fingerprint(*path);
        return Py_FinalizeEx() < 0 && status == 0 ? 1 : status;
    }
    options opt;
    if (auto status = parse(argc, argv, opt)) return *status;
    // A file-size limit then fails the write, which leaves the old file alone.
    std::signal(SIGXFSZ, SIG_IGN);
    start_interpreter(argv[0]);
    int status = run(opt);
    if (Py_FinalizeEx() < 0 && status == 0) status = 1;
    return status;
}
