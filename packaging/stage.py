"""The last two steps of staging lib/ for the package (run by stage.cmake).

    python3.10 -I packaging/stage.py STAGE SONAME PYLIB PREFIX...

Bytecode: every shipped .py gets its .pyc in __pycache__ beside it, with
the source's hash in place of its time stamp, so that the interpreter
trusts it in any unpacked folder, whatever times the unpacking gave, and
a player's first run writes nothing. The hash is checked at each import:
a player who edits a source file runs what is written there.

Prefixes: libpython keeps the folder it was configured for, its last
resort when it cannot find its library from the program's location. In a
package that would be a folder of the build machine, which on a player's
machine might hold some other Python: it is overwritten in place with a
folder that cannot exist, so that the interpreter stops there instead.
"""
import os
import py_compile
import subprocess
import sys

# Where the interpreter looks when the package's own library is missing.
NOWHERE = b"/nonexistent"


def compile_all(stage, pylib):
    """Each .py under lib/PYLIB, in a fixed order, as checked-hash bytecode.
    The code objects name the file as it lies in the package (the import
    system replaces that name with the real one at load time)."""
    top = os.path.join(stage, "lib", pylib)
    sources = sorted(os.path.join(d, f) for d, _, names in os.walk(top)
                     for f in names if f.endswith(".py"))
    for source in sources:
        py_compile.compile(source, dfile=os.path.relpath(source, stage), doraise=True,
                           optimize=0,
                           invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)
    return len(sources)


def forget_prefixes(path, prefixes):
    """Overwrites the folder part of each prefix that libpython holds as a
    whole C string with NOWHERE, padded with zero bytes. Its last part is
    kept: the linker shares a string's tail with any string that it ends
    with, and this one ends with the version number ("3.10.13"), which
    Py_GetVersion reads from there."""
    with open(path, "rb") as f:
        data = f.read()
    for prefix in map(os.fsencode, prefixes):
        folder, tail = prefix.rsplit(b"/", 1)
        gone = NOWHERE[:len(folder) + 1].ljust(len(folder) + 1, b"\0")
        data = data.replace(b"\0" + prefix + b"\0", b"\0" + gone + tail + b"\0")
    with open(path, "wb") as f:
        f.write(data)


def main():
    stage, soname, pylib, *prefixes = sys.argv[1:]
    # Frozen-set constants are ordered by their strings' hashes: one fixed
    # hash seed makes the bytecode the same on every build. The interpreter
    # takes the seed from its environment only, which -I ignores, so the
    # compilation runs in a child with that one variable.
    if os.environ.get("PYTHONHASHSEED") != "0" or sys.flags.ignore_environment:
        child = subprocess.run([sys.executable, "-s", "-S", __file__, *sys.argv[1:]],
                               env={"PYTHONHASHSEED": "0"})
        return child.returncode
    forget_prefixes(os.path.join(stage, "lib", soname), prefixes)
    count = compile_all(stage, pylib)
    print(f"-- packaging: bytecode for {count} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
