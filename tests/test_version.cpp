// The interpreter version test: matching and the short runtime version.
#include "host/module.h"
#include "host/version.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

struct Case {
    const char* runtime;
    bool matches;
    const char* short_form;
};

TEST(Version, AgainstCompiledThreeTen) {
    const Case cases[] = {
        {"3.10.13 (main, Nov  1 2026, 12:00:00) [GCC 12.2.0]", true, "3.10"},
        {"3.10", true, "3.10"},
        {"3.10+", true, "3.10"},
        {"3.9.13 (main)", false, "3.9"},
        {"3.11.4", false, "3.11"},
        {"3.1", false, "3.1"},
        {"3.1.0", false, "3.1"},
        // Only four characters are compared: a runtime "3.100" passes.
        {"3.100", true, "3.10"},
        {"2.7.18", false, "2.7"},
        {"", false, ""},
        {"x3.10", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runtime);
        EXPECT_EQ(tolvane::version_matches("3.10", c.runtime), c.matches);
        char out[5];
        tolvane::short_version(c.runtime, out);
        EXPECT_EQ(std::string(out), c.short_form);
    }
}

TEST(Version, ShorterCompiledTextNeedsANonDigitAfterIt) {
    EXPECT_TRUE(tolvane::version_matches("3.9", "3.9.13"));
    EXPECT_TRUE(tolvane::version_matches("3.9", "3.9"));
    EXPECT_FALSE(tolvane::version_matches("3.9", "3.91"));
    EXPECT_FALSE(tolvane::version_matches("3.1", "3.10.13"));
}

}  // namespace

// --- The version test in a running interpreter ------------------------------

namespace {

using tolvane::ref;

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_Initialize(); }
    void TearDown() override { Py_FinalizeEx(); }
};

[[maybe_unused]] auto* const interpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

// str() of a value, or "<error>" with the error printed.
std::string text_of(ref value) {
    ref text = value ? ref::steal(PyObject_Str(value.ptr())) : ref{};
    if (!text) PyErr_Print();
    return text ? PyUnicode_AsUTF8(text.ptr()) : "<error>";
}

std::string eval(const char* expr, const ref& ns) {
    return text_of(ref::steal(PyRun_String(expr, Py_eval_input, ns.ptr(), ns.ptr())));
}

void exec(const char* code, const ref& ns) {
    ref result = ref::steal(PyRun_String(code, Py_file_input, ns.ptr(), ns.ptr()));
    if (!result) PyErr_Print();
    EXPECT_TRUE(result);
}

// Records every warning until it goes out of scope; `filter` is "always"
// or "error".
class Recorder {
public:
    explicit Recorder(const std::string& filter) : ns(ref::steal(PyDict_New())) {
        PyDict_SetItemString(ns.ptr(), "__builtins__", PyEval_GetBuiltins());
        exec(("import warnings\n"
              "recorder = warnings.catch_warnings(record=True)\n"
              "log = recorder.__enter__()\n"
              "warnings.simplefilter('" + filter + "')\n").c_str(),
             ns);
    }
    ~Recorder() { exec("recorder.__exit__(None, None, None)", ns); }

    ref ns;
};

const std::string warning = "compiletime version 3.10 of module 'tolvane' does not match "
                            "runtime version ";

TEST(VersionWarning, AnotherMinorVersionWarns) {
    const std::pair<const char*, const char*> cases[] = {
        {"3.9.13 (main, Jun  1 2022, 12:00:00) [GCC 11.2.0]", "3.9"},
        {"3.11.4", "3.11"},
    };
    for (const auto& [runtime, short_form] : cases) {
        SCOPED_TRACE(runtime);
        Recorder recorder("always");
        EXPECT_EQ(tolvane::test_version(runtime), 0);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_EQ(eval("len(log)", recorder.ns), "1");
        EXPECT_EQ(eval("log[0].category is RuntimeWarning", recorder.ns), "True");
        EXPECT_EQ(eval("log[0].message", recorder.ns), warning + short_form);
    }
}

TEST(VersionWarning, SameMinorVersionIsQuiet) {
    Recorder recorder("always");
    EXPECT_EQ(tolvane::test_version("3.10.13 (main)"), 0);
    EXPECT_EQ(eval("len(log)", recorder.ns), "0");
}

const char* three_nine() { return "3.9.13"; }

// Warnings as errors: the execution step fails with the warning itself,
// before it has a module, so no traceback entry names "init tolvane".
TEST(VersionWarning, AsErrorStopsTheExecutionStep) {
    Recorder recorder("error");
    ref module = ref::steal(PyModule_New("probe"));
    ASSERT_TRUE(module);
    auto* def = reinterpret_cast<PyModuleDef*>(PyInit_tolvane());
    // Without print, a step that went on past the version test would stop
    // at once instead of running the whole program.
    exec("import builtins\nsaved_print = builtins.print\ndel builtins.print", recorder.ns);
    tolvane::runtime_version = three_nine;
    int status = PyModule_ExecDef(module.ptr(), def);
    tolvane::runtime_version = Py_GetVersion;
    EXPECT_EQ(status, -1);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    ref owned_type = ref::steal(type), owned_tb = ref::steal(tb);
    EXPECT_EQ(type, PyExc_RuntimeWarning);
    EXPECT_EQ(tb, nullptr);
    EXPECT_EQ(text_of(ref::steal(value)), warning + "3.9");
    EXPECT_FALSE(PyObject_HasAttrString(module.ptr(), "__builtins__"));
    exec("builtins.print = saved_print", recorder.ns);
}

}  // namespace
