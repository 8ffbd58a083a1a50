/*
 * Checks the registry of declared hooks against the list of hooks known to be waiting and turns
 * the outcome into one line per finding plus a summary of counts. When the environment switch is
 * present, the report is registered to run before the program's exit, so it shows the state hooks
 * have by then. List and registry can disagree in either direction, and both kinds of disagreement
 * count as stale.
 */
#include "nx/app/hook_census_report.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/core/process_exit.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>

namespace nx {
namespace {

// Names in the waiting list must be spelled this way: type.member for a hook with a type, else the
// setter's name.
std::string key_of(const census::Hook& h) {
    return h.type ? std::string(h.type) + "." + h.member : std::string(h.setter);
}

// A nonzero number outside this set counts as a built subsystem, so an unset hook listed for it is
// reported stale.
bool awaited_subsystem(int subsystem) {
    return subsystem == 8 || subsystem == 9 || (subsystem >= 12 && subsystem <= 17);
}

std::string waiting_text(const WaitingHook& w) {
    if (w.subsystem == 0) return std::string("waits for ") + (w.why ? w.why : "?");
    return "waits for subsystem " + std::to_string(w.subsystem) +
           (w.why && *w.why ? std::string(" (") + w.why + ")" : std::string());
}

void print_at_exit() {
    const HookCensus c = take_hook_census(waiting_hooks());
    for (const std::string& line : c.lines) nx::print(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

HookCensus take_hook_census(std::span<const WaitingHook> waiting) {
    HookCensus c;
    const census::Registry& r = census::registry();
    const size_t count = r.count.load(std::memory_order_acquire);
    std::vector<bool> matched(waiting.size(), false);
    for (size_t i = 0; i < count; ++i) {
        const census::Hook& h = r.hooks[i];
        const std::string key = key_of(h);
        const WaitingHook* listed = nullptr;
        // No early exit: with a name listed twice the later entry wins, but both count as matched.
        for (size_t k = 0; k < waiting.size(); ++k)
            if (key == waiting[k].name) {
                listed = &waiting[k];
                matched[k] = true;
            }
        std::string status;
        const bool filled = census::is_set(h);
        // The order decides: a hook both set and listed is stale, not set, and an optional hook
        // listed for an awaited subsystem is waiting, not default. The wanted callback is asked
        // only about unset, unlisted hooks that aren't optional; without one such a hook is unset.
        if (filled && listed) {
            status = "set, but listed: " + waiting_text(*listed);
            ++c.stale;
        } else if (listed && listed->subsystem != 0 && !awaited_subsystem(listed->subsystem)) {
            status = "UNSET, listed for subsystem " + std::to_string(listed->subsystem) +
                     ", which is built";
            ++c.stale;
        } else if (filled) {
            status = "set";
            ++c.set;
        } else if (listed) {
            status = waiting_text(*listed);
            ++c.waiting;
        } else if (h.optional) {
            status = "default";
            ++c.defaults;
        } else if (h.wanted && !h.wanted()) {
            status = "off";
            ++c.defaults;
        } else {
            status = "UNSET";
            ++c.unset;
        }
        std::string line = std::string("hook census: ") + h.folder + " " + h.setter;
        if (h.type) line += " " + key;
        c.lines.push_back(line + ": " + status);
    }
    c.hooks = count;
    for (size_t k = 0; k < waiting.size(); ++k) {
        if (matched[k]) continue;
        c.lines.push_back(std::string("hook census: ") + waiting[k].name +
                          ": listed, but no such hook in the program");
        ++c.stale;
    }
    // Only one line is added, but stale grows by the number dropped: 3 dropped hooks raise it by
    // 3.
    if (const size_t dropped = r.dropped.load(std::memory_order_relaxed)) {
        c.lines.push_back("hook census: " + std::to_string(dropped) +
                          " hooks past the registry's room");
        c.stale += dropped;
    }
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "hook census: %zu hooks: %zu set, %zu default, %zu waiting, %zu unset, %zu "
                  "stale",
                  c.hooks, c.set, c.defaults, c.waiting, c.unset, c.stale);
    c.lines.push_back(summary);
    return c;
}

// switch NX_HOOK_CENSUS [off]: Present: at the program's end, every hook a lower folder declares
// is listed on standard error as set, default, waiting (with the subsystem that will set it) or
// UNSET, with a count of each.
void report_hook_census_at_exit() {
    static const bool on = nx::env::present("NX_HOOK_CENSUS");
    if (on) add_pre_exit_hook(&print_at_exit);
}

} // namespace nx
