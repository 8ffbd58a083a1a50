/*
 * Steers what the platform code sees of time and foreground: two atomics hold the answers, and
 * callbacks that read them are installed through the platform seams. Later stores reach the
 * platform code without installing again. Settings are applied under a snapshot, and the bench pad
 * block is zeroed where one exists.
 */
#include "tests/nx/plat/plat_test_support.h"

#include "nx/plat/bench_pad.h"
#include "nx/plat/platform_seams.h"
#include "nx/settings/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nx::plat::testing {

namespace {

std::atomic<uint64_t> g_now{1'000'000'000};
std::atomic<bool> g_foreground{true};

uint64_t test_clock() {
    return g_now.load();
}
bool test_foreground() {
    return g_foreground.load();
}

} // namespace

DeviceEntry device(const char* id, const char* name, uint64_t buttons, int32_t layout) {
    DeviceEntry d;
    d.id = id;
    d.name = name;
    d.buttons = buttons;
    d.layout = layout;
    return d;
}

void use_test_clock() {
    set_clock_for_testing(test_clock);
}
void set_now_ns(uint64_t ns) {
    g_now.store(ns);
}
void advance_ms(uint64_t ms) {
    g_now.fetch_add(ms * 1'000'000);
}
uint64_t now_ns() {
    return g_now.load();
}

void use_test_foreground(bool in_foreground) {
    // Stored before the callback goes in, so its first call already gives the new answer.
    g_foreground.store(in_foreground);
    set_foreground_for_testing(test_foreground);
}

void apply_in_memory(const nx::settings::Settings& settings) {
    nx::settings::take_snapshot();
    ASSERT_TRUE(nx::settings::apply_settings(settings, true));
}

void clear_bench_pad() {
    if (BenchPadBlock* block = bench_pad_block()) std::memset(block, 0, sizeof *block);
}

} // namespace nx::plat::testing
