"""Which standard-library files the program really loads.

Runs the built program with real clocks until its first alarm line, with an
audit hook that records every module the interpreter has loaded by then,
interrupts it, and prints the files under the interpreter's library folder,
one per line, relative to it. Compare the output with packaging/stdlib.txt
when the program's imports change:

    "$PY" tools/trace_imports.py [--program build/tolvane]

where PY is the interpreter that the build found (Python3_EXECUTABLE in
build/CMakeCache.txt): the files listed are those under its library.
"""
import argparse
import os
import pty
import signal
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROGRAM = os.path.join(HERE, os.pardir, "build", "tolvane")

# Loaded through PYTHONPATH by the default configuration's site import. It
# imports only the built-in sys and atexit, which have no file, so it adds
# nothing to what it records.
HOOK = """
import sys
_out = open({log!r}, "w")
def _dump():
    for name, module in list(sys.modules.items()):
        _out.write(f"{{name}} {{getattr(module, '__file__', None)}}\\n")
    _out.flush()
def _hook(event, args):
    if event == "import":
        _dump()
_dump()
sys.addaudithook(_hook)
import atexit  # built in: no file; catches the imports after the last event
atexit.register(_dump)
"""


def trace(program, timeout=30):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "modules")
        with open(os.path.join(tmp, "sitecustomize.py"), "w") as f:
            f.write(HOOK.format(log=log))
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "PYTHONPATH": tmp}
        # A terminal as standard output, so that the alarm line arrives at once.
        primary, secondary = pty.openpty()
        proc = subprocess.Popen([program], stdout=secondary, stderr=subprocess.PIPE, env=env)
        os.close(secondary)
        seen = b""
        while b"\r" not in seen:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # the terminal closed: the program has ended
                break
            seen += chunk
        proc.send_signal(signal.SIGINT)
        err = proc.communicate(timeout=timeout)[1]
        os.close(primary)
        if proc.returncode != 1 or b"KeyboardInterrupt" not in err:
            sys.stderr.write(err.decode(errors="replace"))
            raise SystemExit(f"unexpected end of the traced run: status {proc.returncode}")
        with open(log) as f:
            files = {line.split(" ", 1)[1].strip() for line in f}
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default=DEFAULT_PROGRAM)
    args = parser.parse_args()
    stdlib = sysconfig.get_paths()["stdlib"]
    found = sorted(os.path.relpath(p, stdlib) for p in trace(args.program)
                   if p != "None" and p.startswith(stdlib + os.sep)
                   and "site-packages" not in p)
    print("\n".join(found))


if __name__ == "__main__":
    main()
