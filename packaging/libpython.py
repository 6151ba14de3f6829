"""The interpreter's static library as the program links it (run by the build).

    python3.10 -I packaging/libpython.py ARCHIVE OUTPUT AR OBJCOPY PREFIX...

A copy of libpython's archive in which the strings of each member that
holds a compiled-in prefix stand alone. The linker otherwise shares a
string's tail with any other string that it ends with: pyenv's prefix
(".../versions/3.10.13") ends with the version number that Py_GetVersion
reads, so overwriting the prefix in the program would overwrite the
version too. With the member's string sections no longer mergeable, the
package's staging (stage.py) can overwrite each prefix whole.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SHF_ALLOC, SHF_MERGE, SHF_STRINGS = 0x2, 0x10, 0x20


def merged_string_sections(data, prefixes):
    """Names of the loaded, mergeable string sections of an ELF64 object
    that hold any of the prefixes."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF object")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        name, _, flags, _, offset, size = struct.unpack_from("<IIQQQQ", data,
                                                             shoff + i * shentsize)
        return name, flags, offset, size

    names_at = header(shstrndx)[2]
    found = []
    for i in range(shnum):
        name, flags, offset, size = header(i)
        wanted = SHF_ALLOC | SHF_MERGE | SHF_STRINGS
        if flags & wanted == wanted and any(p in data[offset:offset + size] for p in prefixes):
            end = data.index(b"\0", names_at + name)
            found.append(data[names_at + name:end].decode())
    return found


def main():
    archive, output, ar, objcopy, *prefixes = sys.argv[1:]
    prefixes = [os.fsencode(p) for p in prefixes]
    members = subprocess.run([ar, "t", archive], check=True, capture_output=True,
                             text=True).stdout.split()
    if len(set(members)) != len(members):
        raise SystemExit(f"{archive}: members share a name; cannot replace one alone")
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(output))
        shutil.copyfile(archive, copy)
        changed = []
        for member in members:
            data = subprocess.run([ar, "p", archive, member], check=True,
                                  capture_output=True).stdout
            sections = merged_string_sections(data, prefixes)
            if not sections:
                continue
            path = os.path.join(tmp, member)
            with open(path, "wb") as f:
                f.write(data)
            flags = [f"--set-section-flags={s}=alloc,load,readonly,data,contents"
                     for s in sections]
            subprocess.run([objcopy, *flags, path], check=True)
            # D: no times or owners, so that the copy is the same on every build.
            subprocess.run([ar, "rD", copy, member], check=True, cwd=tmp)
            changed.append(member)
        if not changed:
            raise SystemExit(f"{archive}: no member holds the prefixes {prefixes}")
        shutil.move(copy, output)
    print(f"-- libpython: strings standing alone in {', '.join(changed)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
