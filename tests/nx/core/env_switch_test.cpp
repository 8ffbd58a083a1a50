/*
 * Drives the nx::env readers with one test variable and checks how each turns the raw text into a
 * switch, a string or a number. Windows programs have two copies of the environment, the process
 * block and the C runtime's own, so values are set through either route or both. Tables pair each
 * raw value with the expected answers. The variable is cleared after use, because a leftover value
 * would reach the next case.
 */
#include "nx/core/env_switch.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kName = "VORELIN_ENV_SWITCH_TEST";

// Sets both copies of the environment; null clears both.
void set_both(const char* value) {
    // The C runtime treats "NAME=" as a removal and passes its changes on to the process block.
    // The Win32 call therefore comes second: it deletes the variable for null but keeps an empty
    // value as present and empty.
    _putenv((std::string(kName) + "=" + (value ? value : "")).c_str());
    SetEnvironmentVariableA(kName, value);
}

// One raw value and the answer of each reader, in the order expect_forms checks them. An unset and
// an empty variable both give '\0' as first character; present tells them apart.
struct Case {
    const char* value; // null: unset
    bool present;
    bool unless_exactly_zero;
    bool unless_leading_zero;
    bool exactly_one;
    bool leading_one;
    char first;
    bool absent_or_exactly_one;
};

// The rows separate exact from leading matches: "00" is not exactly zero but starts with zero, and
// "10" starts with one but is not exactly one. Blanks are not skipped, so " 1" is not a leading
// one.
const Case kCases[] = {
    {nullptr, false, true, true, false, false, '\0', true},
    {"", true, true, true, false, false, '\0', false},
    {"0", true, false, false, false, false, '0', false},
    {"00", true, true, false, false, false, '0', false},
    {"1", true, true, true, true, true, '1', true},
    {"10", true, true, true, false, true, '1', false},
    {" 1", true, true, true, false, false, ' ', false},
    {"true", true, true, true, false, false, 't', false},
    {"01", true, true, false, false, false, '0', false},
    {"1 ", true, true, true, false, true, '1', false},
};

void expect_forms(const Case& c) {
    const std::string label = c.value ? std::string("\"") + c.value + "\"" : "(unset)";
    EXPECT_EQ(nx::env::present(kName), c.present) << label;
    EXPECT_EQ(nx::env::on_unless_exactly_zero(kName), c.unless_exactly_zero) << label;
    EXPECT_EQ(nx::env::on_unless_leading_zero(kName), c.unless_leading_zero) << label;
    EXPECT_EQ(nx::env::on_when_exactly_one(kName), c.exactly_one) << label;
    EXPECT_EQ(nx::env::on_when_leading_one(kName), c.leading_one) << label;
    EXPECT_EQ(nx::env::first_character(kName), c.first) << label;
    EXPECT_EQ(nx::env::on_when_absent_or_exactly_one(kName), c.absent_or_exactly_one) << label;
}

// The first loop sets the process block alone and the second goes through _putenv, so the readers
// must find a value whichever way it came.
TEST(EnvSwitch, FormsReadValuesSetEitherWay) {
    for (const Case& c : kCases) {
        SetEnvironmentVariableA(kName, c.value);
        expect_forms(c);
        SetEnvironmentVariableA(kName, nullptr);
        set_both(nullptr);
    }
    // Through the C runtime; an empty value would remove the variable there.
    for (const Case& c : kCases) {
        if (!c.value || !*c.value) continue;
        _putenv((std::string(kName) + "=" + c.value).c_str());
        expect_forms(c);
        set_both(nullptr);
    }
}

TEST(EnvSwitch, ValueKeepsLongAndEmptyValuesApart) {
    set_both(nullptr);
    EXPECT_EQ(nx::env::value(kName), std::nullopt);
    SetEnvironmentVariableA(kName, "");
    EXPECT_EQ(nx::env::value(kName), std::string());
    // 5000 characters must come back whole, so a reader with a short fixed buffer would fail here.
    const std::string long_value(5000, 'x');
    SetEnvironmentVariableA(kName, long_value.c_str());
    EXPECT_EQ(nx::env::value(kName), long_value);
    set_both(nullptr);
}

// Unset, empty and non-numeric text give the fallback 150. Text that parses is cut to a whole
// number and held within 10 to 2000: "12.7" gives 12, "1e9" gives 2000, and "nan" counts as parsed
// and lands on the lower bound.
TEST(EnvSwitch, DecimalsFallBackAndClamp) {
    struct Number {
        const char* value;
        int64_t expected;
    } const cases[] = {
        {nullptr, 150}, {"", 150},      {"word", 150}, {"0", 10},
        {"-3", 10},     {"10", 10},     {"75", 75},    {"12.7", 12},
        {"2000", 2000}, {"5000", 2000}, {"1e9", 2000}, {" 40", 40},
        {"nan", 10},    {"-inf", 10},   {"inf", 2000}, {"99999999999999999999", 2000}};
    for (const Number& c : cases) {
        set_both(c.value);
        EXPECT_EQ(nx::env::decimal(kName, 150, 10, 2000), c.expected)
            << (c.value ? c.value : "(unset)");
        EXPECT_EQ(nx::env::parse_decimal(c.value, 150, 10, 2000), c.expected)
            << (c.value ? c.value : "(unset)");
    }
    set_both(nullptr);
}

// The leading-integer form stops at the first character after the digits,
// so exponents, fractions and trailing words are ignored; no digits is 0.
TEST(EnvSwitch, LeadingIntegersStopAtTheDigits) {
    // The fallback applies to unset and empty values alone. "word" parses as 0 and is then raised
    // to 10, where the decimal form gives 150. "1e3" stops after the 1 and also ends at 10.
    // Numbers too large for 64 bits saturate before the clamp.
    struct Number {
        const char* value;
        int64_t parsed;   // parse_leading_integer
        int64_t expected; // leading_integer(kName, 150, 10, 2000)
    } const cases[] = {
        {nullptr, 0, 150},
        {"", 0, 150},
        {"word", 0, 10},
        {"1e3", 1, 10},
        {"500000", 500000, 2000},
        {"12.7", 12, 12},
        {"  +40x", 40, 40},
        {"\t75", 75, 75},
        {"-7", -7, 10},
        {"- 7", 0, 10},
        {"99999999999999999999", INT64_MAX, 2000},
        {"-99999999999999999999", INT64_MIN, 10},
        {"9223372036854775807", INT64_MAX, 2000},
        {"-9223372036854775808", INT64_MIN, 10},
    };
    for (const Number& c : cases) {
        const std::string label = c.value ? c.value : "(unset)";
        EXPECT_EQ(nx::env::parse_leading_integer(c.value), c.parsed) << label;
        set_both(c.value);
        EXPECT_EQ(nx::env::leading_integer(kName, 150, 10, 2000), c.expected) << label;
    }
    set_both(nullptr);
}

} // namespace
