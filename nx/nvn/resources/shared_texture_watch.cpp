/*
 * Finds out whether the CPU has rewritten a texture's guest memory and, if so, sets the texture's
 * written_by_cpu flag. A check first passes filters and a frame throttle, then takes the cheapest
 * route that gives an answer: the range query for large linear textures, then a memory hook, then
 * a hash of the whole storage. The texture's watch_hash links these routes: 0 means nothing has
 * been seen yet, so a first check sets a baseline and no flag. A process-wide table remembers the
 * range query's state per texture, and the counters and log throttles live beside it.
 */
#include "nx/nvn/resources/shared_texture_watch.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/platform_hooks.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/presented_frames.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/watched_geometry.h"

#include <cstdlib>
#include <cstring>

namespace nx::nvn {
namespace {

// 1 MiB, the size from which linear textures are checked on each new frame and may skip hashing.
constexpr uint64_t kLarge = 0x100000;
constexpr uint32_t kEntries = 64;

// One slot of a direct-mapped table: two textures with the same index evict each other, which
// costs the loser its query state but not its hash, since that is kept in the texture.
struct WatchEntry {
    const Texture* texture = nullptr;
    uint64_t memory = 0, size = 0;
    RangeWatchState state;
    // The first frame at which the range query may be asked again; 0 means at once.
    uint64_t next_query = 0;
    uint32_t dirty_streak = 0;
};

struct Watch {
    WatchEntry entries[kEntries];
    bool shortcut_disabled = false;
    SharedTextureWatchCounters counters{};
    uint64_t last_check_line = 0, last_avoided_line = 0;
    uint64_t hook_events = 0, block_linear_changes = 0;
};

Watch& watch() {
    static auto* const w = new Watch; // a replay may run at exit
    return *w;
}

// switch VORELIN_SHARED_TEXTURE_WATCH [on]: 0...: large linear textures in the guest heap are
// hashed at every check instead of trusting the heap's write watch.
bool shortcut_on() {
    static const bool on =
        !nx::env::value("VORELIN_SHARED_TEXTURE_WATCH").value_or("").starts_with("0");
    return on;
}
// switch VORELIN_SHARED_TEXTURE_WATCH_VERIFY [off]: 1...: the write watch's "unwritten" answers are
// checked by hashing anyway.
bool verify_on() {
    static const bool on =
        nx::env::value("VORELIN_SHARED_TEXTURE_WATCH_VERIFY").value_or("").starts_with("1");
    return on;
}
// switch NX_HASH_SMALL [0]: N: block-linear textures of at most N bytes are watched for CPU writes
// too (linear ones always are).
uint64_t hash_small() {
    static const uint64_t n = [] {
        const auto v = nx::env::value("NX_HASH_SMALL");
        return v ? std::strtoull(v->c_str(), nullptr, 10) : 0ull;
    }();
    return n;
}

// Object addresses tend to share their low bits through alignment, so the higher bits are mixed in
// before the modulo.
uint32_t entry_index(const Texture& t) {
    const uint64_t p = reinterpret_cast<uintptr_t>(&t);
    const uint64_t m = (p ^ (p >> 17)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<uint32_t>(((m >> 29) ^ m) % kEntries);
}

// Multiplication carries changes upwards only; adding h >> 29 brings high bits back down.
uint64_t mix(uint64_t h, uint64_t w) {
    return (h ^ w) * 0x100000001B3ull + (h >> 29);
}

void set_written_by_cpu(Texture& t) {
    t.written_by_cpu.store(1, std::memory_order_release);
}

} // namespace

// For 44 bytes there are 5 whole words: the first four go into the lanes, the fifth is mixed in by
// the tail loop and the last 4 bytes are ignored.
uint64_t hash_words(const void* words, size_t length) {
    const auto* p = static_cast<const uint8_t*>(words);
    const size_t count = length / 8;
    auto word = [p](size_t i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        return w;
    };
    size_t i = 0;
    uint64_t h;
    if (length >= 32) {
        uint64_t lane[4] = {0x9E3779B97F4A7C15ull, 1, 2, 3};
        for (; i + 4 <= count; i += 4)
            for (int k = 0; k < 4; ++k) lane[k] = mix(lane[k], word(i + k));
        // The different multipliers make the result depend on which lane holds which value.
        h = lane[0] ^ (lane[1] * 3) ^ (lane[2] * 5) ^ (lane[3] * 7);
    } else {
        h = 0x9E3779B97F4A7C09ull;
    }
    for (; i < count; ++i) h = mix(h, word(i));
    return h;
}

// Returns without touching the flag when the texture is filtered out, throttled or found
// unwritten. The caller must keep host_address readable for storage_size bytes, as the hash reads
// that range directly.
void shared_texture_watch(Texture& t) {
    Watch& w = watch();
    const uint64_t presented = presented_frames_so_far();
    // Starts at 1, which leaves 0 in watch_last_check free to mean "never checked".
    const uint64_t frame = presented + 1;
    const bool large = t.storage_size >= kLarge;
    const bool linear = t.stride != 0;
    if (!texture_storage_in_pool(t)) return;
    if (!linear && (hash_small() == 0 || t.storage_size > hash_small())) return;
    if (!t.image || t.image->gpu_written) return;
    // Large linear textures are checked once per frame, others every fourth frame: after a check
    // at frame 10 the next can come at 14.
    if (t.watch_last_check != 0 && frame < t.watch_last_check + (linear && large ? 1 : 4)) return;
    t.watch_last_check = frame;

    if (linear && large && shortcut_on()) {
        WatchEntry& e = w.entries[entry_index(t)];
        if (e.texture != &t) {
            e = WatchEntry{};
            e.texture = &t;
            e.memory = t.host_address;
            // The same texture with new storage: the old query state describes another range and
            // must go, while the streak and the pause are kept.
            e.size = t.storage_size;
        } else if (e.memory != t.host_address || e.size != t.storage_size) {
            e.memory = t.host_address;
            e.size = t.storage_size;
            e.state = {};
        }
        // Stays empty when the query was not asked or could not tell; either way the slower routes
        // below decide.
        std::optional<bool> written;
        const bool due = frame >= e.next_query;
        if (!w.shortcut_disabled && due) {
            written = range_written_since(e.memory, e.size, e.state);
            if (written && *written) {
                // From the third "written" answer on, the query pauses for 120 frames, as it saves
                // nothing for a texture that keeps changing. With 500 presented frames (frame
                // 501), next_query becomes 621. The streak survives the pause, so one more
                // "written" starts another.
                if (++e.dirty_streak > 2) e.next_query = presented + 121;
            } else if (written) {
                e.dirty_streak = 0;
                e.next_query = 0;
            }
        }
        w.counters.checks += 1;
        if (due && !written) w.counters.unsupported += 1;
        if (written && *written) w.counters.dirty += 1;
        if (frame > w.last_check_line + 600) {
            w.last_check_line = frame;
            render_log("nvn: shared texture watch: checks=%llu unsupported=%llu dirty=%llu "
                       "memory=%llx size=%llu",
                       static_cast<unsigned long long>(w.counters.checks),
                       static_cast<unsigned long long>(w.counters.unsupported),
                       static_cast<unsigned long long>(w.counters.dirty),
                       static_cast<unsigned long long>(e.memory),
                       static_cast<unsigned long long>(e.size));
        }
        // "Unwritten" is of use only if there is an earlier hash for it to confirm.
        if (written && !*written && t.watch_hash != 0) {
            bool mismatch = false;
            if (verify_on()) {
                w.counters.exact_verified += 1;
                const uint64_t h =
                    hash_words(reinterpret_cast<const void*>(t.host_address), t.storage_size);
                w.counters.hashes += 1;
                if (h != t.watch_hash) {
                    render_log("nvn: shared texture watch: exact hash verification mismatch; "
                               "disabling shortcut");
                    // One wrong answer turns the shortcut off for all textures until the process
                    // ends, and this check goes on to the routes below.
                    w.shortcut_disabled = true;
                    w.counters.shortcut_disabled = true;
                    mismatch = true;
                }
            }
            if (!mismatch && !w.shortcut_disabled) {
                w.counters.hashes_avoided += 1;
                if (frame > w.last_avoided_line + 600) {
                    w.last_avoided_line = frame;
                    render_log("nvn: shared texture watch: frame=%llu hashes_avoided=%llu "
                               "exact_verified=%llu",
                               static_cast<unsigned long long>(frame),
                               static_cast<unsigned long long>(w.counters.hashes_avoided),
                               static_cast<unsigned long long>(w.counters.exact_verified));
                }
                return;
            }
        }
    }

    if (linear && large) {
        // The hook is tried while there is no hash yet, and the hash below still runs as the
        // baseline. If the hook fails, the nonzero hash keeps this branch from being tried again,
        // and later checks go on hashing.
        if (!t.watch_memory_hook && t.watch_hash == 0) {
            t.watch_memory_hook = watch_shared_memory(t.host_address, t.storage_size) ? 1 : 0;
        } else if (t.watch_memory_hook) {
            if (shared_memory_written(t.host_address) && t.watch_hash != 0) {
                set_written_by_cpu(t);
                const uint64_t n = ++w.hook_events;
                if (n == 1 || n % 100 == 0)
                    render_log("nvn: watched texture written by the CPU (%llu times)",
                               static_cast<unsigned long long>(n));
            }
            // Just a nonzero marker that the texture has been seen; with a hook the value is not
            // compared here.
            t.watch_hash = 1;
            return;
        }
    }

    const uint64_t h = hash_words(reinterpret_cast<const void*>(t.host_address), t.storage_size);
    w.counters.hashes += 1;
    if (t.watch_hash != 0 && h != t.watch_hash) {
        set_written_by_cpu(t);
        // The counter stops the log after 100 lines, but the flag is still set for later changes.
        if (!linear && w.block_linear_changes++ < 100)
            render_log("nvn: block-linear texture %llux%u f%x (%llu bytes) changed by the CPU",
                       static_cast<unsigned long long>(t.width), t.height, t.format,
                       static_cast<unsigned long long>(t.storage_size));
    }
    t.watch_hash = h;
}

SharedTextureWatchCounters shared_texture_watch_counters() {
    return watch().counters;
}

} // namespace nx::nvn
