"""The README and its guides: every link leads to a file, and to a heading
of it, that exists; the README's only commands are the two set-up
commands, and its test command is the one that CI runs."""
import glob
import os
import re
import unittest

from harness import support

ROOT = support.ROOT
PAGES = ["README.md", *sorted(os.path.relpath(p, ROOT)
                              for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))]
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
# A command block: lines indented by four spaces or more after a blank line.
BLOCK = re.compile(r"(?:^\n)((?: {4}\S.*\n)+)", re.M)


def read(relative):
    with open(os.path.join(ROOT, relative), encoding="utf-8") as f:
        return f.read()


def anchor(heading):
    """A heading's link target as GitHub makes it: lower case, spaces as
    hyphens, other punctuation dropped."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(markdown):
    return {anchor(h) for h in re.findall(r"^#+ (.+)$", markdown, re.M)}


def links(markdown):
    """The targets of a page's links to this repository's files."""
    return [t for t in LINK.findall(markdown) if not re.match(r"[a-z]+:", t)]


def broken_links(page, markdown):
    """Each link of `page` whose file or heading does not exist."""
    broken = []
    for target in links(markdown):
        path, _, fragment = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.isfile(os.path.join(ROOT, file)):
            broken.append(target)
        elif fragment and fragment not in anchors(read(file)):
            broken.append(target)
    return broken


class Links(unittest.TestCase):
    def test_every_link_leads_to_a_file_and_heading_that_exist(self):
        self.assertIn("docs/authors.md", PAGES)
        for page in PAGES:
            with self.subTest(page=page):
                self.assertEqual(broken_links(page, read(page)), [])

    def test_a_broken_link_is_found(self):
        # The check itself, on a small page beside the real ones.
        cases = [("[a](docs/authors.md)", []),
                 ("[a](docs/authors.md#the-floor)", []),
                 ("[a](#set-up)", []),
                 ("[a](https://example.org/nowhere)", []),
                 ("[a](docs/nowhere.md)", ["docs/nowhere.md"]),
                 ("[a](docs/authors.md#nowhere)", ["docs/authors.md#nowhere"]),
                 ("[a](#nowhere)", ["#nowhere"])]
        for text, broken in cases:
            with self.subTest(text=text):
                self.assertEqual(broken_links("README.md", text), broken)

    def test_the_readme_leads_to_every_guide_and_the_players_readme(self):
        targets = {t.partition("#")[0] for t in links(read("README.md"))}
        self.assertLessEqual({*PAGES[1:], "packaging/README.txt"}, targets)


class SetUp(unittest.TestCase):
    def test_the_readme_holds_the_two_set_up_commands_alone(self):
        commands = [c.strip() for c in BLOCK.findall(read("README.md"))]
        self.assertEqual(len(commands), 2, commands)
        build, test = commands
        self.assertTrue(build.endswith("--target tolvane && ./build/tolvane"), build)
        # CI runs the README's test command as it stands, also on a clone
        # sealed with a floor.
        for script in (".ci/run", ".ci/floored"):
            with self.subTest(script):
                self.assertIn(test, read(script).splitlines())


if __name__ == "__main__":
    unittest.main()
