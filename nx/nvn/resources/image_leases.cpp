/*
 * Remembers, for the submission being replayed, which image each texture address resolved to, and
 * answers repeat uses from that record. A lease carries a raw image pointer stamped with the
 * scope's id and replay serial, while the scope's retained list holds the shared reference that
 * keeps the image alive. Bound textures use the same leases: the binding is checked against the
 * thread's scopes, then its prepared image is taken or the lease looked up, and a miss resolves
 * through the texture and records a new lease.
 */
#include "nx/nvn/resources/image_leases.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture.h"

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Plain integers without atomics, since only the replay thread touches them; they do not move
// while the prepared image mode is 0.
PreparedImageCounters g_prepared{};

// The scope's shared reference of a leased image: incarnations count the
// retained images in order.
std::shared_ptr<GpuImage> retained_image(const SubmitResourceScope& scope,
                                         const ImageLease& lease) {
    // Numbers start at 1 and 0 means none: with three images retained, 3 reads index 2 and 4 gives
    // null.
    if (lease.incarnation == 0 || lease.incarnation > scope.retained.size()) return nullptr;
    return scope.retained[lease.incarnation - 1];
}

// A scope is current when it was opened under the thread's present marks.
SubmitResourceScope* current_scope_at_marks() {
    SubmitResourceScope* scope = current_submit_resource_scope();
    if (!scope) return nullptr;
    const ObjectThreadState& ts = object_thread_state();
    // An equal serial is not enough: a scope whose replay mark differs from the thread's counts as
    // absent too.
    if (scope->replay_serial != ts.replay_serial || scope->replay_mark != ts.replay_mark)
        return nullptr;
    return scope;
}

// Installed once the first time anything here is linked in.
[[maybe_unused]] const bool g_hooks_installed = [] {
    install_image_lease_hooks();
    return true;
}();

} // namespace

bool lease_is_current(const ImageLease& lease) {
    const SubmitResourceScope* scope = current_scope_at_marks();
    // The id and serial are compared first, so the raw pointer is followed only for a lease of
    // this scope, whose retained list still holds the image.
    return scope && lease.scope_id == scope->id && lease.replay_serial == scope->replay_serial &&
           lease.image != nullptr && lease.image->image != VK_NULL_HANDLE;
}

ImageLease lookup_submit_resource(uint64_t address) {
    const SubmitResourceScope* scope = current_scope_at_marks();
    if (!scope) return {};
    const auto it = scope->leases.find(address);
    if (it == scope->leases.end()) return {};
    const ImageLease& lease = it->second;
    if (lease.scope_id != scope->id || lease.replay_serial != scope->replay_serial ||
        !lease.image || lease.image->image == VK_NULL_HANDLE) {
        return {};
    }
    return lease;
}

std::shared_ptr<GpuImage> submit_image_lease(uint64_t address) {
    const SubmitResourceScope* scope = current_scope_at_marks();
    if (!scope) return nullptr;
    const ImageLease lease = lookup_submit_resource(address);
    if (!lease.image) return nullptr;
    // The lease has only a raw pointer, so the shared reference handed to the caller comes from
    // the retained list.
    std::shared_ptr<GpuImage> image = retained_image(*scope, lease);
    if (!image) return nullptr;
    SubmitResourceCounters& c = submit_resource_counters();
    c.hits += 1;
    if (submit_resources_mode() == 2) {
        c.compared += 1;
        Texture* texture = find_texture(address);
        const std::shared_ptr<GpuImage> fresh =
            texture ? image_for_texture(address, *texture) : nullptr;
        if (fresh.get() != lease.image || !fresh || fresh->image != lease.image->image) {
            c.mismatches += 1;
            fatal_graphics_error("Native submit image lease disagrees with incarnation resolution");
        }
    }
    return image;
}

void record_image_lease(uint64_t address, const std::shared_ptr<GpuImage>& image) {
    SubmitResourceScope* scope = current_scope_at_marks();
    if (!scope) return;
    SubmitResourceCounters& c = submit_resource_counters();
    if (address == 0 || address >= kSyntheticObjectBase) {
        c.unstable += 1;
        return;
    }
    Texture* texture = image ? find_texture(address) : nullptr;
    // Only the image the texture holds right now is leased; otherwise later uses would get an
    // image the texture does not have.
    if (!image || image->image == VK_NULL_HANDLE || !texture || texture->image != image) {
        c.unavailable += 1;
        return;
    }
    bool live;
    {
        SharedRegistryLock lock;
        live = object_was_live_at_mark(address, scope->replay_mark, texture);
    }
    if (!live) {
        c.unstable += 1;
        return;
    }
    const uint64_t key = reinterpret_cast<uint64_t>(image.get());
    auto it = scope->incarnations.find(key);
    // Addresses that share an image share its number. The push comes before the size is read, so
    // the first image gets 1 and the second 2. The pointer can serve as the key because the
    // retained reference keeps its address from being used again.
    if (it == scope->incarnations.end()) {
        scope->retained.push_back(image);
        it = scope->incarnations.emplace(key, scope->retained.size()).first;
    }
    scope->leases[address] = {image.get(), scope->replay_serial, scope->id, it->second};
    c.retained += 1;
}

void invalidate_image_lease(uint64_t address) {
    // Taken without comparing marks, so the lease goes even when the thread's marks have moved on.
    // Only the map entry is erased: the retained reference stays, which keeps the image alive and
    // the other leases' numbers right.
    SubmitResourceScope* scope = current_submit_resource_scope();
    if (!scope) return;
    submit_resource_counters().invalidated += scope->leases.erase(address);
}

Texture* bound_texture_object(const TextureBinding& binding) {
    const TextureBindingScope* bindings = current_texture_binding_scope();
    const SubmitResourceScope* submit = current_submit_resource_scope();
    if (!bindings || !submit) return nullptr;
    const ObjectThreadState& ts = object_thread_state();
    // The binding's raw texture pointer is handed out only while both scopes it was captured in
    // are still the current ones; one differing id, serial or mark gives null.
    if (bindings->replay_serial != ts.replay_serial || bindings->replay_mark != ts.replay_mark ||
        submit->id != bindings->submit_scope_id ||
        binding.replay_serial != bindings->replay_serial ||
        binding.replay_mark != bindings->replay_mark || binding.binding_scope_id != bindings->id ||
        binding.submit_scope_id != bindings->submit_scope_id || !binding.texture) {
        return nullptr;
    }
    TextureBindingCounters& c = texture_binding_counters();
    if (texture_bindings_mode() == 2) {
        if (find_texture(binding.address) != binding.texture)
            fatal_graphics_error(
                "Native Texture version differs from marked compatibility identity");
        c.comparisons += 1;
    }
    c.uses += 1;
    return binding.texture;
}

std::shared_ptr<GpuImage> resolve_bound_image(const TextureBinding& binding, Texture& texture) {
    std::shared_ptr<GpuImage> image = submit_image_lease(binding.address);
    if (image) {
        if (texture_bindings_mode() == 2 && texture.image != image)
            fatal_graphics_error("Native bound image cache differs from Texture allocation");
        return image;
    }
    // No lease yet, or it was invalidated: resolve through the texture and record the result, so
    // that the next use of this address in the scope hits.
    image = image_for_texture(binding.address, texture);
    record_image_lease(binding.address, image);
    return image;
}

std::shared_ptr<GpuImage> bound_texture_image(const TextureBinding& binding) {
    Texture* texture = bound_texture_object(binding);
    if (!texture) return nullptr;
    const int mode = prepared_image_mode();
    if (mode == 0) return resolve_bound_image(binding, *texture);
    g_prepared.requests += 1;
    const SubmitResourceScope* scope = current_submit_resource_scope();
    const ObjectThreadState& ts = object_thread_state();
    const ImageLease& copied = binding.values.lease;
    // The copied lease's scope and serial are tested before its image pointer is followed. The
    // last test rejects a texture that has been given another image since the binding was
    // prepared.
    const bool valid =
        scope && copied.scope_id == scope->id && copied.replay_serial == ts.replay_serial &&
        copied.replay_serial == scope->replay_serial && binding.prepared && copied.image &&
        copied.image->image != VK_NULL_HANDLE && texture->image.get() == copied.image;
    std::shared_ptr<GpuImage> image;
    if (valid) {
        // The shortcut needs mode 1 with neither of the other two checks in mode 2, as it skips
        // the lease lookup where those comparisons are made.
        if (mode == 1 && submit_resources_mode() != 2 && texture_bindings_mode() != 2) {
            g_prepared.direct += 1;
            image = texture->image;
        } else {
            image = resolve_bound_image(binding, *texture);
            // The binding is looked up again after resolving, so a change of texture during the
            // resolution is caught as well as a change of image.
            if (image.get() != copied.image || bound_texture_object(binding) != texture)
                fatal_graphics_error("Prepared image allocation differs from original scoped "
                                     "resolution");
            g_prepared.compared += 1;
            // A compared request counts as direct too, so direct plus fallback adds up to
            // requests.
            g_prepared.direct += 1;
        }
    } else {
        g_prepared.fallback += 1;
        image = resolve_bound_image(binding, *texture);
    }
    if (statistics_due(g_prepared.requests, 100000)) {
        render_log("Prepared image allocation: requests %llu direct %llu fallback %llu compared "
                   "%llu",
                   ull(g_prepared.requests), ull(g_prepared.direct), ull(g_prepared.fallback),
                   ull(g_prepared.compared));
    }
    return image;
}

void install_image_lease_hooks() {
    GpuImageHooks hooks = gpu_image_hooks();
    hooks.submit_image_lease = &submit_image_lease;
    hooks.record_image_lease = &record_image_lease;
    hooks.invalidate_image_lease = &invalidate_image_lease;
    set_gpu_image_hooks(hooks);
}

PreparedImageCounters prepared_image_counters() {
    return g_prepared;
}

} // namespace nx::nvn
