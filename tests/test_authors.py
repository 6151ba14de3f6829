"""The authors' guide, run as written from a fresh clone: the steps in
their order, what the guide shows each print, the fingerprint that each
prints, the package step's word on a header that is not committed, and
the reproducibility check, which leaves nothing behind."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import support

ROOT = support.ROOT
SANITIZED = os.environ.get("TOLVANE_SANITIZED") == "1"
# Two package builds from nothing on a loaded machine with two cores.
STEP_TIMEOUT = 1500
FINGERPRINT = re.compile(r"fingerprint of the sealed header: ([0-9a-f]{16})$", re.M | re.I)
DIFFERS = "story/sealed.h differs from the last commit's"


GUIDE = os.path.join("docs", "authors.md")


def authors_steps(guide):
    """The steps of the authors' guide, one `sh` block a step, in order:
    each block's commands (its lines after "$ ") and the lines that it shows
    them print."""
    steps = []
    for block in re.findall(r"^```sh\n(.*?)^```$", guide, re.M | re.S):
        lines = block.splitlines()
        steps.append(("".join(line[2:] + "\n" for line in lines if line.startswith("$ ")),
                      [line for line in lines if line.strip() and not line.startswith("$ ")]))
    return steps


def shown_pattern(line):
    """A line that the guide shows printed, as a pattern for a printed
    line: each `<...>` stands for whatever differs from run to run."""
    parts = re.split(r"<[^<>]*>", line)
    return re.compile(".*".join(map(re.escape, parts)))


def unshown(lines, printed):
    """The lines of those the guide shows that no printed line matches."""
    printed = printed.splitlines()
    return [line for line in lines
            if not any(shown_pattern(line).fullmatch(p) for p in printed)]


def definition_of_py(readme):
    """The README's definition of "$PY", as a shell command."""
    return re.search(r"`(PY=\"\$\(sed [^`]*)`", readme).group(1)


# What each step of the guide is, by the command that makes it that step.
STEPS = [("build the sealing tool", "--target tolvane-seal"),
         ("seal", "tolvane-seal -o story/sealed.h"),
         ("rehearse", "--target rehearse"),
         ("rehearse alone", "tools/rehearse.py"),
         ("commit", "git commit"),
         ("package", "--target package"),
         ("check the package", "git worktree add")]


def step_of(command):
    return next(name for name, mark in reversed(STEPS) if mark in command)


def working_tree_clone(folder):
    """A clone of this repository with its working tree's files as they
    stand, committed: what a newcomer clones once this is pushed."""
    subprocess.run(["git", "clone", "-q", ROOT, folder], check=True, timeout=300,
                   capture_output=True)
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, timeout=60,
                             capture_output=True).stdout.decode().split("\0")
    for name in filter(None, tracked):
        source, target = os.path.join(ROOT, name), os.path.join(folder, name)
        if os.path.exists(source):
            shutil.copy2(source, target)
    subprocess.run(["git", "-C", folder, "add", "-A"], check=True, timeout=60)
    subprocess.run(["git", "-C", folder, "commit", "-q", "--allow-empty", "-m",
                    "The working tree as it stands"], check=True, timeout=60, env=git_env())


def git_env(**extra):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
            "GIT_AUTHOR_NAME": "An Author", "GIT_AUTHOR_EMAIL": "author@example.org",
            "GIT_COMMITTER_NAME": "An Author", "GIT_COMMITTER_EMAIL": "author@example.org",
            **extra}


class Reading(unittest.TestCase):
    """How the guide's steps and the lines they print are read."""

    def test_steps_and_printed_lines(self):
        guide = ("Text.\n\n```sh\n$ a --x\nsaid <n> times\n\n$ b\n```\n\n"
                 "```text\n$ not a step\n```\n\n```sh\n$ c\n```\n")
        self.assertEqual(authors_steps(guide),
                         [("a --x\nb\n", ["said <n> times"]), ("c\n", [])])

    def test_printed_lines_matched(self):
        printed = "cmake's line\nsealed 61 bytes into story/sealed.h (key drawn)\nend.\n"
        cases = [(["sealed <bytes> bytes into story/sealed.h (key drawn)"], []),
                 (["<anything>", "end."], []),
                 (["sealed <bytes> bytes into story/sealed.h (key given)"],
                  ["sealed <bytes> bytes into story/sealed.h (key given)"]),
                 # A whole line, not a part of one; the dot is no wildcard.
                 (["sealed <bytes> bytes"], ["sealed <bytes> bytes"]),
                 (["end!"], ["end!"])]
        for lines, missing in cases:
            with self.subTest(lines=lines):
                self.assertEqual(unshown(lines, printed), missing)

    def test_the_readme_defines_py(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            definition = definition_of_py(f.read())
        if os.path.basename(support.BUILD) != "build":
            self.skipTest("the definition reads build/CMakeCache.txt, and the build is "
                          + support.BUILD)
        done = subprocess.run(["bash", "-euc", definition + '\nprintf %s "$PY"'],
                              cwd=os.path.dirname(support.BUILD), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, sys.executable), done.stderr)


@unittest.skipIf(SANITIZED, "the plain build runs the authors' steps; a sanitized one "
                            "packages nothing for players")
class AuthorsGuide(unittest.TestCase):
    def test_the_steps_run_as_written_from_a_fresh_clone(self):
        tmp = tempfile.mkdtemp(prefix="tolvane authors ")
        self.addCleanup(shutil.rmtree, tmp, True)
        clone, home, scratch = (os.path.join(tmp, n) for n in ("clone", "home", "scratch"))
        os.mkdir(home)
        os.mkdir(scratch)
        working_tree_clone(clone)
        with open(os.path.join(clone, GUIDE)) as f:
            steps = authors_steps(f.read())
        with open(os.path.join(clone, "README.md")) as f:
            define_py = definition_of_py(f.read())
        # The order that makes the package reproducible.
        self.assertEqual([step_of(c) for c, _ in steps], [name for name, _ in STEPS])
        message = "Sealed by the authors' guide's own steps.\nZweite Zeile: Grüße."
        with open(os.path.join(home, "message.txt"), "w") as f:
            f.write(message + "\n")
        # The build's interpreter first on PATH, as the set-up asks for one.
        env = git_env(HOME=home, TMPDIR=scratch, PATH=os.pathsep.join(
            [os.path.dirname(sys.executable), os.environ.get("PATH", "/usr/bin:/bin")]))
        shown = {}
        for command, printed in steps:
            step = step_of(command)
            if step == "commit":
                # Before the commit, the package step says that the header
                # is not the commit's.
                early = self.run_step(["cmake", "--build", "build", "-j2", "--target", "package"],
                                      clone, env)
                self.assertIn(DIFFERS, early)
            # "$PY" as the README defines it, for a reader who set it so.
            if '"$PY"' in command:
                command = define_py + "\n" + command
            shown[step] = self.run_step(["bash", "-euo", "pipefail", "-c", command], clone, env)
            with self.subTest(printed=step):
                self.assertEqual(unshown(printed, shown[step]), [], shown[step][-3000:])
        prints = {step: FINGERPRINT.findall(shown[step]) for step in
                  ("seal", "rehearse", "rehearse alone", "package")}
        self.assertEqual(len(prints["seal"]), 1, shown["seal"])
        for step, found in prints.items():
            with self.subTest(fingerprint=step):
                self.assertEqual(found, prints["seal"], shown[step][-2000:])
        self.assertNotIn(DIFFERS, shown["package"])
        self.assertIn(f"The reveal:\n {message}\n", shown["rehearse alone"])
        # The check: two sums, the same, and no worktree or folder left.
        sums = re.findall(r"^([0-9a-f]{64})  (.+)$", shown["check the package"], re.M)
        self.assertEqual(len(sums), 2, shown["check the package"][-2000:])
        self.assertEqual(sums[0][0], sums[1][0], sums)
        self.assertEqual(sums[0][1], "build/tolvane-1.0.0-Linux-x86_64.tar.gz")
        worktrees = subprocess.run(["git", "-C", clone, "worktree", "list"], capture_output=True,
                                   text=True, timeout=60, check=True).stdout
        self.assertEqual(len(worktrees.splitlines()), 1, worktrees)
        self.assertEqual(os.listdir(scratch), [])

    def run_step(self, args, cwd, env):
        done = subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=STEP_TIMEOUT)
        self.assertEqual(done.returncode, 0, f"{args}:\n{done.stdout[-3000:]}{done.stderr}")
        return done.stdout + done.stderr


if __name__ == "__main__":
    unittest.main()
