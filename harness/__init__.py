"""The test kit shared by tests/, tools/ and bench/.

Found one way everywhere: the repository root is on sys.path and the kit
is imported as the `harness` package (`from harness import support`).
CTest puts the root on PYTHONPATH for the suites; the scripts in tools/ and
bench/ put their parent folder first on sys.path; support.python() gives
its children the root on PYTHONPATH.

- clock/sitecustomize.py: the virtual clock and the fault switches. Child
  programs load it alone, through support.CLOCK on their PYTHONPATH; it
  imports nothing of this package. clock/ holds nothing else.
- support: the build's paths, the program's fixed texts, the stored
  constants (opened from story/sealed.h: the one reader of its form),
  the children's fixed environment, running the program or a stock
  python3.10 that imports the module.
- scan: a player's search of a file for the stored values.
- loaded: the rehearsal extension module imported into this interpreter,
  once, under an in-process virtual clock.
- reference: the plain-Python transcription of `encrypt`.
- fuzz: differential fuzzing of `encrypt` against the transcription.
- runner: runs test modules as `python -m unittest` does and records the
  cases that skip; skips: those records, cleared before each ctest run and
  listed, with their reasons, at its end.

Only for tests and authors: nothing here is built, installed or packaged.
"""
