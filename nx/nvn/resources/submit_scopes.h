// The two caches that live exactly as long as the replay of one submission:
// the submit-resource scope (image leases: which GPU image each guest texture
// resolved to, kept alive until the replay ends) and the texture-binding
// scope (the binding records of the submission). Both are records on the
// replaying thread's stack, linked into its host state, and nest.
#pragma once

#include "nx/nvn/resources/texture_binding.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nx::nvn {

struct SubmitResourceScope {
    uint64_t replay_serial = 0;
    uint64_t replay_mark = 0;
    uint64_t id = 0;
    std::unordered_map<uint64_t, ImageLease> leases;     // by guest texture address
    std::unordered_map<uint64_t, uint64_t> incarnations; // GpuImage pointer -> incarnation
    std::vector<std::shared_ptr<GpuImage>> retained;     // outlive the submission's recording
    SubmitResourceScope* previous = nullptr;
    bool active = false;
};

inline constexpr uint32_t kBindingScopeEntries = 32;
inline constexpr uint32_t kBindingScopeEntryBytes = 192;

struct TextureBindingScope {
    uint64_t replay_serial = 0;
    uint64_t replay_mark = 0;
    uint64_t id = 0;
    uint64_t submit_scope_id = 0;
    std::vector<TextureBinding> bindings; // storage borrowed from the thread
    uint8_t entries[kBindingScopeEntries][kBindingScopeEntryBytes] = {};
    TextureBindingScope* previous = nullptr;
    bool active = false;
};

// The thread's binding storage between submissions: only its capacity lasts.
struct TextureBindingScratch {
    std::vector<TextureBinding> bindings;
};

// Opened by the submission replay right after its replay marks, closed in the
// reverse order at its end; inactive unless the switches and the thread's
// replay marks allow (a binding scope also needs an active submit scope).
void open_submit_resource_scope(SubmitResourceScope& scope);
void open_texture_binding_scope(TextureBindingScope& scope);
void close_texture_binding_scope(TextureBindingScope& scope);
void close_submit_resource_scope(SubmitResourceScope& scope);

// The thread's current scopes, null when none is active.
SubmitResourceScope* current_submit_resource_scope();
TextureBindingScope* current_texture_binding_scope();

// VORELIN_VULKAN_SUBMIT_RESOURCES and VORELIN_VULKAN_TEXTURE_BINDINGS as
// decimal integers, 1 when unset; 2 verifies every fast answer.
int submit_resources_mode();
int texture_bindings_mode();
// VORELIN_VULKAN_PREPARED_IMAGE exactly "1" or "2", else 0.
int prepared_image_mode();
// Tests: the parse of each reading.
int parse_mode_integer(const char* value);
int parse_prepared_image_mode(const char* value);

// Process-wide, never reset; printed in this order when a scope closes.
struct SubmitResourceCounters {
    uint64_t scopes, hits, retained, unstable, unavailable, invalidated, compared, mismatches,
        native_target_bindings, target_comparisons, target_fallbacks;
};
struct TextureBindingCounters {
    uint64_t scopes, captured, uses, comparisons, unstable, synthetic, no_scope, live_pool_fallback,
        prepared_views, view_fallbacks, admission_hits, admission_checks;
};
SubmitResourceCounters& submit_resource_counters();
TextureBindingCounters& texture_binding_counters();

// The cadence of the optimisation lines: the first event, then every `every`.
constexpr bool statistics_due(uint64_t count, uint64_t every) {
    return count == 1 || (count != 0 && count % every == 0);
}

} // namespace nx::nvn
