// The census of hooks: the function slots a lower folder declares for a
// higher one to fill. Every unit that holds hooks enters them here from a
// static initialiser, and the program reports under NX_HOOK_CENSUS which are
// still empty once it has run. An empty hook is unfinished work: a behaviour
// the program lacks although its code exists.
//
// Header-only, like the switch readers, so that every library can enter its
// hooks without linking the core: the one registry is the function-local
// static of an inline function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

namespace nx::census {

struct Hook {
    const char* folder; // the folder that declares it, "nx/nvn/draw"
    const char* setter; // the function that fills it, "set_replay_hooks"
    const char* type;   // the hook struct, "ReplayHooks"; null for a lone hook
    const char* member; // the member of that struct; null for a lone hook
    const void* slot;   // the pointer-sized word that holds it, or null
    bool (*filled)();   // the test where the word cannot tell (a default in it)
    bool optional;      // null keeps a built-in answer: never counted empty
    bool (*wanted)();   // false: a switch leaves the hook off, and empty is right
};

inline constexpr size_t kMaxHooks = 1024;

struct Registry {
    Hook hooks[kMaxHooks];
    std::atomic<size_t> count;
    std::atomic<size_t> dropped; // entered past kMaxHooks: the report fails
};

// Plain data only: nothing of it is destroyed at exit, when it is read.
inline Registry& registry() {
    static Registry r{};
    return r;
}

inline bool add(const Hook& hook) {
    Registry& r = registry();
    const size_t i = r.count.fetch_add(1, std::memory_order_acq_rel);
    if (i >= kMaxHooks) {
        r.count.fetch_sub(1, std::memory_order_acq_rel);
        r.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    r.hooks[i] = hook;
    return true;
}

inline bool is_set(const Hook& hook) {
    if (hook.filled) return hook.filled();
    void* word = nullptr;
    std::memcpy(&word, hook.slot, sizeof word);
    return word != nullptr;
}

// A lone hook: a function pointer, or an atomic one, that `setter` fills.
template <typename Slot> bool hook(const char* folder, const char* setter, const Slot& slot) {
    static_assert(sizeof(Slot) == sizeof(void*), "a hook is one pointer-sized word");
    return add({folder, setter, nullptr, nullptr, &slot, nullptr, false, nullptr});
}

// A lone hook whose empty value is a default of its own: `filled` tells.
inline bool hook_test(const char* folder, const char* setter, bool (*filled)()) {
    return add({folder, setter, nullptr, nullptr, nullptr, filled, false, nullptr});
}

// One member of a hook struct, where the struct also holds other things or
// its members live apart (atomics of their own). `wanted`, when given, says
// whether the member's switch asks for it: when not, empty is right.
template <typename Slot>
bool member(const char* folder, const char* setter, const char* type, const char* name,
            const Slot& slot, bool (*wanted)() = nullptr) {
    static_assert(sizeof(Slot) == sizeof(void*), "a hook is one pointer-sized word");
    const bool optional = name[0] == '?';
    return add(
        {folder, setter, type, optional ? name + 1 : name, &slot, nullptr, optional, wanted});
}

// Every member of a hook struct made of hooks alone, named in declaration
// order. A name that begins with '?' marks a member whose null keeps a
// built-in answer. A member added to the struct without its name here does
// not compile.
template <typename Hooks, size_t N>
bool members(const char* folder, const char* setter, const char* type, const Hooks& hooks,
             const char* const (&names)[N]) {
    static_assert(sizeof(Hooks) == N * sizeof(void*), "every member of the struct named");
    bool all = true;
    const auto* words = reinterpret_cast<const unsigned char*>(&hooks);
    for (size_t k = 0; k < N; ++k) {
        const bool optional = names[k][0] == '?';
        all &= add({folder, setter, type, optional ? names[k] + 1 : names[k],
                    words + k * sizeof(void*), nullptr, optional, nullptr});
    }
    return all;
}

} // namespace nx::census
