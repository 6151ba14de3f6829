"""A bare Debian system for the package test: a minimal root file system.

Debian 12 made by `debootstrap --variant=minbase` from the mirror that apt
is configured with, less the libraries that the package carries or links
in (so the package has to bring them), kept in the user's cache folder and
reused: a cold build takes minutes. The package is run in it through
chroot, in a private mount namespace that mounts the package and /proc in
it for that one run, never changing the cached tree.
"""
import fcntl
import glob
import os
import shutil
import subprocess

# Debian 12: the oldest Debian release whose glibc the package supports.
SUITE = "bookworm"
# What a bare system need not have: what the package carries for the
# interpreter's modules, and the C++ runtime that the program links in.
REMOVED = ("libffi.so", "libz.so", "libstdc++.so", "libgcc_s.so")
# Where the package appears inside, and the ordinary user that runs it.
MOUNT = "/srv"
NOBODY = 65534
TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# $1 root, $2 the unpacked folder, $3 ro or rw, $4 proc or noproc, $5 the
# program inside; the rest its arguments. The mounts live in this private
# namespace only and end with it.
ENTER = r'''
set -e
root=$1 folder=$2 access=$3 proc=$4 program=$5
shift 5
mount --bind -o "$access" "$folder" "$root/srv"
if [ "$proc" = proc ]; then mount -t proc proc "$root/proc"; fi
chroot=$(command -v chroot)
exec env -i "$chroot" --userspec=65534:65534 --groups=65534 "$root" "$program" "$@"
'''


def cache_folder():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tolvane", f"debian-{SUITE}-minbase-bare")


def deb822_mirrors(text, codename):
    for stanza in text.split("\n\n"):
        fields = {}
        for line in stanza.splitlines():
            if line and not line[0].isspace() and ":" in line and not line.startswith("#"):
                key, _, value = line.partition(":")
                fields[key.strip().lower()] = value.split()
        if ("deb" in fields.get("types", []) and codename in fields.get("suites", [])
                and fields.get("enabled", ["yes"]) != ["no"]):
            yield from fields.get("uris", [])


def one_line_mirrors(text, codename):
    for line in text.splitlines():
        words = [w for w in line.split("#")[0].split() if not w.startswith("[")]
        if len(words) >= 3 and words[0] == "deb" and words[2] == codename:
            yield words[1]


def os_release():
    fields = {}
    with open("/etc/os-release") as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            fields[key] = value.strip('"')
    return fields


def mirror(etc="/etc/apt"):
    """The Debian mirror that apt here is configured with: the one that
    serves this Debian system's own release (not its security or update
    suites). None on a system that is not Debian."""
    release = os_release()
    if release.get("ID") != "debian" or not release.get("VERSION_CODENAME"):
        return None
    codename = release["VERSION_CODENAME"]
    found = []
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        with open(path) as f:
            found += deb822_mirrors(f.read(), codename)
    for path in [os.path.join(etc, "sources.list"),
                 *sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list")))]:
        if os.path.exists(path):
            with open(path) as f:
                found += one_line_mirrors(f.read(), codename)
    return found[0] if found else None


def unavailable():
    """Why no bare system can be made or entered here, or None."""
    if os.geteuid() != 0:
        return "debootstrap, chroot and the mounts need root"
    for tool in ("debootstrap", "unshare", "chroot", "mount", "env"):
        if not shutil.which(tool, path=TOOL_PATH):
            return f"{tool} is not installed"
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=30,
                           env={"PATH": TOOL_PATH})
    if probe.returncode != 0:
        return "this machine allows no private mount namespace (unshare -m)"
    if not os.path.isdir(cache_folder()) and mirror() is None:
        return "apt here names no Debian mirror to make the root file system from"
    return None


def remove_libraries(root):
    removed = []
    for folder in ("usr/lib", "usr/lib/x86_64-linux-gnu", "usr/lib64"):
        path = os.path.join(root, folder)
        if not os.path.isdir(path) or os.path.islink(path):
            continue
        for name in sorted(os.listdir(path)):
            if name.startswith(REMOVED):
                os.remove(os.path.join(path, name))
                removed.append(name)
    return removed


def ensure(log=None):
    """The cached root file system, made first when it is missing. Returns
    its path and whether it was made now; raises RuntimeError when
    debootstrap fails."""
    target = cache_folder()
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(target + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # one maker at a time; the others reuse its tree
        if os.path.isdir(target):
            return target, False
        part = target + ".part"
        shutil.rmtree(part, ignore_errors=True)
        source = mirror()
        if log:
            log(f"making a bare Debian {SUITE} in {target} from {source} (minutes)")
        made = subprocess.run(["debootstrap", "--variant=minbase", SUITE, part, source],
                              capture_output=True, text=True, timeout=1200,
                              env={"PATH": TOOL_PATH, "HOME": os.path.expanduser("~")})
        if made.returncode != 0:
            shutil.rmtree(part, ignore_errors=True)
            raise RuntimeError(f"debootstrap failed ({made.returncode}):\n"
                               + (made.stdout + made.stderr)[-3000:])
        if not remove_libraries(part):
            raise RuntimeError(f"none of {REMOVED} was found to remove in {part}")
        shutil.rmtree(os.path.join(part, "var", "cache", "apt", "archives"), ignore_errors=True)
        os.rename(part, target)
    return target, True


def command(root, folder, program, *args, access="ro", proc=True):
    """The argv that runs `program` (a path inside, under MOUNT) in the bare
    system as the ordinary user, with an empty environment, with `folder`
    mounted at MOUNT, read-only unless `access` is "rw"."""
    return ["unshare", "-m", "sh", "-c", ENTER, "sh", root, folder, access,
            "proc" if proc else "noproc", program, *args]


def env():
    """For unshare and the shell that mounts: the program's own environment
    is emptied by `env -i` before chroot."""
    return {"PATH": TOOL_PATH}
