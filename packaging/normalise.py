"""Writes a package archive again so that the same source gives the same bytes.

    python3.10 -I packaging/normalise.py ARCHIVE [--source DIR]

Entries sorted by name; owner and group root (0); modes 0755 for folders
and programs, 0644 for the rest; every time the source's: SOURCE_DATE_EPOCH
when it is set, else the time of the last commit in DIR, else 0; no time
and no file name in the gzip header.
"""
import argparse
import gzip
import io
import os
import subprocess
import sys
import tarfile


def source_time(source):
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        last = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, timeout=60)
    except OSError:  # no git
        return 0
    return int(last.stdout) if last.returncode == 0 and last.stdout.strip() else 0


def fixed(member, mtime):
    member.uid = member.gid = 0
    member.uname = member.gname = "root"
    member.mtime = mtime
    executable = member.isdir() or member.mode & 0o111
    member.mode = 0o755 if executable else 0o644
    return member


def normalise(path, mtime):
    with tarfile.open(path) as tar:
        members = sorted(tar.getmembers(), key=lambda m: m.name)
        contents = {m.name: tar.extractfile(m).read() for m in members if m.isfile()}
    kinds = {m.name for m in members if not (m.isfile() or m.isdir())}
    if kinds:
        raise SystemExit(f"normalise.py: neither file nor folder: {sorted(kinds)}")
    plain = io.BytesIO()
    with tarfile.open(fileobj=plain, mode="w", format=tarfile.GNU_FORMAT) as out:
        for member in members:
            data = contents.get(member.name)
            out.addfile(fixed(member, mtime), io.BytesIO(data) if data is not None else None)
    with open(path + ".tmp", "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, compresslevel=9, mtime=0) as gz:
            gz.write(plain.getvalue())
    os.replace(path + ".tmp", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("archive")
    parser.add_argument("--source", default=os.getcwd())
    args = parser.parse_args()
    normalise(args.archive, source_time(args.source))


if __name__ == "__main__":
    sys.exit(main())
