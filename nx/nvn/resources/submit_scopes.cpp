/*
 * Manages two kinds of scope that a replaying thread opens around its work: one holds image leases
 * for a submission, the other texture bindings within it. Opening first resets the scope to blank,
 * then links it into the thread's host state if the mode and the replay marks allow. Closing
 * empties it, reinstates the previous scope and may log the totals. The host state keeps plain
 * pointers to scopes owned by the caller, so a scope must stay where it is until closed, and
 * scopes of one kind must close in reverse order of opening. The mode switches are read once, on
 * first use.
 */
#include "nx/nvn/resources/submit_scopes.h"

#include "nx/core/env_switch.h"
#include "nx/core/host_thread_state.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/resources_switches.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Incremented before use, so the first id is 1 and 0 marks a scope that was not activated.
uint64_t g_submit_scope_ids = 0;
uint64_t g_binding_scope_ids = 0;

// Both maps start small: most submissions lease a handful of textures.
constexpr size_t kInitialBuckets = 8;

int read_mode_integer(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    return v ? parse_mode_integer(v->c_str()) : 1;
}

TextureBindingScratch& thread_scratch(HostThreadState& host) {
    // Made once per replaying thread and kept with its host state, which is
    // never freed either. Not tied to a fiber-local slot: a guest thread that
    // replays inline may delete fibers, and their callbacks would free it
    // under the thread.
    if (!host.texture_binding_scratch) host.texture_binding_scratch = new TextureBindingScratch;
    return *host.texture_binding_scratch;
}

} // namespace

// A missing value means 1, but text without a leading number gives 0: "on" switches the feature
// off. Trailing text is ignored ("2x" is 2), and the range is not limited.
int parse_mode_integer(const char* value) {
    if (!value) return 1;
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

// Unlike parse_mode_integer, this takes exact strings and defaults to off: "2x" and "01" both give
// 0.
int parse_prepared_image_mode(const char* value) {
    if (!value) return 0;
    if (std::strcmp(value, "1") == 0) return 1;
    if (std::strcmp(value, "2") == 0) return 2;
    return 0;
}

// switch VORELIN_VULKAN_SUBMIT_RESOURCES [1]: The submit-resource scope's image leases: 0 off, 1
// on, 2 every fast answer verified (a difference ends the process).
int submit_resources_mode() {
    static const int mode = read_mode_integer("VORELIN_VULKAN_SUBMIT_RESOURCES");
    return mode;
}

// switch VORELIN_VULKAN_TEXTURE_BINDINGS [1]: The native texture-binding records: 0 off, 1 on, 2
// every fast answer verified (a difference ends the process).
int texture_bindings_mode() {
    static const int mode = read_mode_integer("VORELIN_VULKAN_TEXTURE_BINDINGS");
    return mode;
}

// switch VORELIN_VULKAN_PREPARED_IMAGE [0]: "1": a bound texture's image comes from its prepared
// lease when that is still valid; "2": checked.
int prepared_image_mode() {
    static const int mode = [] {
        const std::optional<std::string> v = nx::env::value("VORELIN_VULKAN_PREPARED_IMAGE");
        return parse_prepared_image_mode(v ? v->c_str() : nullptr);
    }();
    return mode;
}

SubmitResourceCounters& submit_resource_counters() {
    static SubmitResourceCounters counters{};
    return counters;
}

TextureBindingCounters& texture_binding_counters() {
    static TextureBindingCounters counters{};
    return counters;
}

// Looks the host state up without creating it; a thread that has none can't have an open scope.
SubmitResourceScope* current_submit_resource_scope() {
    HostThreadState* host = host_thread_state_if_made();
    return host ? host->submit_resource_scope : nullptr;
}

TextureBindingScope* current_texture_binding_scope() {
    HostThreadState* host = host_thread_state_if_made();
    return host ? host->texture_binding_scope : nullptr;
}

// May leave the scope inactive, which is no error: the caller can still pass it to the close
// function, which then does nothing.
void open_submit_resource_scope(SubmitResourceScope& scope) {
    // A new map instead of clear(), because clear() would keep the bucket array of an earlier,
    // larger use.
    scope.leases = std::unordered_map<uint64_t, ImageLease>(kInitialBuckets);
    scope.leases.max_load_factor(1.0f);
    scope.incarnations = std::unordered_map<uint64_t, uint64_t>(kInitialBuckets);
    scope.incarnations.max_load_factor(1.0f);
    scope.retained.clear();
    // Reset before the checks below, so that a scope that is refused doesn't show the id or marks
    // of its last use.
    scope.replay_serial = scope.replay_mark = scope.id = 0;
    scope.previous = nullptr;
    scope.active = false;

    const ObjectThreadState& marks = object_thread_state();
    // A zero serial or mark means there is no replay to tie the leases to.
    if (submit_resources_mode() == 0 || marks.replay_serial == 0 || marks.replay_mark == 0 ||
        texture_race_old()) {
        return;
    }
    HostThreadState& host = host_thread_state();
    scope.replay_serial = marks.replay_serial;
    scope.replay_mark = marks.replay_mark;
    scope.id = ++g_submit_scope_ids;
    // The old scope must be saved before it is replaced, or closing could not restore it.
    scope.previous = host.submit_resource_scope;
    host.submit_resource_scope = &scope;
    scope.active = true;
    submit_resource_counters().scopes += 1;
}

// Becomes active only inside an open submit scope, so that one has to be opened first. Otherwise
// the scope stays blank and closing it does nothing.
void open_texture_binding_scope(TextureBindingScope& scope) {
    scope.replay_serial = scope.replay_mark = scope.id = scope.submit_scope_id = 0;
    scope.bindings.clear();
    std::memset(scope.entries, 0, sizeof scope.entries);
    scope.previous = nullptr;
    scope.active = false;

    const ObjectThreadState& marks = object_thread_state();
    if (texture_bindings_mode() == 0 || marks.replay_serial == 0 || marks.replay_mark == 0) return;
    SubmitResourceScope* submit = current_submit_resource_scope();
    if (!submit) return;
    HostThreadState& host = host_thread_state();
    scope.replay_serial = marks.replay_serial;
    scope.replay_mark = marks.replay_mark;
    scope.id = ++g_binding_scope_ids;
    // Ties the bindings to the submission they were captured in.
    scope.submit_scope_id = submit->id;
    // Borrows the thread's spare buffer to save allocations. A nested scope finds the spare empty
    // and grows its own.
    scope.bindings = std::move(thread_scratch(host).bindings);
    scope.bindings.clear();
    scope.previous = host.texture_binding_scope;
    host.texture_binding_scope = &scope;
    scope.active = true;
    texture_binding_counters().scopes += 1;
}

// Calling this twice is harmless: the first call clears active, and the second returns at once.
void close_texture_binding_scope(TextureBindingScope& scope) {
    if (!scope.active) return;
    scope.bindings.clear();
    std::memset(scope.entries, 0, sizeof scope.entries);
    HostThreadState& host = host_thread_state();
    host.texture_binding_scope = scope.previous;
    TextureBindingScratch& scratch = thread_scratch(host);
    // The larger buffer becomes the thread's spare. If an inner scope gave back room for 16
    // bindings, an outer one with room for 64 replaces it, and one with room for 8 is dropped.
    if (scope.bindings.capacity() > scratch.bindings.capacity())
        scratch.bindings = std::move(scope.bindings);
    scope.active = false;
    const TextureBindingCounters& c = texture_binding_counters();
    if (statistics_due(c.scopes, 600)) {
        render_log("Native Texture bindings: %llu scopes, %llu captured, %llu uses, %llu "
                   "comparisons, %llu unstable, %llu synthetic, %llu no scope, %llu live-pool "
                   "fallback, %llu prepared views, %llu view fallbacks, %llu admission hits, "
                   "%llu admission checks",
                   ull(c.scopes), ull(c.captured), ull(c.uses), ull(c.comparisons), ull(c.unstable),
                   ull(c.synthetic), ull(c.no_scope), ull(c.live_pool_fallback),
                   ull(c.prepared_views), ull(c.view_fallbacks), ull(c.admission_hits),
                   ull(c.admission_checks));
    }
    // Frees a buffer that was not kept as the spare; after the move above there is nothing left to
    // free.
    std::vector<TextureBinding>().swap(scope.bindings);
}

// Must run on the thread that opened the scope, since it restores the previous scope in the
// calling thread's host state.
void close_submit_resource_scope(SubmitResourceScope& scope) {
    if (!scope.active) return;
    scope.leases.clear();
    scope.incarnations.clear();
    // Dropping these shared pointers destroys an image if they were its last owners, so the leases
    // are cleared first.
    scope.retained.clear();
    host_thread_state().submit_resource_scope = scope.previous;
    scope.active = false;
    const SubmitResourceCounters& c = submit_resource_counters();
    if (statistics_due(c.scopes, 600)) {
        render_log("Native submit resources: %llu scopes, %llu hits, %llu retained, %llu "
                   "unstable, %llu unavailable, %llu invalidated, %llu compared, %llu "
                   "mismatches, %llu native target bindings, %llu target comparisons, %llu "
                   "target fallbacks",
                   ull(c.scopes), ull(c.hits), ull(c.retained), ull(c.unstable), ull(c.unavailable),
                   ull(c.invalidated), ull(c.compared), ull(c.mismatches),
                   ull(c.native_target_bindings), ull(c.target_comparisons),
                   ull(c.target_fallbacks));
    }
    // clear() keeps the bucket arrays and the vector's capacity; swapping with empty containers
    // gives that memory back, even if the scope object lives on.
    std::unordered_map<uint64_t, ImageLease>().swap(scope.leases);
    std::unordered_map<uint64_t, uint64_t>().swap(scope.incarnations);
    std::vector<std::shared_ptr<GpuImage>>().swap(scope.retained);
}

} // namespace nx::nvn
