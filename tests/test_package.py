"""The package for players, and how the build configures itself.

The package is built with CPack, unpacked into a folder whose path holds a
blank and run from another folder with nothing but PATH in its environment,
where this machine's CPython cannot be seen: in a private mount namespace
with an empty file system over it, where the machine allows that.
"""
import ast
import contextlib
import fcntl
import functools
import glob
import importlib.util
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import termios
import time
import tty
import pty
import unittest

from harness import support
from harness.support import alarm, header
import sleep_watch
from test_authors import GUIDE, authors_steps

ROOT = support.ROOT
sys.path.insert(0, os.path.join(ROOT, "tools"))
import trace_imports  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "packaging"))
import stage  # noqa: E402
import bare_root  # noqa: E402

CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")
CPACK = os.path.join(os.path.dirname(shutil.which(CMAKE) or CMAKE), "cpack")
SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
# The package without its message, and the sealed message, which is random
# bytes to the compressor: the limit follows the message that is sealed.
MAX_SIZE = 8 * 1024 * 1024 + os.path.getsize(os.path.join(ROOT, "story", "sealed.h"))
# What a caught cheat leaves: the start-up lines before the test, the line.
STARTUP = f"{support.BANNER}\n{support.SCAN_START}\n".encode()
# The program that players get: never a rehearsal build.
SHIPPED = os.path.join(support.BUILD, "tolvane")
PYLIB = "lib/python3.10"
TOP = re.compile(r"^tolvane-[0-9.]+-Linux-[^/]+$")
# What a player's package must never carry.
NOT_SHIPPED = re.compile(r"(^|/)(tests?|idlelib|tkinter|turtledemo|lib2to3|ensurepip|"
                         r"distutils|site-packages|config-3\.10[^/]*|tolvane-seal|"
                         r"unit_tests|rehearsal)(/|$)")

# The system's own libraries, which the package must never carry.
GLIBC = re.compile(r"^(ld-linux-x86-64\.so\.2|lib(c|m|dl|pthread|rt|util)\.so\.\d+)$")
# What the C runtime's start files define in any program.
C_START = {"_start", "_IO_stdin_used", "__data_start", "data_start", "__bss_start", "_edata",
           "_end"}

# Reports where the interpreter found its library. Only the check's copy of
# the package gets it, through the interpreter's own site import.
REPORT = """
import atexit, sys
def _report():
    files = [getattr(m, "__file__", None) for m in list(sys.modules.values())]
    sys.stderr.write("REPORT " + repr({"prefix": sys.prefix, "exec_prefix": sys.exec_prefix,
                                       "path": sys.path, "files": [f for f in files if f]})
                     + "\\n")
atexit.register(_report)
"""


def shipped_err(err):
    """The package's program's standard error after its floor's line: it
    ships, so it works the floor whatever the trapdoor."""
    return support.past_floor(err, program=SHIPPED)


def hidden_folders():
    """Where this machine's CPython lives: pyenv's root, else its library."""
    pyenv = shutil.which("pyenv")
    if pyenv:
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True, timeout=30)
        if root.returncode == 0 and root.stdout.strip():
            return [root.stdout.strip()]
    return [sysconfig.get_paths()["stdlib"]]


HIDE = 'prog="$1"; shift; for d; do mount -t tmpfs tolvane-hide "$d" || exit 97; done; exec "$prog"'


def namespace_allowed():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", HIDE, "sh", "/bin/true",
                            *hidden_folders()], capture_output=True, timeout=30)
    return probe.returncode == 0


def start(program, cwd, isolate):
    """Starts the program with a terminal as standard output (so its lines
    arrive as a player sees them) and PATH alone as its environment."""
    primary, secondary = pty.openpty()
    tty.setraw(secondary)  # bytes as written: no line-end translation
    command = [program]
    if isolate:
        command = ["unshare", "-m", "sh", "-c", HIDE, "sh", program, *hidden_folders()]
    proc = subprocess.Popen(command, stdout=secondary, stderr=subprocess.PIPE, cwd=cwd,
                            env={"PATH": "/usr/bin:/bin"})
    os.close(secondary)
    return proc, primary


def interrupt(proc, primary):
    proc.send_signal(signal.SIGINT)
    try:
        err = proc.communicate(timeout=30)[1]
    finally:
        proc.kill()
        os.close(primary)
    return proc.returncode, err


def exported_symbols(path):
    """The names of the functions and data that a file exports, less the C
    library's data that a program holds copies of (named with a version)."""
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                             text=True, timeout=30, check=True).stdout
    names = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    return {n for n in names if "@" not in n}


# A library whose constructor leaves a marker file: planted where a player
# could put it, it shows whether anything loaded it.
PLANTED = r"""
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void mark(void) {
    int fd = open(MARKER, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
}
"""


def plant(path, marker, compiler):
    source = path + ".c"
    with open(source, "w") as f:
        f.write(PLANTED)
    subprocess.run([compiler, "-shared", "-fPIC", f'-DMARKER="{marker}"', "-o", path, source],
                   check=True, capture_output=True, timeout=60)
    os.remove(source)


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


def terminated_at_first_alarm(command, cwd, env):
    """Runs the program with a terminal as standard output until its first
    alarm line, then sends SIGTERM once it sleeps: its status, its pid, what
    it showed and its standard error."""
    primary, secondary = pty.openpty()
    tty.setraw(secondary)
    proc = subprocess.Popen([command], stdout=secondary, stderr=subprocess.PIPE, cwd=cwd,
                            env=env)
    os.close(secondary)
    try:
        seen = support.read_terminal(primary, proc, 30, until=b"\r")
        if wait_asleep(proc):
            proc.send_signal(signal.SIGTERM)
        err = proc.communicate(timeout=30)[1]
    finally:
        proc.kill()
        proc.wait()
        os.close(primary)
    return proc.returncode, proc.pid, seen, err


def job_control_shell(cwd, **env):
    """An interactive bash on a new terminal, which is its controlling
    terminal: it runs each command in a process group of its own, in the
    foreground, as a player's shell does (a stop typed on the terminal
    reaches only such a group). `env` adds to its small environment."""
    primary, secondary = pty.openpty()

    def own_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], stdin=secondary,
                             stdout=secondary, stderr=secondary, cwd=cwd,
                             start_new_session=True, preexec_fn=own_terminal,
                             env={"PATH": "/usr/bin:/bin", "PS1": "$ ", "TERM": "dumb", **env})
    os.close(secondary)
    return shell, primary


def read_until(primary, done, seen=b"", timeout=60):
    """Reads a terminal until `done(seen)` holds; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while not done(seen):
        if not select.select([primary], [], [], max(deadline - time.monotonic(), 0))[0]:
            raise AssertionError(f"nothing more within {timeout} s after {seen[-400:]!r}")
        seen += os.read(primary, 4096)
    return seen


def children(pid):
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return [int(child) for child in f.read().split()]


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def running(pid):
    """Whether the process is there and not yet ended (a zombie)."""
    try:
        return process_state(pid) != "Z"
    except FileNotFoundError:
        return False


def first_program(pid):
    """The first process named tolvane under `pid` (the program; its witness
    is its child), or None."""
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            for child in map(int, f.read().split()):
                try:
                    with open(f"/proc/{child}/comm") as comm:
                        if comm.read().strip() == "tolvane":
                            return child
                    found = first_program(child)
                except FileNotFoundError:  # it has ended meanwhile
                    continue
                if found:
                    return found
    return None


# The ways README.txt gives to run for days, as a player types them in the
# package's folder: (case, the tool it needs, the lines typed, whether the
# run outlives its closed terminal). The first is the way that it warns of.
CTRL_A, CTRL_B = "\x01", "\x02"
LONG_RUNS = [
    ("in the background alone", "bash",
     ["PYTHONUNBUFFERED=1 ./bin/tolvane > ~/tolvane.log 2>&1 &"], False),
    ("nohup", "nohup", ["PYTHONUNBUFFERED=1 nohup ./bin/tolvane > ~/tolvane.log 2>&1 &"], True),
    ("setsid", "setsid",
     ["PYTHONUNBUFFERED=1 setsid ./bin/tolvane > ~/tolvane.log 2>&1 < /dev/null &"], True),
    ("tmux", "tmux", ["tmux new-session -s tolvane", "./bin/tolvane", CTRL_B + "d"], True),
    ("screen", "screen", ["screen -S tolvane", "./bin/tolvane", CTRL_A + "d"], True),
]


class LongRun:
    """One of LONG_RUNS, started from a job-control shell on a terminal of
    its own, with a home folder of its own for the log and for tmux's and
    screen's sockets."""

    def __init__(self, case, lines, folder, home):
        self.case, self.lines, self.home, self.pid = case, lines, home, None
        self.log = os.path.join(home, "tolvane.log")
        self.screens = os.path.join(home, "screens")
        os.mkdir(self.screens, 0o700)
        self.env = {"HOME": home, "TERM": "xterm", "SHELL": "/bin/bash", "TMUX_TMPDIR": home,
                    "SCREENDIR": self.screens}
        self.shell, self.primary = job_control_shell(folder, **self.env)
        self.seen = b""

    def start(self):
        """Types the lines; the program's pid once it waits."""
        deadline = time.monotonic() + 60
        for line in self.lines:
            if line == self.lines[-1] and len(self.lines) > 1:  # the detach keys
                self.pid = self.find(deadline)
                sleep_watch.wait_until_asleep(self.pid, deadline)
                os.write(self.primary, line.encode())
                self.read(lambda seen: b"detached" in seen, deadline)
                return self.pid
            os.write(self.primary, line.encode() + b"\n")
            if len(self.lines) > 1:  # the multiplexer's own shell starts
                self.read(lambda seen: False, time.monotonic() + 1, stop=True)
        self.pid = self.find(deadline)
        sleep_watch.wait_until_asleep(self.pid, deadline)
        return self.pid

    def read(self, done, deadline, stop=False):
        """Reads the terminal until `done`; fails at the deadline, or with
        `stop`, just stops there."""
        while not done(self.seen):
            if not select.select([self.primary], [], [], max(deadline - time.monotonic(), 0))[0]:
                if stop:
                    return
                raise AssertionError(f"{self.case}: nothing more after {self.seen[-400:]!r}")
            self.seen += os.read(self.primary, 4096)

    def find(self, deadline):
        """The program's pid: from its log, or under the multiplexer's server."""
        while time.monotonic() < deadline:
            pid = None
            if self.case == "tmux":
                panes = subprocess.run(["tmux", "list-panes", "-a", "-F", "#{pane_pid}"],
                                       capture_output=True, text=True, timeout=30,
                                       env={"PATH": "/usr/bin:/bin", **self.env})
                pid = first_program(int(panes.stdout.split()[0])) if panes.stdout else None
            elif self.case == "screen":
                servers = [int(name.split(".")[0]) for name in os.listdir(self.screens)]
                pid = first_program(servers[0]) if servers else None
            elif os.path.exists(self.log):
                with open(self.log, "rb") as f:
                    shown = re.search(rb"My process id:  (\d+)\n", f.read())
                pid = int(shown.group(1)) if shown else None
            if pid:
                return pid
            # Meanwhile the terminal is read, so that what tmux or screen
            # draws on it never fills it and blocks them.
            while select.select([self.primary], [], [], 0.2)[0]:
                self.seen += os.read(self.primary, 4096)
        raise AssertionError(f"{self.case}: the program never started: {self.seen[-400:]!r}")

    def close_terminal(self):
        os.close(self.primary)
        self.primary = None

    def end(self):
        """Whatever the test left, ended: the program, the multiplexer's
        server, the shell."""
        if self.pid and running(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        quiet = {"capture_output": True, "timeout": 30,
                 "env": {"PATH": "/usr/bin:/bin", **self.env}}
        if self.case == "tmux":
            subprocess.run(["tmux", "kill-server"], **quiet)
        if self.case == "screen":
            subprocess.run(["screen", "-S", "tolvane", "-X", "quit"], **quiet)
        self.shell.kill()
        self.shell.wait()
        if self.primary is not None:
            os.close(self.primary)


@unittest.skipIf(SANITIZED, "a sanitized build is not one to hand to players: its program "
                            "reports the interpreter's own leaks when interrupted")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.archive = built_package()
        cls.tmp = tempfile.mkdtemp(prefix="tolvane package ")
        cls.unpacked = os.path.join(cls.tmp, "un packed")
        with tarfile.open(cls.archive) as tar:
            cls.names = tar.getnames()
            cls.members = {m.name: m for m in tar.getmembers()}
            tar.extractall(cls.unpacked)
        cls.top = os.path.join(cls.unpacked, cls.names[0].split("/")[0])
        cls.program = os.path.join(cls.top, "bin", "tolvane")
        cls.isolate = namespace_allowed()
        if not cls.isolate:
            sys.stderr.write("note: this machine allows no private mount namespace "
                             "(unshare -m): its CPython stays visible, so the runs check "
                             "the mapped libraries and the interpreter's paths instead\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def contents(self, name):
        with open(os.path.join(self.top, name), "rb") as f:
            return f.read()

    def elf_files(self):
        return sorted(f for f in self.relative() if self.contents(f)[:4] == b"\x7fELF")

    def relative(self):
        return {n.split("/", 1)[1] for n in self.names if "/" in n and not n.endswith("/")
                and self.members[n].isfile()}

    def test_archive_layout_and_size(self):
        size = os.path.getsize(self.archive)
        sys.stderr.write(f"package {os.path.basename(self.archive)}: {size} bytes\n")
        self.assertLessEqual(size, MAX_SIZE)
        self.assertEqual({n.split("/")[0] for n in self.names}, {self.names[0].split("/")[0]})
        self.assertRegex(self.names[0].split("/")[0], TOP)
        files = self.relative()
        for required in ["bin/tolvane", "README.txt",
                         f"{PYLIB}/os.py", f"{PYLIB}/site.py", f"{PYLIB}/encodings/__init__.py"]:
            with self.subTest(required=required):
                self.assertIn(required, files)
        # The interpreter is linked into the program.
        self.assertEqual({f for f in files if "libpython" in f}, set())
        self.assertEqual({f for f in files if f.startswith("bin/")}, {"bin/tolvane"})
        stdlib = sysconfig.get_paths()["stdlib"]
        codecs = {f"{PYLIB}/encodings/{os.path.basename(p)}"
                  for p in glob.glob(os.path.join(stdlib, "encodings", "*.py"))}
        self.assertEqual(codecs - files, set())
        for name in files:
            with self.subTest(shipped=name):
                self.assertNotRegex(name, NOT_SHIPPED)
                if ".so" in name:
                    self.assertTrue(name.startswith(f"{PYLIB}/lib-dynload/")
                                    or name.count("/") == 1 and name.startswith("lib/"), name)

    def readelf(self, option, name):
        return subprocess.run(["readelf", option, "-W", os.path.join(self.top, name)],
                              capture_output=True, text=True, timeout=30).stdout

    def test_program_loads_only_the_systems_libraries(self):
        dynamic = self.readelf("-d", "bin/tolvane")
        self.assertNotRegex(dynamic, r"\((RUNPATH|RPATH)\)")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
        self.assertIn("libc.so.6", needed)
        self.assertEqual([n for n in needed if not GLIBC.match(n)], [])

    def test_program_exports_libpythons_api_and_nothing_of_its_own(self):
        # The standard library's extension modules find the interpreter's
        # API in the program; its own code and C++'s runtime stay hidden.
        exported = exported_symbols(os.path.join(self.top, "bin", "tolvane"))
        libpython = os.path.join(sysconfig.get_config_var("LIBDIR"),
                                 sysconfig.get_config_var("LDLIBRARY"))
        api = exported_symbols(libpython)
        self.assertIn("PyUnicode_FromString", api)
        self.assertEqual(api - exported, set())
        self.assertEqual(exported - api - {"PyInit_tolvane"} - C_START, set())

    def test_every_compiled_file_is_stripped(self):
        elf = self.elf_files()
        modules = {f for f in self.relative() if f.startswith(f"{PYLIB}/lib-dynload/")}
        self.assertLessEqual({"bin/tolvane", *modules}, set(elf))
        for name in elf:
            with self.subTest(name):
                sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", self.readelf("-S", name),
                                          re.M))
                self.assertIn(".dynsym", sections)
                self.assertEqual({s for s in sections
                                  if s == ".symtab" or s.startswith((".debug", ".zdebug"))}, set())

    def test_every_library_is_glibcs_or_found_inside(self):
        # Each needed library is the system's glibc or found through an
        # $ORIGIN-relative RUNPATH inside the folder; each one in lib/ is
        # needed by something.
        found = set()
        for name in self.elf_files():
            with self.subTest(name):
                dynamic = self.readelf("-d", name)
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
                runpaths = [p for entry in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r\w*path: "
                                                      r"\[(.*)\]", dynamic)
                            for p in entry.split(":")]
                for runpath in runpaths:
                    self.assertTrue(runpath.startswith("$ORIGIN"), runpath)
                origin = os.path.dirname(os.path.join(self.top, name))
                folders = [os.path.normpath(p.replace("$ORIGIN", origin)) for p in runpaths]
                for library in needed:
                    if GLIBC.match(library):
                        continue
                    where = [os.path.join(f, library) for f in folders
                             if os.path.isfile(os.path.join(f, library))]
                    self.assertTrue(where, f"{library}, not in {runpaths}")
                    found.add(os.path.relpath(where[0], self.top))
        self.assertEqual(found, {f for f in self.relative()
                                 if f.startswith("lib/") and f.count("/") == 1})
        self.assertLessEqual({"lib/libffi.so.8", "lib/libz.so.1"}, found)

    def test_oldest_glibc_is_the_programs_and_named_for_players(self):
        versions = {}
        for name in self.elf_files():
            symbols = subprocess.run(["objdump", "-T", os.path.join(self.top, name)],
                                     capture_output=True, text=True, timeout=30).stdout
            versions[name] = re.findall(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_(\d+(?:\.\d+)*)", symbols)
        # C++'s runtime and libgcc are linked in: no version of theirs is needed.
        self.assertEqual({(n, f"{k}_{v}") for n, found in versions.items()
                          for k, v in found if k != "GLIBC"}, set())

        def oldest_glibc(names):
            return max(tuple(map(int, v.split("."))) for n in names for _, v in versions[n])

        needed = oldest_glibc(versions)
        sys.stderr.write(f"oldest glibc: {'.'.join(map(str, needed))}\n")
        # The program's: libpython and C++'s runtime are linked into it.
        self.assertEqual(needed, oldest_glibc(["bin/tolvane"]))
        named = re.findall(r"glibc (\d+)\.(\d+)", self.contents("README.txt").decode())
        self.assertTrue(named)
        self.assertEqual({tuple(map(int, n)) for n in named}, {needed})

    def test_no_file_keeps_a_path_of_this_machine(self):
        paths = {ROOT, os.path.realpath(support.BUILD), sys.base_prefix,
                 sysconfig.get_config_var("prefix"), sysconfig.get_config_var("exec_prefix")}
        for name in sorted(self.relative()):
            with self.subTest(name):
                data = self.contents(name)
                self.assertEqual([p for p in paths if os.fsencode(p) in data], [])

    def test_bytecode_beside_every_source(self):
        # Hash-based and checked: valid whatever times the unpacking gave,
        # and an edited source is run as edited.
        files = self.relative()
        sources = sorted(f for f in files if f.endswith(".py"))
        self.assertEqual({f for f in files if f.endswith(".pyc")},
                         {importlib.util.cache_from_source(f) for f in sources})
        for source in sources:
            with self.subTest(source):
                pyc = self.contents(importlib.util.cache_from_source(source))
                self.assertEqual((pyc[:4], int.from_bytes(pyc[4:8], "little"), pyc[8:16]),
                                 (importlib.util.MAGIC_NUMBER, 0b11,
                                  importlib.util.source_hash(self.contents(source))))

    def test_a_second_build_elsewhere_gives_the_same_archive(self):
        # The source copied with its git link (the archive's times are the
        # last commit's), built later in other folders, with paths that
        # differ in length.
        source = os.path.join(self.tmp, "an other source")
        shutil.copytree(ROOT, source, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", "__pycache__"))
        build = os.path.join(self.tmp, "an other build folder")
        result = configure(build, "-DBUILD_TESTING=OFF", f"-DPython3_EXECUTABLE={sys.executable}",
                           source=source)
        self.assertEqual(result.returncode, 0, result.stderr)
        result = subprocess.run([CMAKE, "--build", build, "-j2", "--target", "package"],
                                capture_output=True, text=True, env=tool_env(), timeout=1200)
        self.assertEqual(result.returncode, 0, result.stdout[-3000:] + result.stderr)
        again = glob.glob(os.path.join(build, "tolvane-*-Linux-*.tar.gz"))
        self.assertEqual(len(again), 1)
        with open(self.archive, "rb") as one, open(again[0], "rb") as other:
            same = one.read() == other.read()
        if not same:
            self.fail(f"the archives differ: {archive_differences(self.archive, again[0])}")

    def test_install_gives_the_same_layout(self):
        prefix = os.path.join(self.tmp, "installed here")
        result = subprocess.run([CMAKE, "--install", support.BUILD, "--prefix", prefix],
                                capture_output=True, text=True, env=tool_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        installed = {os.path.relpath(os.path.join(d, f), prefix)
                     for d, _, names in os.walk(prefix) for f in names}
        self.assertEqual(installed, self.relative())
        for name in sorted(installed):
            with self.subTest(installed=name), open(os.path.join(prefix, name), "rb") as f:
                self.assertEqual(f.read(), self.contents(name))

    def test_list_covers_what_the_program_loads(self):
        # The built program, traced: every standard-library file that it
        # loads by its first alarm line is in the package.
        stdlib = sysconfig.get_paths()["stdlib"]
        loaded = {os.path.relpath(p, stdlib) for p in trace_imports.trace(SHIPPED)
                  if p.startswith(stdlib + os.sep) and "site-packages" not in p}
        self.assertIn("ctypes/__init__.py", loaded)
        shipped = {f.split("/", 2)[2] for f in self.relative() if f.startswith(PYLIB + "/")}
        self.assertEqual(loaded - shipped, set())

    def run_until_interrupted(self, top):
        program = os.path.join(top, "bin", "tolvane")
        elsewhere = tempfile.mkdtemp(dir=self.tmp, prefix="else where ")
        proc, primary = start(program, elsewhere, self.isolate)
        seen = support.read_terminal(primary, proc, 30, until=b"\r")
        sleep_watch.wait_until_asleep(proc.pid, time.monotonic() + 30)
        maps = mapped_files(proc.pid) if proc.poll() is None else set()
        status, err = interrupt(proc, primary)
        return proc.pid, seen, maps, status, err

    def test_without_its_library_it_says_so_in_one_line(self):
        # (case, where the program is copied to in a folder made for the
        #  case (None: it stays in the package), environment beyond PATH,
        #  standard error: bytes, or a pattern)
        separated = (b"tolvane: cannot find its Python library: the lib/ folder that came "
                     b"with the program must stay beside its bin/ folder\n")
        cases = [
            ("copied out of its folder", "tolvane", {}, separated),
            ("copied into a bin/ with an empty lib/ beside it", "bin/tolvane", {}, separated),
            ("in its folder, PYTHONHOME naming an empty one", None, {"PYTHONHOME": "."},
             b"tolvane: PYTHONHOME names a folder without Python's library: unset it\n"),
            # A file on the search path may be an archive that holds the
            # library: the interpreter looks in it and reports for itself.
            ("PYTHONHOME naming an empty folder, a file on PYTHONPATH", None,
             {"PYTHONHOME": ".", "PYTHONPATH": self.program},
             re.compile(rb"\nFatal Python error: init_fs_encoding: .*\n.*\n"
                        rb"ModuleNotFoundError: No module named 'encodings'\n")),
        ]
        for case, path, env, line in cases:
            with self.subTest(case):
                folder = tempfile.mkdtemp(dir=self.tmp, prefix="away ")
                program = self.program
                if path:
                    program = os.path.join(folder, path)
                    os.makedirs(os.path.dirname(program), exist_ok=True)
                    os.makedirs(os.path.join(folder, "lib"), exist_ok=True)
                    shutil.copy2(self.program, program)
                proc = subprocess.run([program], capture_output=True, cwd=folder, timeout=60,
                                      env={"PATH": "/usr/bin:/bin", **env})
                self.assertEqual((proc.returncode, proc.stdout), (1, b""), proc.stderr)
                if isinstance(line, re.Pattern):
                    self.assertRegex(proc.stderr, line)
                else:
                    self.assertEqual(proc.stderr, line)
        # README.txt quotes the line that players see.
        readme = re.sub(rb"\s+", b" ", self.contents("README.txt"))
        self.assertIn(b'"' + separated.rstrip(b"\n") + b'"', readme)

    def test_a_link_to_the_program_runs_it(self):
        # (case, whether the link's target is relative, as it is read from
        #  the link's own folder; whether it is invoked by its name on PATH)
        cases = [
            ("absolute link, by its path", False, False),
            ("relative link, by its name on PATH", True, True),
        ]
        for case, relative, by_name in cases:
            with self.subTest(case):
                links = tempfile.mkdtemp(dir=self.tmp, prefix="links ")
                link = os.path.join(links, "tolvane")
                os.symlink(os.path.relpath(self.program, links) if relative else self.program,
                           link)
                command = "tolvane" if by_name else link
                status, pid, seen, err = terminated_at_first_alarm(
                    command, self.tmp, {"PATH": f"{links}:/usr/bin:/bin"})
                self.assertEqual((status, shipped_err(err)), (143, b""))
                self.assertEqual(seen[:len(header(pid))], header(pid))

    @unittest.skipUnless(shutil.which("bash"), "needs bash, for its job control")
    def test_ctrl_z_and_fg_are_no_cheat(self):
        # As a player does it: an interactive shell on a terminal runs the
        # program; Ctrl-Z stops it (and its witness) during the wait for a
        # few seconds, `fg` continues it, and it goes on, uncaught, until it
        # is stopped for good.
        log = os.path.join(self.tmp, "ctrl-z stderr")
        shell, primary = job_control_shell(self.tmp)
        pid = None
        try:
            command = f"{shlex.quote(self.program)} 2>{shlex.quote(log)}\n"
            os.write(primary, command.encode())
            seen = read_until(primary, lambda seen: b"[Alarm rings" in seen)
            pid = int(re.search(rb"My process id:  (\d+)\r?\n", seen).group(1))
            sleep_watch.wait_until_asleep(pid, time.monotonic() + 30)
            witness = children(pid)
            os.write(primary, b"\x1a")
            seen = read_until(primary, lambda seen: b"Stopped" in seen, seen)
            stopped = [process_state(p) for p in [pid, *witness]]
            time.sleep(5)
            os.write(primary, b"fg\n")
            seen = read_until(primary, lambda seen: seen.count(b"[Alarm rings") >= 3, seen)
            os.kill(pid, signal.SIGTERM)
            os.write(primary, b'echo "status $?"\n')
            seen = read_until(primary, lambda seen: re.search(rb"\nstatus \d+", seen), seen)
            pid = None  # it has ended
        finally:
            if pid is not None:  # a failed test leaves no run behind, stopped or not
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            shell.kill()
            shell.wait()
            os.close(primary)
        self.assertEqual((len(witness), stopped), (1, ["T", "T"]))
        self.assertRegex(seen, rb"\nstatus 143\b")
        with open(log, "rb") as f:
            self.assertEqual(shipped_err(f.read()), b"")

    def test_ways_to_run_for_days_outlive_the_closed_terminal(self):
        # Each way that README.txt gives, typed as it shows it into a shell
        # on a terminal, in a read-only copy of the package; then the
        # terminal is closed. The runs outlive it past a whole cycle (the
        # longest is 10 s) and still stop with `kill`; the way that the
        # README warns of ends with it. The logs go to the home folder and
        # nothing is written into the package's.
        readme = " ".join(self.contents("README.txt").decode().split())
        folder = os.path.join(tempfile.mkdtemp(dir=self.tmp, prefix="read-only "), "tolvane")
        shutil.copytree(self.top, folder)
        self.addCleanup(subprocess.run, ["chmod", "-R", "u+w", folder], timeout=60)
        subprocess.run(["chmod", "-R", "a-w", folder], check=True, timeout=60)
        before = sorted(os.walk(folder))
        runs = []
        try:
            for case, tool, lines, outlives in LONG_RUNS:
                with self.subTest(case):
                    if not shutil.which(tool):
                        self.skipTest(f"needs {tool}")
                    if outlives:
                        for line in lines[:-1] if len(lines) > 1 else lines:
                            self.assertIn(line, readme)
                    run = LongRun(case, lines, folder, tempfile.mkdtemp(dir=self.tmp,
                                                                        prefix="home "))
                    runs.append((run, outlives))
                    run.start()
            started = [(run, outlives) for run, outlives in runs if run.pid]
            alarms = {}
            for run, _ in started:
                if os.path.exists(run.log):
                    with open(run.log, "rb") as f:
                        alarms[run.case] = f.read().count(b"\r")
                run.close_terminal()
            closed = time.monotonic()
            ended = {}
            while time.monotonic() < closed + 11:
                for run, _ in started:
                    if run.case not in ended and not running(run.pid):
                        ended[run.case] = time.monotonic() - closed
                time.sleep(0.25)
            for run, outlives in started:
                with self.subTest(run.case):
                    self.assertEqual(run.case not in ended, outlives, ended)
                    if not outlives:
                        continue
                    os.kill(run.pid, signal.SIGTERM)
                    deadline = time.monotonic() + 10
                    while running(run.pid) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    self.assertFalse(running(run.pid))
                    if run.case in alarms:  # a cycle begun since the terminal closed
                        with open(run.log, "rb") as f:
                            shown = f.read()
                        # nohup's own line first, as README.txt says.
                        start = b"nohup: ignoring input\n" if run.case == "nohup" else b""
                        self.assertEqual(shown[:len(start)], start)
                        shown = shipped_err(shown[len(start):])
                        self.assertEqual(shown[:len(header(run.pid))], header(run.pid))
                        self.assertGreater(shown.count(b"\r"), alarms[run.case])
        finally:
            for run, _ in runs:
                run.end()
        self.assertEqual(sorted(os.walk(folder)), before)

    def test_runs_from_its_folder_without_this_machines_python(self):
        pid, seen, maps, status, err = self.run_until_interrupted(self.top)
        self.assertEqual((status, seen[:len(header(pid))]), (1, header(pid)), err)
        self.assertIn(seen[len(header(pid)):], {alarm(d) for d in range(1, 11)})
        self.assertRegex(shipped_err(err), rb'^Traceback \(most recent call last\):\n'
                                           rb'  File "tolvane", line 61, in init tolvane\n'
                                           rb'KeyboardInterrupt\n$')
        self.assertEqual({m for m in maps if "libpython" in m}, set())
        python_files = {m for m in maps if "python3.10" in m}
        self.assertIn(os.path.join(self.top, PYLIB, "lib-dynload"), "\n".join(python_files))
        for path in python_files:
            with self.subTest(mapped=path):
                self.assertTrue(path.startswith(self.top + os.sep), path)

    def test_nothing_planted_in_lib_runs_in_the_program(self):
        # A player may write lib/: a library placed there under any name
        # that the loader could look for (the program's own needs, the
        # interpreter's and C++'s runtime libraries) never runs, from the
        # program's start to its first alarm line, with an empty environment.
        compiler = shutil.which("cc") or shutil.which("gcc")
        if not compiler:
            self.skipTest("needs a C compiler (cc) for the planted libraries")
        copy = os.path.join(self.tmp, "planted copy", os.path.basename(self.top))
        shutil.copytree(self.top, copy, symlinks=True)
        markers = os.path.join(self.tmp, "planted markers")
        os.mkdir(markers)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]",
                            self.readelf("-d", "bin/tolvane"))
        names = sorted({*needed, "libpython3.10.so.1.0", "libpython3.10.so", "libstdc++.so.6",
                        "libgcc_s.so.1"})
        planted = {name: os.path.join(copy, "lib", name) for name in names}
        for name, path in planted.items():
            plant(path, os.path.join(markers, name), compiler)
        # The fixture itself: each planted library, loaded, leaves its marker.
        subprocess.run([sys.executable, "-c", "import ctypes, sys\n"
                        "for path in sys.argv[1:]: ctypes.CDLL(path)", *planted.values()],
                       check=True, timeout=60, env={})
        self.assertEqual(sorted(os.listdir(markers)), names)
        for name in names:
            os.remove(os.path.join(markers, name))

        status, pid, seen, err = terminated_at_first_alarm(
            os.path.join(copy, "bin", "tolvane"), self.tmp, {})
        self.assertEqual((status, shipped_err(err)), (143, b""))
        self.assertEqual(seen[:len(header(pid))], header(pid))
        self.assertIn(seen[len(header(pid)):], {alarm(d) for d in range(1, 11)})
        self.assertEqual(os.listdir(markers), [])

    def test_interpreter_paths_lie_inside_the_folder(self):
        # A copy of the package with a site hook that reports, at the end of
        # the run, where the interpreter found everything it loaded.
        copy = os.path.join(self.tmp, "check copy", os.path.basename(self.top))
        shutil.copytree(self.top, copy, symlinks=True)
        with open(os.path.join(copy, PYLIB, "sitecustomize.py"), "w") as f:
            f.write(REPORT)
        pid, seen, maps, status, err = self.run_until_interrupted(copy)
        self.assertEqual((status, seen[:len(header(pid))]), (1, header(pid)), err)
        found = re.search(rb"^REPORT (.*)$", err, re.M)
        self.assertIsNotNone(found, err)
        report = ast.literal_eval(found.group(1).decode())
        self.assertEqual((report["prefix"], report["exec_prefix"]), (copy, copy))
        self.assertIn(os.path.join(copy, PYLIB, "ctypes", "__init__.py"), report["files"])
        for path in report["path"] + report["files"]:
            with self.subTest(path=path):
                self.assertTrue(path.startswith(copy + os.sep), path)


# Write intents among a tracer's file system calls.
WRITES = re.compile(r"^\d+\s+(mkdir|mkdirat|creat|rename\w*|unlink\w*|rmdir|link\w*|symlink\w*|"
                    r"truncate|chmod|fchmodat|chown|lchown|fchownat|utime\w*|"
                    r"open\w*\(.*O_(WRONLY|RDWR|CREAT|TRUNC))\b", re.M)


def wait_asleep(proc, timeout=30):
    """Waits until the program sleeps; False at once when it has ended."""
    deadline = time.monotonic() + timeout
    while proc.poll() is None:
        try:
            sleep_watch.wait_until_asleep(proc.pid, min(deadline, time.monotonic() + 0.2))
            return True
        except (TimeoutError, OSError):  # not yet asleep, or ended meanwhile
            if time.monotonic() > deadline:
                raise
    return False


@unittest.skipIf(SANITIZED, "a sanitized build is not one to hand to players")
class BareSystem(unittest.TestCase):
    """The package as a player with a bare system runs it: a minimal Debian
    12 without Python and without the libraries that the package carries,
    an ordinary user, an empty environment, the unpacked folder read-only."""

    @classmethod
    def setUpClass(cls):
        reason = bare_root.unavailable()
        if reason:
            raise unittest.SkipTest(f"no bare system: {reason}")
        start = time.monotonic()
        try:
            cls.root, made = bare_root.ensure(log=lambda line: sys.stderr.write(line + "\n"))
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            raise unittest.SkipTest(f"no bare system: {e}")
        sys.stderr.write(f"bare system {'made' if made else 'reused'} in "
                         f"{time.monotonic() - start:.1f} s: {cls.root}\n")
        cls.tmp = tempfile.mkdtemp(prefix="tolvane bare ")
        cls.unpacked = os.path.join(cls.tmp, "un packed")
        with tarfile.open(built_package()) as tar:
            cls.top = tar.getnames()[0].split("/")[0]
            tar.extractall(cls.unpacked)
        cls.inside = f"{bare_root.MOUNT}/{cls.top}"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def start(self, stdout, folder=None, access="ro", tracer=(), **popen):
        argv = bare_root.command(self.root, folder or self.unpacked,
                                 f"{self.inside}/bin/tolvane", access=access)
        return subprocess.Popen([*tracer, *argv], stdout=stdout, stderr=subprocess.PIPE,
                                env=bare_root.env(), **popen)

    def until_first_alarm(self, folder=None, access="ro"):
        """Runs to the first alarm line on a terminal; then SIGTERM."""
        primary, secondary = pty.openpty()
        tty.setraw(secondary)
        proc = self.start(secondary, folder, access)
        os.close(secondary)
        try:
            seen = support.read_terminal(primary, proc, 30, until=b"\r")
            environ, uid = b"?", ["?"]
            if wait_asleep(proc):
                with open(f"/proc/{proc.pid}/environ", "rb") as f:
                    environ = f.read()
                with open(f"/proc/{proc.pid}/status") as f:
                    uid = re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()
                proc.send_signal(signal.SIGTERM)
            err = proc.communicate(timeout=30)[1]
        finally:
            proc.kill()
            proc.wait()
            os.close(primary)
        return proc, seen, err, environ, uid

    def test_the_root_file_system_is_bare(self):
        files = {n for _, _, names in os.walk(self.root) for n in names}
        self.assertEqual({n for n in files if n.startswith("python")}, set())
        carried = {n for n in os.listdir(os.path.join(self.unpacked, self.top, "lib"))
                   if ".so" in n}
        self.assertLessEqual({"libffi.so.8", "libz.so.1"}, carried)
        self.assertEqual(carried & files, set())
        self.assertEqual({n for n in files if re.match(r"lib(stdc\+\+|gcc_s)\.so(\.\d+)*$", n)},
                         set())

    def test_start_up_lines_as_an_ordinary_user(self):
        proc, seen, err, environ, uid = self.until_first_alarm()
        self.assertEqual((proc.returncode, shipped_err(err)), (143, b""))
        self.assertEqual(seen[:len(header(proc.pid))], header(proc.pid))
        self.assertIn(seen[len(header(proc.pid)):], {alarm(d) for d in range(1, 11)})
        self.assertEqual((environ, set(uid)), (b"", {str(bare_root.NOBODY)}))

    def test_without_proc_it_stops_with_an_error(self):
        # The loader needs no /proc (the program has no $ORIGIN to find);
        # the program does, to start its witness from its own file: what
        # README.txt tells players.
        argv = bare_root.command(self.root, self.unpacked, f"{self.inside}/bin/tolvane",
                                 proc=False)
        proc = subprocess.run(argv, capture_output=True, env=bare_root.env(), timeout=60)
        self.assertEqual((proc.returncode, proc.stdout), (1, STARTUP), proc.stderr)
        self.assertTrue(proc.stderr.endswith(
            b'File "tolvane", line 47, in init tolvane\n'
            b"FileNotFoundError: [Errno 2] No such file or directory: '/proc/self/status'\n"),
            proc.stderr)
        readme = self.readme().replace(b"\n", b" ")
        self.assertIn(b"Without /proc it stops after its banner, with status 1 and a "
                      b"FileNotFoundError", readme)
        self.assertIn(b"/proc must be mounted", readme)

    def readme(self):
        with open(os.path.join(self.unpacked, self.top, "README.txt"), "rb") as f:
            return f.read()

    def test_sigterm_ends_it_with_everything_written(self):
        with tempfile.TemporaryFile() as out:
            proc = self.start(out)
            try:
                # Past the start-up test's short sleep, into a wait cycle.
                if wait_asleep(proc):
                    time.sleep(0.5)
                    if wait_asleep(proc):
                        proc.send_signal(signal.SIGTERM)
                err = proc.communicate(timeout=30)[1]
            finally:
                proc.kill()
                proc.wait()
            out.seek(0)
            written = out.read()
        self.assertEqual((proc.returncode, shipped_err(err)), (143, b""))
        self.assertEqual(written[:len(header(proc.pid))], header(proc.pid))
        alarms = re.fullmatch(rb"(\[Alarm rings\.\.\.\] I will wake up after (10|[1-9]) "
                              rb"second\(s\)\r)+", written[len(header(proc.pid)):])
        self.assertIsNotNone(alarms, written)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_caught_under_a_tracer_and_writes_nothing(self):
        # This machine's strace, from outside: a player's tracer need not
        # live in the system it traces, and the bare system stays bare.
        log = os.path.join(self.tmp, "trace")
        tracer = ["strace", "-f", "-qq", "-o", log, "-e", "trace=%file"]
        proc = self.start(subprocess.PIPE, tracer=tracer)
        out, err = proc.communicate(timeout=60)
        # Traced from its start: no witness is started, which its first
        # reading says.
        self.assertEqual((proc.returncode, out, support.fired(shipped_err(err))),
                         (3, STARTUP, "witness traced"))
        with open(log) as f:
            calls = [line for line in f if f"{bare_root.MOUNT}/" in line]
        # The trace sees the program read its library, so it would see writes.
        self.assertTrue(any(f"{self.inside}/lib/python3.10/__pycache__/os." in line
                            for line in calls), calls[:20])
        self.assertEqual([line for line in calls if WRITES.match(line)], [])

    def test_writes_nothing_into_a_folder_it_may_write(self):
        copy = os.path.join(self.tmp, "writable")
        shutil.copytree(self.unpacked, copy)
        for folder, dirs, names in os.walk(copy):
            for name in [folder, *(os.path.join(folder, n) for n in dirs + names)]:
                os.chown(name, bare_root.NOBODY, bare_root.NOBODY)

        def snapshot():
            paths = [os.path.join(d, n) for d, dirs, names in os.walk(copy) for n in dirs + names]
            return {os.path.relpath(p, copy): (os.stat(p).st_size, os.stat(p).st_mtime_ns)
                    for p in paths}

        before = snapshot()
        proc, seen, err, _, _ = self.until_first_alarm(copy, access="rw")
        self.assertEqual((proc.returncode, seen[:len(header(proc.pid))], shipped_err(err)),
                         (143, header(proc.pid), b""))
        self.assertEqual(snapshot(), before)


@functools.lru_cache(maxsize=None)
def built_package():
    """The package of the build folder, built once for the suites here."""
    build = subprocess.run([CMAKE, "--build", support.BUILD, "--target", "package"],
                           capture_output=True, text=True, env=tool_env(), timeout=600)
    if build.returncode != 0:
        raise AssertionError(build.stdout + build.stderr)
    archives = glob.glob(os.path.join(support.BUILD, "tolvane-*-Linux-*.tar.gz"))
    return max(archives, key=os.path.getmtime)


def tool_env():
    """For CMake and the compiler: the sanitizer runtime and its settings,
    which the sanitized suites run with, stay out."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root")}


def configure(folder, *options, env=None, source=ROOT):
    return subprocess.run([CMAKE, "-S", source, "-B", folder, *options], capture_output=True,
                          text=True, env=env or tool_env(), timeout=300)


def archive_differences(one, other):
    """The entries whose header or contents differ, for a failure message."""
    def entries(path):
        with tarfile.open(path) as tar:
            return {m.name: (m.get_info(), tar.extractfile(m).read() if m.isfile() else None)
                    for m in tar.getmembers()}
    a, b = entries(one), entries(other)
    return sorted(name for name in a.keys() | b.keys() if a.get(name) != b.get(name))[:20]


def targets(folder):
    listing = subprocess.run([CMAKE, "--build", folder, "--target", "help"],
                             capture_output=True, text=True, env=tool_env(), timeout=60).stdout
    return set(re.findall(r"^\.\.\. ([\w.-]+)", listing, re.M))


# The build's program sealed with a floor and its rehearsal twin
# (tests/CMakeLists.txt), built on demand.
FLOORED = os.path.join(support.BUILD, "floored")
# What only a reader of the author's trapdoor holds.
TRAPDOOR_READER = [b"cannot read the trapdoor from", b"TOLVANE_TRAPDOOR"]


@unittest.skipIf(SANITIZED, "a sanitized build links the interpreter's shared library: its "
                            "program exports nothing of libpython's to compare")
class FlooredProgram(unittest.TestCase):
    """What a floor changes in the program's file: with it, the code of the
    floor's thread is live."""

    @classmethod
    def setUpClass(cls):
        support.build_floored()

    def test_exports_libpythons_api_and_nothing_of_its_own(self):
        # C++'s template code that the floor's thread instantiates
        # (shared_ptr's, thread's) is declared exported by its headers.
        libpython = os.path.join(sysconfig.get_config_var("LIBDIR"),
                                 sysconfig.get_config_var("LDLIBRARY"))
        api = exported_symbols(libpython)
        for program in ("tolvane", "rehearsal/tolvane"):
            with self.subTest(program):
                exported = exported_symbols(os.path.join(FLOORED, program))
                self.assertEqual(api - exported, set())
                self.assertEqual(exported - api - {"PyInit_tolvane"} - C_START, set())

    def test_only_the_rehearsal_holds_a_trapdoors_reader(self):
        # (program, whether it holds the reader's texts)
        cases = [(SHIPPED, False), (os.path.join(FLOORED, "tolvane"), False),
                 (os.path.join(FLOORED, "rehearsal", "tolvane"), True)]
        for program, holds in cases:
            with self.subTest(os.path.relpath(program, support.BUILD)), \
                    open(program, "rb") as f:
                data = f.read()
                self.assertEqual([text in data for text in TRAPDOOR_READER],
                                 [holds] * len(TRAPDOOR_READER))


@unittest.skipIf(SANITIZED, "the archive names its header by the sealing tool's fingerprint, "
                 "and a sanitized tool reports the interpreter's own leaks: the plain build "
                 "packs the source")
class SourceArchive(unittest.TestCase):
    def test_leaves_out_the_trapdoor_the_plaintext_and_build_folders(self):
        # A copy of the source with what an author's folder holds beside it,
        # configured in a build folder inside it that is not named build*.
        # A path that CPack's globbing takes literally, with a letter that
        # regular expressions do not.
        source = self.copy("an author's source+1")
        left_out = ["story/sealed.h.trapdoor", "elsewhere.trapdoor", "message.txt",
                    "build-old/CMakeCache.txt", "build/tolvane", "tests/__pycache__/x.pyc",
                    ".git/config", "harness/.git"]
        kept = ["story/sealed.h", "README.md", "CMakeLists.txt", "story/message.txt",
                "tools/build/notes.txt", "tools/rebuild/notes.txt"]
        for name in left_out + kept[3:]:
            os.makedirs(os.path.dirname(os.path.join(source, name)), exist_ok=True)
            with open(os.path.join(source, name), "w") as f:
                f.write("not for the archive\n")
        build = os.path.join(source, "made here")
        self.configure(source, build)
        out = os.path.join(os.path.dirname(source), "out")
        packed = subprocess.run([CPACK, "--config", os.path.join(build, "CPackSourceConfig.cmake"),
                                 "-G", "TGZ", "-B", out],
                                capture_output=True, text=True, env=tool_env(), timeout=300)
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        [archive] = glob.glob(os.path.join(out, "*.tar.gz"))
        names = self.names(archive)
        self.assertEqual([n for n in left_out if n in names], [])
        self.assertEqual({n for n in names if n.startswith(("made here", "build"))
                          or n.endswith(".trapdoor")}, set())
        self.assertEqual([n for n in kept if n not in names], [])

    def test_the_guides_command_writes_one_archive_into_the_build_folder(self):
        # The authors' guide's command, as written, in a copy of the source
        # configured where the guide configures it; then cpack run from the
        # source's root, as authors may: the same archive, byte for byte,
        # in the same place, and nothing in the source tree.
        with open(os.path.join(ROOT, GUIDE)) as f:
            guide = f.read()
        [command] = [c for c, _ in authors_steps(guide) if "package_source" in c]
        [written] = re.findall(r"^The source archive is `(build/[^`]+)`", guide, re.M)
        source = self.copy("source")
        build = os.path.join(source, "build")
        result = self.configure(source, build, "-Wdev")
        self.assertNotIn("CMake Warning", result.stdout + result.stderr)
        tree = self.files(source)
        runs = [("the guide's command", ["bash", "-euo", "pipefail", "-c", command]),
                ("cpack from the root", [CPACK, "--config", "build/CPackSourceConfig.cmake"])]
        archives = []
        for case, args in runs:
            with self.subTest(case):
                done = subprocess.run(args, cwd=source, capture_output=True, text=True,
                                      env=tool_env(), timeout=600)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotIn("CMake Warning", done.stdout + done.stderr)
                self.assertEqual(self.files(source), tree)
                self.assertEqual(sorted(n for n in os.listdir(build) if ".tar" in n),
                                 [os.path.basename(written)])
                with open(os.path.join(source, written), "rb") as f:
                    archives.append(f.read())
        self.assertEqual(len(archives), 2)
        self.assertTrue(archives[0] == archives[1], "the two archives differ")
        names = self.names(os.path.join(source, written))
        self.assertIn("story/sealed.h", names)
        self.assertEqual({n for n in names if n.startswith(("build/", "_CPack"))}, set())

    def copy(self, name):
        """A copy of the source, `name` in a folder of its own, without what
        an author's folder holds beside it."""
        tmp = tempfile.mkdtemp(prefix="tolvane source ")
        self.addCleanup(shutil.rmtree, tmp)
        source = os.path.join(tmp, name)
        shutil.copytree(ROOT, source, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", "__pycache__", "*.trapdoor",
                                                      "message.txt", ".git"))
        return source

    def configure(self, source, build, *options):
        """The copy configured in `build`, with the build's sealing tool
        beside it: the package step names the header by the fingerprint that
        the tool computes, and this build's, unbuilt, is the same."""
        result = configure(build, *options, "-DBUILD_TESTING=OFF",
                           f"-DPython3_EXECUTABLE={sys.executable}", source=source)
        self.assertEqual(result.returncode, 0, result.stderr)
        shutil.copy2(support.SEAL, os.path.join(build, "tolvane-seal"))
        return result

    @staticmethod
    def names(archive):
        """The archive's paths below its top folder."""
        with tarfile.open(archive) as tar:
            return {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}

    @staticmethod
    def files(source):
        """The source tree's files, outside its build folder."""
        found = set()
        for folder, folders, names in os.walk(source):
            if folder == source:
                folders.remove("build")
            found |= {os.path.relpath(os.path.join(folder, n), source) for n in names}
        return found


class ForgetPrefixes(unittest.TestCase):
    """The staging's overwriting of compiled-in prefixes, on small files."""

    def forget(self, data, prefixes):
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(data)
        self.addCleanup(os.remove, f.name)
        count = stage.forget_prefixes(f.name, prefixes)
        with open(f.name, "rb") as f:
            return count, f.read()

    def test_each_prefix_is_overwritten_whole_at_its_length(self):
        long = "/opt/python/builds/3.10.13-with-a-long-name"
        cases = [
            ("/usr", b"\0/non\0"),
            ("/usr/local", b"\0/nonexiste\0"),
            ("/nonexisten", b"\0/nonexisten\0"),
            ("/nonexistent", b"\0/nonexistent\0"),
            (long, b"\0/nonexistent" + b"\0" * (len(long) - 12) + b"\0"),
        ]
        for prefix, expected in cases:
            with self.subTest(prefix):
                before = b"head\0" + os.fsencode(prefix) + b"\0tail"
                count, after = self.forget(before, [prefix])
                self.assertEqual((count, after), (1, b"head" + expected + b"tail"))

    def test_only_whole_strings_and_every_copy(self):
        # A longer string that starts or ends with the prefix is another
        # path, and stays; each whole copy goes.
        data = b"\0/usr\0/usr/lib/x\0x/usr\0/usr\0/usr/local\0"
        count, after = self.forget(data, ["/usr/local", "/usr"])
        self.assertEqual((count, after), (3, b"\0/non\0/usr/lib/x\0x/usr\0/non\0/nonexiste\0"))
        self.assertEqual(self.forget(b"\0/usr\0", ["/opt"]), (0, b"\0/usr\0"))

    def test_a_prefix_too_short_to_overwrite_stops_the_staging(self):
        # Cut to one to three bytes, the folder could exist ("/" is the root).
        for prefix in ["/", "/ab"]:
            with self.subTest(prefix), self.assertRaises(ValueError):
                self.forget(b"\0" + os.fsencode(prefix) + b"\0", [prefix])


class Configure(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_builds_without_googletest(self):
        cases = [
            ("GoogleTest missing", ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
             "tolvane: GoogleTest not found: the C++ unit tests are skipped"),
            ("testing off", ["-DBUILD_TESTING=OFF"],
             "tolvane: BUILD_TESTING is OFF: no tests are built or registered"),
        ]
        for case, options, message in cases:
            with self.subTest(case):
                folder = os.path.join(self.tmp, str(len(options[0])))
                result = configure(folder, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = [line for line in result.stdout.splitlines()
                         if "GoogleTest" in line or "BUILD_TESTING" in line]
                self.assertEqual(lines, ["-- " + message])
                built = targets(folder)
                self.assertLessEqual({"tolvane", "tolvane_ext", "tolvane-seal", "package",
                                      "rehearse"}, built)
                self.assertNotIn("unit_tests", built)

    def test_builds_without_openssl(self):
        # OpenSSL is the rate bench's alone: without it, the rest configures.
        result = configure(self.tmp, "-DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON",
                           "-DBUILD_TESTING=OFF")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines() if "OpenSSL" in line],
                         ["-- tolvane: OpenSSL's libcrypto not found: the floor_rate bench is "
                          "left out (libssl-dev builds it)"])
        built = targets(self.tmp)
        self.assertLessEqual({"tolvane", "tolvane-seal", "package", "rehearse"}, built)
        self.assertNotIn("floor_rate", built)

    def test_caches_the_interpreter_not_a_pyenv_shim(self):
        pyenv = shutil.which("pyenv")
        if not pyenv:
            self.skipTest("pyenv is not installed")
        root = subprocess.run([pyenv, "root"], capture_output=True, text=True,
                              timeout=30).stdout.strip()
        shim = os.path.join(root, "shims", "python3.10")
        if not os.path.exists(shim):
            self.skipTest("pyenv has no python3.10 shim")
        version = ".".join(map(str, sys.version_info[:3]))
        env = {"PATH": f"{os.path.dirname(shim)}:/usr/bin:/bin", "PYENV_VERSION": version,
               "HOME": os.environ.get("HOME", "/root")}
        result = configure(self.tmp, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.tmp, "CMakeCache.txt")) as f:
            cached = re.search(r"^Python3_EXECUTABLE:FILEPATH=(.*)$", f.read(), re.M).group(1)
        self.assertEqual(cached, os.path.realpath(sys.executable))
        # The cached interpreter answers without pyenv's variable.
        check = subprocess.run([cached, "-c", "import sys; print(sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=30,
                               env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(check.stdout, "(3, 10)\n")


if __name__ == "__main__":
    unittest.main()
