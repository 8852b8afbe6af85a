// The environment contract and the debug switch (base.cpp).

#include "library_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Environment contract
// ---------------------------------------------------------------------------

TEST_F(LibraryTest, TargetDesktopAcceptsOnlyPlainNumbersInRange) {
    // expected -1 means the value is rejected. The rows accept leading blanks, a sign and leading
    // zeros. They reject trailing text, other bases, exponents, and anything above 2147483647
    // rather than wrapping it.
    struct Case {
        const char *value;
        int expected;
    } cases[] = {
        {nullptr, -1},
        {"", -1},
        {"0", 0},
        {"07", 7},
        {"+3", 3},
        {" 3", 3},
        {"\t3", 3},
        {"3 ", -1},
        {"-0", 0},
        {"-1", -1},
        {"0x10", -1},
        {"1e3", -1},
        {"+", -1},
        {" ", -1},
        {"2147483647", 2147483647},
        {"2147483648", -1},
        {"4294967298", -1}, // 2^32 + 2: must not wrap to 2
        {"12345678901234567890", -1},
        {"-9223372036854775809", -1},
    };
    for (const Case &c : cases) {
        // A null value stands for the variable being unset.
        ScopedEnv env("ORVEL_DESKTOP", c.value);
        EXPECT_EQ(target_desktop(), c.expected)
            << "ORVEL_DESKTOP=" << (c.value ? c.value : "unset");
    }
}

TEST_F(LibraryTest, DebugSwitchIsOffOnlyWhenUnsetEmptyOrZero) {
    // Only unset, empty or exactly "0" turns debugging off. Values such as "00", " 0", "0 " or
    // "no" turn it on.
    struct Case {
        const char *value;
        bool on;
    } cases[] = {
        {nullptr, false}, {"", false},  {"0", false}, {"1", true},
        {"00", true},     {"0 ", true}, {"no", true}, {" 0", true},
    };
    for (const Case &c : cases) {
        ScopedEnv env("ORVEL_DEBUG", c.value);
        EXPECT_EQ(debug_enabled(), c.on) << "ORVEL_DEBUG=" << (c.value ? c.value : "unset");
    }
}

} // namespace
