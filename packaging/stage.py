"""The last two steps of staging the package (run by stage.cmake).

    python3.10 -I packaging/stage.py STAGE PROGRAM PYLIB PREFIX...

Bytecode: every shipped .py gets its .pyc in __pycache__ beside it, with
the source's hash in place of its time stamp, so that the interpreter
trusts it in any unpacked folder, whatever times the unpacking gave, and
a player's first run writes nothing. The hash is checked at each import:
a player who edits a source file runs what is written there.

Prefixes: the interpreter linked into the program (PROGRAM, relative to
STAGE) keeps the folder it was configured for, its last resort when it
cannot find its library from the program's location. In a package that
would be a folder of the build machine, which on a player's machine might
hold some other Python (a prefix of /usr surely does): it is overwritten
whole, in place, with a folder that does not exist, so that the
interpreter stops there instead.
"""
import os
import py_compile
import subprocess
import sys

# Where the interpreter looks when the package's own library is missing:
# cut to the length of the prefix that it overwrites, or padded with zero
# bytes to it. Cut shorter than this, it could name a folder that exists
# ("/" alone is the root).
NOWHERE = b"/nonexistent"
SHORTEST = 4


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


def nowhere(length):
    """NOWHERE fitted to `length` bytes."""
    if length < SHORTEST:
        raise ValueError(f"a prefix of {length} bytes is too short to overwrite")
    return NOWHERE[:length].ljust(length, b"\0")


def forget_prefixes(path, prefixes):
    """Overwrites each prefix that the file holds as a whole C string with
    NOWHERE fitted to its length, and returns how many it overwrote. The
    string must stand alone: a string that the linker merged into its tail
    would be overwritten too (libpython.py sees to that)."""
    with open(path, "rb") as f:
        data = f.read()
    count = 0
    for prefix in map(os.fsencode, prefixes):
        whole = b"\0" + prefix + b"\0"
        count += data.count(whole)
        data = data.replace(whole, b"\0" + nowhere(len(prefix)) + b"\0")
    with open(path, "wb") as f:
        f.write(data)
    return count


def main():
    stage, program, pylib, *prefixes = sys.argv[1:]
    # Frozen-set constants are ordered by their strings' hashes: one fixed
    # hash seed makes the bytecode the same on every build. The interpreter
    # takes the seed from its environment only, which -I ignores, so the
    # compilation runs in a child with that one variable.
    if os.environ.get("PYTHONHASHSEED") != "0" or sys.flags.ignore_environment:
        child = subprocess.run([sys.executable, "-s", "-S", __file__, *sys.argv[1:]],
                               env={"PYTHONHASHSEED": "0"})
        return child.returncode
    forgotten = forget_prefixes(os.path.join(stage, program), prefixes)
    print(f"-- packaging: {forgotten} compiled-in prefixes overwritten in {program}")
    count = compile_all(stage, pylib)
    print(f"-- packaging: bytecode for {count} modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
