// The interpreter version test: matching and the short runtime version.
#include "host/module.h"

#include <gtest/gtest.h>

#include <string>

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
