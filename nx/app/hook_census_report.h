// The program's hook census: every hook the runtime's folders entered (see
// nx/core/hook_census.h) against the written list of those that wait for a
// subsystem not built yet. NX_HOOK_CENSUS prints it on standard error when
// the program ends, once everything it wires has been wired.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace nx {

// A hook left empty on purpose: "Type.member" of a hook struct, or the
// setter of a lone hook, and the subsystem that will set it (8, 9, 12 to
// 17). Subsystem 0 marks a hook another line of work sets, named in `why`.
struct WaitingHook {
    const char* name;
    int subsystem;
    const char* why;
};

// The program's own list (waiting_hooks.cpp).
std::span<const WaitingHook> waiting_hooks();

struct HookCensus {
    // "hook census: FOLDER SETTER[ Type.member]: STATUS", one a hook and one
    // a stale list entry, then the summary line.
    std::vector<std::string> lines;
    size_t hooks = 0;
    size_t set = 0;
    size_t defaults = 0; // empty, keeping a built-in answer or off by a switch
    size_t waiting = 0;
    size_t unset = 0; // empty and not listed: unfinished work
    size_t stale = 0; // listed but set, listed but unknown, or the list wrong
    bool passed() const { return unset == 0 && stale == 0; }
};

// The census now, against `waiting`.
HookCensus take_hook_census(std::span<const WaitingHook> waiting);

// With NX_HOOK_CENSUS set (any value), prints the census against the
// program's list as the program ends; otherwise nothing. Called once by the
// start-up, after it has wired what it wires.
void report_hook_census_at_exit();

} // namespace nx
