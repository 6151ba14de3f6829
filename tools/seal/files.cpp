// Files read whole and replaced whole: a header or a trapdoor is never left
// half written, whatever stops the tool.
#include "tools/seal/seal.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

namespace tolvane::seal {
namespace {

int cannot_write(const std::string& path, int error) {
    return fail("cannot write " + path + ": " + std::strerror(error));
}

// 0, or the errno of the first failing write.
int write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

// The mode that the file gets: the old file's permissions, else what the
// umask allows. Set-user-ID, set-group-ID and sticky bits mean nothing on a
// header and are not carried over.
mode_t file_mode(const std::string& path) {
    struct stat old;
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) return old.st_mode & 0777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The folder part of `path` up to its last slash, which it keeps ("a/",
// "/"), or nothing for a name in the current folder: a relative link
// target is read from the link's own folder, so it goes right after this.
std::string folder_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Best effort: the rename itself reaches the disk.
void sync_folder(const std::string& path) {
    std::string folder = folder_of(path);
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file that `path` names once its symbolic links are followed to the
// end of the chain; it need not exist yet. Empty, with `error` set, for a
// loop of links or a link that cannot be read.
std::string final_path(std::string path, int& error) {
    for (int hops = 0; hops < 40; ++hops) {  // the kernel's own limit
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
        if (len < 0 || len == PATH_MAX) {
            error = len < 0 ? errno : ENAMETOOLONG;
            return {};
        }
        target.resize(static_cast<std::size_t>(len));
        path = target.starts_with('/') ? target : folder_of(path) + target;
    }
    error = ELOOP;
    return {};
}

// The temporary file while it exists, for the stop signals' handler: a
// fixed buffer and a flag, which is all a handler may safely read.
char temporary[PATH_MAX + 1];

volatile std::sig_atomic_t temporary_exists = 0;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the temporary file and lets the signal end the process as it
// would have, so the caller still sees it in the status.
void remove_temporary_and_stop(int number) {
    if (temporary_exists) ::unlink(temporary);
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// While it lives, a stop signal (Ctrl-C, SIGTERM, a closed terminal)
// removes the temporary file before it ends the process. A signal that was
// ignored when the tool started (nohup) stays ignored.
class stop_guard {
public:
    stop_guard() {
        struct sigaction remove {};
        remove.sa_handler = remove_temporary_and_stop;
        sigemptyset(&remove.sa_mask);
        for (std::size_t k = 0; k < std::size(stop_signals); ++k) {
            sigaction(stop_signals[k], nullptr, &old_[k]);
            if (old_[k].sa_handler != SIG_IGN) sigaction(stop_signals[k], &remove, nullptr);
        }
    }
    stop_guard(const stop_guard&) = delete;
    stop_guard& operator=(const stop_guard&) = delete;
    ~stop_guard() {
        for (std::size_t k = 0; k < std::size(stop_signals); ++k) {
            sigaction(stop_signals[k], &old_[k], nullptr);
        }
    }

    // Runs `step` with the stop signals held, so that the file and the flag
    // that names it change together.
    template <class F>
    static void held(F step) {
        sigset_t stops, old;
        sigemptyset(&stops);
        for (int s : stop_signals) sigaddset(&stops, s);
        pthread_sigmask(SIG_BLOCK, &stops, &old);
        step();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

private:
    struct sigaction old_[std::size(stop_signals)];
};

// Replaces the regular file `path` whole: a temporary file in the same
// folder is written, flushed to the disk, closed and renamed over it. On
// any failure or stop the old file stays as it was and the temporary file
// is removed. `shown` is the name the author gave.
int replace_file(const std::string& shown, const std::string& path, const std::string& text) {
    std::string name = path + ".XXXXXX";
    if (name.size() >= sizeof temporary) return cannot_write(shown, ENAMETOOLONG);
    stop_guard guard;
    int fd = -1, error = 0;
    stop_guard::held([&] {
        std::memcpy(temporary, name.c_str(), name.size() + 1);
        fd = ::mkstemp(temporary);
        error = fd < 0 ? errno : 0;
        temporary_exists = fd >= 0;
    });
    if (fd < 0) return cannot_write(shown, error);
    error = write_all(fd, text);
    if (!error && ::fchmod(fd, file_mode(path)) != 0) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    stop_guard::held([&] {
        if (!error && ::rename(temporary, path.c_str()) != 0) error = errno;
        if (error) ::unlink(temporary);
        temporary_exists = 0;
    });
    if (error) return cannot_write(shown, error);
    sync_folder(path);
    return 0;
}

// A pipe, a terminal or another device: written into as it is, since
// replacing it would put a plain file where it stood.
int write_through(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return cannot_write(path, errno);
    int error = write_all(fd, text);
    if (::close(fd) != 0 && !error) error = errno;
    return error ? cannot_write(path, error) : 0;
}

// Where a name lands once its links are followed and its folder's name
// resolved; it need not exist yet.
std::string place(const std::string& path) {
    int error = 0;
    std::string target = final_path(path, error);
    if (target.empty()) return path;
    std::string folder = folder_of(target);
    char* real = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!real) return target;
    std::string resolved = std::string(real) + "/" + target.substr(folder.size());
    std::free(real);
    return resolved;
}

}  // namespace

// An open file up to `most` bytes, and no further: an endless input
// (/dev/zero) ends there too. The system's reason on failure.
std::optional<std::string> read_all(int fd, std::string& why, std::size_t most) {
    std::string data;
    char buffer[65536];
    while (data.size() < most) {
        std::size_t want = std::min(sizeof buffer, most - data.size());
        ssize_t got = ::read(fd, buffer, want);
        if (got == 0) return data;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

// Whether `path` is the file that standard output already writes to.
bool is_standard_output(const std::string& path) {
    struct stat file, out;
    return ::stat(path.c_str(), &file) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           file.st_dev == out.st_dev && file.st_ino == out.st_ino;
}

// Whether two names reach one file: by its identity when both exist (hard
// links too), else by where they land.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return place(a) == place(b);
}

bool folder_exists(const std::string& path, std::string& folder) {
    int error = 0;
    std::string target = final_path(path, error);
    if (target.empty()) return true;  // a loop of links: the write says so
    folder = folder_of(target);
    if (folder.empty()) return true;
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the constants where -o says: a regular file (or a new one) is
// replaced whole, through any symbolic links, which stay; anything else is
// written into.
int write_file(const std::string& path, const std::string& text) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return write_through(path, text);
    }
    int error = 0;
    std::string target = final_path(path, error);
    return target.empty() ? cannot_write(path, error) : replace_file(path, target, text);
}

int write_output(const std::string& path, const std::string& text) {
    if (path.empty()) {
        std::cout << text;
        return std::cout.flush() ? 0 : fail("cannot write to standard output");
    }
    return write_file(path, text);
}

}  // namespace tolvane::seal
