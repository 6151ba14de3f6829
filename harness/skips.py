"""The skipped test cases of one CTest run, and why, shown at its end.

A passing suite's output stays hidden in CTest, and with it every case that
skipped for want of a tool or a permission. So each suite leaves a record in
the folder that TOLVANE_SKIP_RECORDS names (CTest sets it): the Python
suites one JSON file each (`write`, through harness.runner), the C++ unit
tests GoogleTest's XML report. CTest runs this file as a script before its
tests (`clear FOLDER`), so that no record outlives its run, and after them
(`summary FOLDER [NOTE ...]`), which prints every skipped case with its
reason, and the notes (suites that the configure step left out), last of
all. It needs nothing but the standard library: the script runs isolated.
"""
import json
import os
import re
import shutil
import sys
import xml.etree.ElementTree as ET

RECORDS = "TOLVANE_SKIP_RECORDS"
# The C++ unit tests' report, as GoogleTest writes it (--gtest_output=xml:).
UNIT_REPORT = "unit.xml"
# The id that unittest gives a class whose setUpClass skipped it.
_CLASS_FIXTURE = re.compile(r"^(setUpClass|setUpModule) \(([\w.]+)\)$")


def suite_name(modules):
    """The CTest name of a run of these test modules: test_cheat is `cheat`."""
    return "+".join(m[len("test_"):] if m.startswith("test_") else m for m in modules)


def write(folder, suite, skipped):
    """Records a suite's skipped cases, [(unittest id, reason)], replacing
    whatever an earlier run of it left."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, suite + ".json")
    with open(path + ".part", "w", encoding="utf-8") as f:
        json.dump({"suite": suite, "skipped": [{"id": i, "reason": r} for i, r in skipped]}, f)
    os.replace(path + ".part", path)


def case_name(test_id):
    """A unittest id without its module: `Class.test [subtest]`, or for a
    class or module skipped as a whole, `Class (the whole class)`."""
    fixture = _CLASS_FIXTURE.match(test_id)
    if fixture:
        what = "class" if fixture.group(1) == "setUpClass" else "module"
        return f"{fixture.group(2).rpartition('.')[2]} (the whole {what})"
    name, space, sub = test_id.partition(" ")
    return name.split(".", 1)[-1] + space + sub


def _read_json(path):
    with open(path, encoding="utf-8") as f:
        record = json.load(f)
    return [(record["suite"], case_name(s["id"]), s["reason"]) for s in record["skipped"]]


def _read_unit(path):
    found = []
    for case in ET.parse(path).iter("testcase"):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        # GoogleTest puts the skip's place first, on a line of its own.
        message = skipped.get("message", "").split("\n")
        reason = " ".join(message[1:]).strip() or message[0]
        found.append(("unit", f"{case.get('classname')}.{case.get('name')}", reason))
    return found


def read(folder):
    """Every skipped case recorded in `folder`: (suite, case, reason),
    sorted by suite; None when no suite left a record."""
    try:
        names = sorted(os.listdir(folder))
    except FileNotFoundError:
        return None
    found, any_record = [], False
    for name in names:
        path = os.path.join(folder, name)
        if name == UNIT_REPORT:
            found += _read_unit(path)
        elif name.endswith(".json"):
            found += _read_json(path)
        else:
            continue
        any_record = True
    return sorted(found, key=lambda row: row[0]) if any_record else None


def _grouped(rows):
    """Runs of cases of one class skipped for one reason, as one line each."""
    lines, run = [], []

    def flush():
        if not run:
            return
        suite, case, reason = run[0]
        if len(run) > 1:
            case = f"{case.split('.')[0]}, {len(run)} cases"
        lines.append(f"  {suite}: {case}: {reason}")
        run.clear()

    for row in rows:
        if run and (row[0], row[1].split(".")[0], row[2]) != \
                (run[0][0], run[0][1].split(".")[0], run[0][2]):
            flush()
        run.append(row)
    flush()
    return lines


def summary(folder, notes=()):
    """The closing lines: every skipped case and why, then the notes.
    Nothing when no suite left a record and there is no note."""
    rows = read(folder)
    lines = []
    if rows is not None:
        if rows:
            count = f"{len(rows)} case" + ("s" if len(rows) > 1 else "")
            lines += [f"Skipped: {count}, and why:", *_grouped(rows)]
        else:
            lines.append("Skipped: none.")
    lines += [f"Not run: {note}" for note in notes]
    return "".join(line + "\n" for line in lines)


def main(argv):
    action, folder, *notes = argv
    if action == "clear":
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
    elif action == "summary":
        text = summary(folder, notes)
        if text:
            sys.stdout.write("\n" + text)
    else:
        raise SystemExit("usage: skips.py clear|summary FOLDER [NOTE ...]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
