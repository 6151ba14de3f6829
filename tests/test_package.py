"""The package for players, and how the build configures itself.

The package is built with CPack, unpacked into a folder whose path holds a
blank and run from another folder with nothing but PATH in its environment,
where this machine's CPython cannot be seen: in a private mount namespace
with an empty file system over it, where the machine allows that.
"""
import ast
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import tty
import pty
import unittest

from harness import support
from harness.support import alarm, header
import sleep_watch

ROOT = support.ROOT
sys.path.insert(0, os.path.join(ROOT, "tools"))
import trace_imports  # noqa: E402

CMAKE = os.environ.get("TOLVANE_CMAKE", "cmake")
SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
MAX_SIZE = 8 * 1024 * 1024
# The program that players get: never a rehearsal build.
SHIPPED = os.path.join(support.BUILD, "tolvane")
PYLIB = "lib/python3.10"
TOP = re.compile(r"^tolvane-[0-9.]+-Linux-[^/]+$")
# What a player's package must never carry.
NOT_SHIPPED = re.compile(r"(^|/)(tests?|idlelib|tkinter|turtledemo|lib2to3|ensurepip|"
                         r"distutils|site-packages|config-3\.10[^/]*|tolvane-seal|"
                         r"unit_tests|rehearsal)(/|$)")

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


def until_first_alarm(proc, primary, timeout=30):
    seen = b""
    deadline = time.monotonic() + timeout
    while b"\r" not in seen and time.monotonic() < deadline:
        try:
            chunk = os.read(primary, 4096)
        except OSError:  # the program has ended and its terminal with it
            break
        if not chunk:
            break
        seen += chunk
    return seen


def interrupt(proc, primary):
    proc.send_signal(signal.SIGINT)
    try:
        err = proc.communicate(timeout=30)[1]
    finally:
        proc.kill()
        os.close(primary)
    return proc.returncode, err


def mapped_files(pid):
    with open(f"/proc/{pid}/maps") as f:
        return {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}


@unittest.skipIf(SANITIZED, "a sanitized build is not one to hand to players: its program "
                            "reports the interpreter's own leaks when interrupted")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = subprocess.run([CMAKE, "--build", support.BUILD, "--target", "package"],
                               capture_output=True, text=True, env=tool_env(), timeout=600)
        if build.returncode != 0:
            raise AssertionError(build.stdout + build.stderr)
        archives = glob.glob(os.path.join(support.BUILD, "tolvane-*-Linux-*.tar.gz"))
        cls.archive = max(archives, key=os.path.getmtime)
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
        for required in ["bin/tolvane", "lib/libpython3.10.so.1.0", "README.txt",
                         f"{PYLIB}/os.py", f"{PYLIB}/site.py", f"{PYLIB}/encodings/__init__.py"]:
            with self.subTest(required=required):
                self.assertIn(required, files)
        self.assertEqual({f for f in files if f.startswith("bin/")}, {"bin/tolvane"})
        stdlib = sysconfig.get_paths()["stdlib"]
        codecs = {f"{PYLIB}/encodings/{os.path.basename(p)}"
                  for p in glob.glob(os.path.join(stdlib, "encodings", "*.py"))}
        self.assertEqual(codecs - files, set())
        for name in files:
            with self.subTest(shipped=name):
                self.assertNotRegex(name, NOT_SHIPPED)
                if ".so" in name and name != "lib/libpython3.10.so.1.0":
                    self.assertTrue(name.startswith(f"{PYLIB}/lib-dynload/"))

    def test_program_and_library_are_stripped_and_relocatable(self):
        dynamic = subprocess.run(["readelf", "-d", self.program], capture_output=True,
                                 text=True, timeout=30).stdout
        self.assertRegex(dynamic, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib\]")
        self.assertIn("[libpython3.10.so.1.0]", dynamic)
        for path in [self.program, os.path.join(self.top, "lib", "libpython3.10.so.1.0")]:
            with self.subTest(os.path.basename(path)):
                sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True,
                                          text=True, timeout=30).stdout
                self.assertIn(".dynsym", sections)
                self.assertNotIn(".symtab", sections)

    def test_install_gives_the_same_layout(self):
        prefix = os.path.join(self.tmp, "installed here")
        result = subprocess.run([CMAKE, "--install", support.BUILD, "--prefix", prefix],
                                capture_output=True, text=True, env=tool_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        installed = {os.path.relpath(os.path.join(d, f), prefix)
                     for d, _, names in os.walk(prefix) for f in names}
        self.assertEqual(installed, self.relative())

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
        seen = until_first_alarm(proc, primary)
        sleep_watch.wait_until_asleep(proc.pid, time.monotonic() + 30)
        maps = mapped_files(proc.pid) if proc.poll() is None else set()
        status, err = interrupt(proc, primary)
        return proc.pid, seen, maps, status, err

    def test_runs_from_its_folder_without_this_machines_python(self):
        pid, seen, maps, status, err = self.run_until_interrupted(self.top)
        self.assertEqual((status, seen[:len(header(pid))]), (1, header(pid)), err)
        self.assertIn(seen[len(header(pid)):], {alarm(d) for d in range(1, 11)})
        self.assertRegex(err, rb'^Traceback \(most recent call last\):\n'
                              rb'  File "tolvane", line 61, in init tolvane\n'
                              rb'KeyboardInterrupt\n$')
        libpython = {m for m in maps if "libpython" in m}
        self.assertEqual(libpython, {os.path.join(self.top, "lib", "libpython3.10.so.1.0")})
        python_files = {m for m in maps if "python3.10" in m}
        self.assertIn(os.path.join(self.top, PYLIB, "lib-dynload"), "\n".join(python_files))
        for path in python_files:
            with self.subTest(mapped=path):
                self.assertTrue(path.startswith(self.top + os.sep), path)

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


def tool_env():
    """For CMake and the compiler: the sanitizer runtime and its settings,
    which the sanitized suites run with, stay out."""
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root")}


def configure(folder, *options, env=None):
    return subprocess.run([CMAKE, "-S", ROOT, "-B", folder, *options], capture_output=True,
                          text=True, env=env or tool_env(), timeout=300)


def targets(folder):
    listing = subprocess.run([CMAKE, "--build", folder, "--target", "help"],
                             capture_output=True, text=True, env=tool_env(), timeout=60).stdout
    return set(re.findall(r"^\.\.\. ([\w.-]+)", listing, re.M))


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
