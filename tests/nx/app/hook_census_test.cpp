// The hook census against a written list, over hooks planted in this test:
// an empty hook that is not on the list fails it, and so does a list line
// whose hook is set, unknown, or put on a subsystem that is built.
#include "nx/app/hook_census_report.h"
#include "nx/core/hook_census.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace nx {
namespace {

using ::testing::Contains;
using ::testing::Not;

void something() {}
bool yes() {
    return true;
}

// The field order matters: the names given to census::members follow it one for one.
struct PlantedHooks {
    void (*first)();
    void (*second)();
    void (*with_default)();
};

// These are variables rather than constants because the census reads their present values, which
// lets a test fill or empty one between two censuses. Their initial values are constants, so they
// are in place before the registration below runs.
void (*g_filled)() = &something;
void (*g_empty)() = nullptr;
void (*g_awaited)() = nullptr;
void (*g_elsewhere)() = nullptr;
void (*g_listed_but_set)() = &something;
void (*g_on_built_subsystem)() = nullptr;
PlantedHooks g_struct{&something, nullptr, nullptr};
void (*g_switched_off)() = nullptr;
void (*g_switched_on)() = nullptr;

// Registers the hooks during static initialisation, before main starts the tests. These calls
// plant 12 hooks: six plain ones, one tested by a function, two switched members and three struct
// members.
const bool planted = [] {
    const char* const f = "tests/planted";
    census::hook(f, "set_filled", g_filled);
    census::hook(f, "set_empty", g_empty);
    census::hook(f, "set_awaited", g_awaited);
    census::hook(f, "set_elsewhere", g_elsewhere);
    census::hook(f, "set_listed_but_set", g_listed_but_set);
    census::hook(f, "set_on_built_subsystem", g_on_built_subsystem);
    census::hook_test(f, "set_tested", &yes);
    // The last argument tells whether the switch is on. Both pointers are null, but the one whose
    // switch is off is reported as off and the other as UNSET.
    census::member(f, "set_switched", "Switched", "off", g_switched_off, [] { return false; });
    census::member(f, "set_switched", "Switched", "on", g_switched_on, &yes);
    // The leading question mark names a member that may stay null because it has a default; it is
    // reported as default instead of UNSET.
    return census::members(f, "set_planted_hooks", "PlantedHooks", g_struct,
                           {"first", "second", "?with_default"});
}();

// A subsystem number of 0 means the text alone says what the hook waits for, as with the branch.
// The name set_gone is deliberately not planted.
constexpr WaitingHook kList[] = {
    {"set_awaited", 9, "movies"},   {"set_elsewhere", 0, "branch r2-x"},
    {"set_listed_but_set", 14, ""}, {"set_on_built_subsystem", 6, ""},
    {"set_gone", 12, ""},
};

TEST(HookCensus, EachPlantedHookGetsItsStatus) {
    ASSERT_TRUE(planted);
    const HookCensus c = take_hook_census(kList);
    const std::string p = "hook census: tests/planted ";
    for (const std::string& line : {
             p + "set_filled: set",
             p + "set_empty: UNSET",
             p + "set_awaited: waits for subsystem 9 (movies)",
             p + "set_elsewhere: waits for branch r2-x",
             p + "set_listed_but_set: set, but listed: waits for subsystem 14",
             p + "set_on_built_subsystem: UNSET, listed for subsystem 6, which is built",
             p + "set_tested: set",
             p + "set_switched Switched.off: off",
             p + "set_switched Switched.on: UNSET",
             p + "set_planted_hooks PlantedHooks.first: set",
             p + "set_planted_hooks PlantedHooks.second: UNSET",
             p + "set_planted_hooks PlantedHooks.with_default: default",
             std::string("hook census: set_gone: listed, but no such hook in the program"),
         })
        EXPECT_THAT(c.lines, Contains(line));
    EXPECT_FALSE(c.passed());
    EXPECT_EQ(c.hooks, census::registry().count.load());
    // The one line without a hook is that of set_gone, hence hooks + 1, and the summary is taken
    // off the other side.
    EXPECT_EQ(c.hooks + 1, c.lines.size() - 1) << "a line a hook, the stale one, the summary";
    // A switched-off hook has no counter of its own here, so the sum holds only if it falls under
    // one of these five.
    EXPECT_EQ(c.set + c.defaults + c.waiting + c.unset + c.stale, c.hooks + 1);
}

// Filling the planted empty hooks takes exactly their lines off the unset
// count; emptying the listed one that was set takes its stale line away.
TEST(HookCensus, AFilledHookIsNoLongerUnset) {
    const HookCensus before = take_hook_census(kList);
    g_empty = &something;
    g_struct.second = &something;
    g_listed_but_set = nullptr;
    const HookCensus after = take_hook_census(kList);
    // The planted variables are shared by the tests, so they are put back before the results are
    // compared.
    g_empty = nullptr;
    g_struct.second = nullptr;
    g_listed_but_set = &something;
    EXPECT_EQ(after.unset, before.unset - 2);
    // The rise is 2, not 1, because the listed hook that was emptied had counted as stale and not
    // as set. It now counts as waiting for subsystem 14.
    EXPECT_EQ(after.set, before.set + 2);
    EXPECT_EQ(after.stale, before.stale - 1);
    EXPECT_EQ(after.waiting, before.waiting + 1);
    EXPECT_THAT(after.lines, Contains("hook census: tests/planted set_empty: set"));
    EXPECT_THAT(after.lines, Not(Contains("hook census: tests/planted set_empty: UNSET")));
}

TEST(HookCensus, TheSummaryCountsEveryStatus) {
    const HookCensus c = take_hook_census(kList);
    char expected[160];
    std::snprintf(expected, sizeof expected,
                  "hook census: %zu hooks: %zu set, %zu default, %zu waiting, %zu unset, %zu "
                  "stale",
                  c.hooks, c.set, c.defaults, c.waiting, c.unset, c.stale);
    EXPECT_EQ(c.lines.back(), expected);
    // Lower bounds, as the registry may hold more than the planted hooks. The three unset ones are
    // set_empty, Switched.on and PlantedHooks.second.
    EXPECT_GE(c.unset, 3u);
    EXPECT_GE(c.stale, 3u);
}

} // namespace
} // namespace nx
