"""The extension module imported by a stock python3.10."""
import ctypes
import importlib
import importlib.util
import inspect
import io
import os
import sys
import tempfile
import textwrap
import traceback
import types
import unittest
import weakref
from contextlib import redirect_stdout

from harness import loaded, reference, support

tolvane = None


def setUpModule():
    # The load runs the whole program to its reveal: a floored one without
    # its trapdoor skips the module.
    global tolvane
    tolvane = loaded.load()


class ImportPath(unittest.TestCase):
    def test_module_identity(self):
        self.assertEqual(tolvane.__name__, "tolvane")
        self.assertTrue(os.path.samefile(os.path.dirname(tolvane.__file__),
                                         support.REHEARSAL_BUILD))
        self.assertIs(sys.modules["tolvane"], tolvane)
        self.assertIs(importlib.import_module("tolvane"), tolvane)
        self.assertIsNotNone(tolvane.__loader__)
        self.assertFalse(hasattr(tolvane, "__path__"))

    def test_create_step_returns_the_one_module(self):
        spec = importlib.util.find_spec("tolvane")
        self.assertIs(importlib.util.module_from_spec(spec), tolvane)

    def test_globals_after_the_run(self):
        self.assertEqual(tolvane.i, 172799)
        self.assertIn(tolvane.r, range(1, 11))
        self.assertEqual(tolvane.__test__, {})
        self.assertIsInstance(tolvane.flag, str)
        self.assertIs(tolvane.__builtins__, __builtins__ if isinstance(__builtins__, types.ModuleType)
                      else sys.modules["builtins"])
        import base64, random, time, os as os_module
        for name, value in [("b64d", base64.b64decode), ("random", random), ("time", time),
                            ("sys", sys), ("os", os_module), ("ctypes", ctypes)]:
            with self.subTest(name):
                self.assertIs(getattr(tolvane, name), value)

    def test_function_objects(self):
        # name, first line, argument count, local names, signature
        cases = [
            ("encrypt", 9, 3, ("message", "key", "seed", "rnd", "n", "modified", "kl", "i"),
             "(message, key, seed)"),
            ("on_cheat", 35, 0, (), "()"),
            ("check", 39, 0, ("now",), "()"),
        ]
        for name, line, argcount, local_names, signature in cases:
            with self.subTest(name):
                f = getattr(tolvane, name)
                self.assertEqual(f.__name__, name)
                self.assertEqual(f.__qualname__, name)
                self.assertEqual(f.__module__, "tolvane")
                self.assertIs(f.__globals__, vars(tolvane))
                self.assertIsNone(f.__doc__)
                self.assertIsNone(f.__defaults__)
                self.assertIsNone(f.__kwdefaults__)
                self.assertIsNone(f.__closure__)
                self.assertEqual(str(inspect.signature(f)), signature)
                self.assertIs(weakref.ref(f)(), f)
                code = f.__code__
                self.assertEqual(code.co_filename, "tolvane")
                self.assertEqual(code.co_name, name)
                self.assertEqual(code.co_firstlineno, line)
                self.assertEqual(code.co_argcount, argcount)
                self.assertEqual(code.co_kwonlyargcount, 0)
                self.assertEqual(code.co_varnames, local_names)
                self.assertEqual(code.co_nlocals, len(local_names))
                # CO_OPTIMIZED | CO_NEWLOCALS; the interpreter adds CO_NOFREE.
                self.assertEqual(code.co_flags & ~inspect.CO_NOFREE, 3)

    def test_code_objects_run_to_an_error(self):
        # The work is native: run outside its function, the code says so,
        # at the function's first line.
        for name, line in [("encrypt", 9), ("on_cheat", 35), ("check", 39)]:
            code = getattr(tolvane, name).__code__
            runs = [("as a function", lambda: types.FunctionType(code, {})(
                *[None] * code.co_argcount))]
            if not code.co_argcount:
                runs.append(("exec", lambda: exec(code, {})))
            for how, run in runs:
                with self.subTest(name=name, how=how):
                    try:
                        run()
                    except NotImplementedError as e:  # assertRaises drops the traceback
                        error, last = str(e), traceback.extract_tb(e.__traceback__)[-1]
                    else:
                        self.fail("no exception raised")
                    self.assertEqual(error, f"tolvane.{name} is native code; its __code__ only "
                                            "describes it")
                    self.assertEqual((last.filename, last.lineno, last.name),
                                     ("tolvane", line, name))

    def test_traceback_entries_run_to_an_error(self):
        # The code objects behind the module's traceback entries describe a
        # failing line; run on their own they say so too.
        try:
            tolvane.encrypt(1, "QQ==", 1)
        except Exception as e:
            frames = [f for f, _ in traceback.walk_tb(e.__traceback__)
                      if f.f_code.co_filename == "tolvane"]
        self.assertEqual([(f.f_code.co_name, f.f_lineno) for f in frames],
                         [("tolvane.encrypt", 10)])
        with self.assertRaises(NotImplementedError) as cm:
            exec(frames[0].f_code, {})
        self.assertEqual(str(cm.exception), "tolvane.encrypt is native code; its traceback "
                                            "entry only names the line")

    def test_functions_without_arguments_refuse_them(self):
        for call, message in [(lambda: tolvane.check(1), "check() takes no arguments (1 given)"),
                              (lambda: tolvane.on_cheat(x=1),
                               "on_cheat() takes no keyword arguments")]:
            with self.subTest(message):
                with self.assertRaises(TypeError) as cm:
                    call()
                self.assertEqual(str(cm.exception), message)


class ExecutionStep(unittest.TestCase):
    """The definition's execution step run again, as an embedder would."""

    def exec_def(self, module):
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.restype = ctypes.c_int
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(tolvane)
        out = io.StringIO()
        with redirect_stdout(out):
            status = api.PyModule_ExecDef(module, definition)
        return status, out.getvalue()

    def test_same_module_again_does_nothing(self):
        before = dict(vars(tolvane))
        self.assertEqual(self.exec_def(tolvane), (0, ""))
        self.assertEqual(vars(tolvane), before)

    def test_another_module_is_refused(self):
        other = types.ModuleType("other")
        with self.assertRaises(RuntimeError) as cm:
            self.exec_def(other)
        self.assertEqual(str(cm.exception), "Module 'tolvane' has already been imported. "
                                            "Re-initialisation is not supported.")
        self.assertIs(sys.modules["tolvane"], tolvane)
        self.assertEqual(vars(other).keys(), {"__name__", "__doc__", "__package__", "__loader__",
                                              "__spec__"})


class OtherInterpreters(unittest.TestCase):
    def test_second_interpreter_cannot_load_the_module(self):
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            code = textwrap.dedent("""
                import sys
                sys.path[:0] = %r
                try:
                    import tolvane
                except ImportError as e:
                    message = str(e)
                else:
                    message = "imported"
                assert message == ("Interpreter change detected - this module can only be "
                                   "loaded into one interpreter per process."), message
            """ % ([support.REHEARSAL_BUILD],))
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)


class FreshProcess(unittest.TestCase):
    """Cases that need the module state of a new process."""

    def run_child(self, code):
        result = support.python(textwrap.dedent(code), TOLVANE_CLOCK="virtual",
                                timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stderr)
        return result.stdout.decode()

    def test_import_prints_what_the_program_prints(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "sleeps")
            env = support.child_env(TOLVANE_CLOCK="virtual", TOLVANE_SLEEP_LOG=log)
            env["PYTHONPATH"] = os.pathsep.join([support.REHEARSAL_BUILD, support.CLOCK])
            pid, status, out, err = support.run(["-c", "import tolvane"], env=env,
                                                program=sys.executable,
                                                timeout=support.RUN_TIMEOUT)
            with open(log) as f:
                startup, *draws = f.read().split()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(len(draws), support.CYCLES)
        message = reference.encrypt(*support.stored_constants()).decode()
        self.assertEqual(out, support.header(pid) + b"".join(support.alarm(d) for d in draws)
                         + f"\n {message}\n".encode())

    def test_create_step_copies_the_spec(self):
        out = self.run_child("""
            import ctypes, glob, os, types
            from harness import support
            path = glob.glob(os.path.join(support.BUILD, "tolvane.cpython-*.so"))[0]
            init = ctypes.CDLL(path).PyInit_tolvane
            init.restype = ctypes.c_void_p
            create = ctypes.pythonapi.PyModule_FromDefAndSpec2
            create.restype = ctypes.py_object
            create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
            definition = init()

            def made(**spec):
                module = create(definition, types.SimpleNamespace(**spec), 1013)
                return sorted(k for k in vars(module) if k not in ("__doc__", "__spec__"))

            print(made(name="a", loader=None, origin=None, parent=None,
                       submodule_search_locations=None))
            print(made(name="b", loader=1, origin="/x.so", parent="p",
                       submodule_search_locations=["/d"]))
            print(made(name="c"))
            class Spec:
                name = "d"
                @property
                def origin(self):
                    raise KeyError("origin")
            try:
                create(definition, Spec(), 1013)
            except KeyError as e:
                print("KeyError", e)
            m = create(definition, types.SimpleNamespace(name="e", origin=None), 1013)
            print(m.__name__, m.__file__)
        """)
        self.assertEqual(out.splitlines(), [
            "['__file__', '__loader__', '__name__', '__package__']",
            "['__file__', '__loader__', '__name__', '__package__', '__path__']",
            "['__loader__', '__name__', '__package__']",
            "KeyError 'origin'",
            "e None",
        ])

    def test_functions_that_call_themselves_raise_recursion_error(self):
        # Each rebinding makes check() call itself from C, with no Python
        # frame in between to count the depth.
        cases = [
            ("monotonic clock", "time.monotonic = tolvane.check"),
            ("debugger probe", "tolvane.kernel32 = types.SimpleNamespace("
                               "IsDebuggerPresent=tolvane.check)"),
        ]
        for case, rebind in cases:
            with self.subTest(case):
                out = self.run_child(f"""
                    import time, types
                    from harness import loaded
                    tolvane = loaded.load()
                    {rebind}
                    try:
                        tolvane.check()
                    except RecursionError as e:
                        print(type(e).__name__, e)
                """)
                self.assertRegex(out, r"^RecursionError maximum recursion depth exceeded\b")

    def test_signal_handling_left_to_the_importer(self):
        # Only the program's own entry turns SIGTERM and SIGHUP into a quiet stop.
        out = self.run_child("""
            import signal
            from harness import loaded
            signals = (signal.SIGTERM, signal.SIGHUP)
            before = [signal.getsignal(s) for s in signals]
            loaded.load()
            print([signal.getsignal(s) for s in signals] == before)
        """)
        self.assertEqual(out, "True\n")

    def test_debugger_probe_in_a_forked_child(self):
        # The parent probes first; the child then has its parent as tracer,
        # which only the child's own status shows.
        out = self.run_child("""
            import ctypes, os
            from harness import loaded
            probe = loaded.load().kernel32.IsDebuggerPresent
            first = probe()
            libc = ctypes.CDLL(None, use_errno=True)
            r, w = os.pipe()
            pid = os.fork()
            if pid == 0:
                traced = libc.ptrace(0, 0, None, None) == 0  # PTRACE_TRACEME
                os.write(w, str(probe() if traced else "untraceable").encode())
                os._exit(0)
            os.close(w)
            child = os.read(r, 100).decode()
            os.waitpid(pid, 0)
            print(first, child, probe())
        """)
        if "untraceable" in out:
            self.skipTest("this system refuses ptrace")
        self.assertEqual(out, "0 1 0\n")

    def test_execution_step_after_a_failed_wait_starts_afresh(self):
        # The harness makes the 5th draw fail, so the first import stops in
        # its wait; the second runs the whole program.
        result = support.python(textwrap.dedent("""
            import os, sys
            sys.stdout = open(os.devnull, "w")
            try:
                import tolvane
            except RuntimeError:
                pass
            import tolvane
            sys.stdout = sys.__stdout__
            print(tolvane.i, tolvane.__test__)
        """), TOLVANE_CLOCK="virtual", TOLVANE_FAULT="randint:5:RuntimeError",
           timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, b"172799 {}\n", b""))

    def test_functions_of_a_failed_module(self):
        # The first execution step stops at the 5th draw, after the module's
        # functions are bound; they outlive it and a second, whole run.
        result = support.python(textwrap.dedent("""
            import base64, gc, importlib.util, os, sys, types, weakref
            from harness import reference
            spec = importlib.util.find_spec("tolvane")
            first = importlib.util.module_from_spec(spec)
            sys.stdout = open(os.devnull, "w")
            try:
                spec.loader.exec_module(first)
            except RuntimeError as e:
                # The harness raises one exception object, kept: its
                # traceback would keep the frames that name the module.
                e.with_traceback(None)
            del sys.modules["tolvane"]  # as the import system does on failure
            import tolvane
            sys.stdout = sys.__stdout__

            def reversing(text):
                return base64.b64decode(text)[::-1]

            # Each function reads the globals it was made with.
            first.b64d = reversing
            print(first.encrypt("QUJD", "a2V5", 7) ==
                  reference.encrypt("QUJD", "a2V5", 7, b64d=reversing),
                  tolvane.encrypt("QUJD", "a2V5", 7) == reference.encrypt("QUJD", "a2V5", 7))
            def stopped():
                raise LookupError("the first module's probe")
            first.kernel32 = types.SimpleNamespace(IsDebuggerPresent=stopped)
            try:
                first.check()
            except LookupError as e:
                print(e)
            # Each thread its own: the first module's encrypt waits in its
            # decoder while the second's runs in this thread.
            import threading
            seen = set()
            first_inside, second_inside, first_done = (threading.Event() for _ in range(3))
            def waiting(label, inside, until):
                def b64d(text):
                    seen.add((threading.current_thread().name, label))
                    if not inside.is_set():
                        inside.set()
                        until.wait(30)
                    return base64.b64decode(text)
                return b64d
            first.b64d = waiting("first", first_inside, second_inside)
            tolvane.b64d = waiting("second", second_inside, first_done)
            def work():
                first.encrypt("QUJD", "a2V5", 7)
                first_done.set()
            worker = threading.Thread(target=work, name="worker")
            worker.start()
            first_inside.wait(30)
            tolvane.encrypt("QUJD", "a2V5", 7)
            worker.join()
            print(sorted(seen))
            # A weak reference learns of the function's end.
            ended = []
            probe = weakref.ref(first.on_cheat, lambda r: ended.append("on_cheat"))
            del first.on_cheat
            print(ended, probe())
            # The module's dictionary and its functions hold each other:
            # only the collector can end them.
            probe = weakref.ref(first.encrypt)
            del first
            gc.collect()
            print(probe())
        """), TOLVANE_CLOCK="virtual", TOLVANE_FAULT="randint:5:RuntimeError",
           timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, b""), result.stderr)
        self.assertEqual(result.stdout.decode().splitlines(), [
            "True True", "the first module's probe",
            "[('MainThread', 'second'), ('worker', 'first')]", "['on_cheat'] None", "None"])

    def test_failed_execution_step_starts_afresh(self):
        out = self.run_child("""
            import builtins, os, sys
            real_print = builtins.print
            del builtins.print
            try:
                import tolvane
            except NameError as e:
                failure = str(e)
            builtins.print = real_print
            assert "tolvane" not in sys.modules
            sys.stdout = open(os.devnull, "w")
            import tolvane
            sys.stdout = sys.__stdout__
            print(failure)
            print(tolvane.i, tolvane.__test__, sys.modules["tolvane"] is tolvane)
        """)
        self.assertEqual(out, "name 'print' is not defined\n172799 {} True\n")


class EmbeddingHost(unittest.TestCase):
    def test_a_new_interpreter_gets_a_new_module(self):
        # The host imports the module, ends the interpreter, starts a new one
        # and imports it again.
        host = os.path.join(support.BUILD, "embed_host")
        pid, status, out, err = support.run(program=host, TOLVANE_CLOCK="virtual",
                                            timeout=2 * support.RUN_TIMEOUT)
        self.assertEqual((status, err), (0, b""))
        sealed = bytes(reference.encrypt("QUJD", "a2V5", 7))
        line = f"{support.BANNER} 172800 172799 function bytearray({sealed!r})\n"
        self.assertEqual(out.decode(), line * 2)


class Registry(unittest.TestCase):
    def test_name_already_registered_is_left_alone(self):
        code = textwrap.dedent("""
            import importlib.machinery, importlib.util, sys
            placeholder = object()
            sys.modules["tolvane"] = placeholder
            spec = importlib.machinery.PathFinder.find_spec("tolvane")
            module = importlib.util.module_from_spec(spec)
            sys.stdout = open("/dev/null", "w")
            spec.loader.exec_module(module)
            sys.stdout = sys.__stdout__
            assert sys.modules["tolvane"] is placeholder
            assert module.__name__ == "tolvane"
            print("ok")
        """)
        result = support.python(code, TOLVANE_CLOCK="virtual", timeout=support.RUN_TIMEOUT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"ok\n", b""))


if __name__ == "__main__":
    unittest.main()
