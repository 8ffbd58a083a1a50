// The made-up handles a generated bridge meets inside what a parameter points
// at: the structure or array is copied with the host's handles in place of
// the guest's, and the host reads the copy; the guest's memory is never
// written. A made-up handle no map holds any longer refuses the call.
#pragma once

#include <cstdint>
#include <vector>

#include "nx/vkbridge/bridge_form.h"
#include "nx/vkbridge/surfaces.h"

namespace nx::vkbridge {

// The result a refused call leaves in the guest's X0.
template <auto* Slot> void refuse(CPU& cpu, VkResult code) {
    using R = typename detail::Signature<std::remove_pointer_t<decltype(Slot)>>::Result;
    detail::store_refusal<R>(cpu, code);
}

// Replaces a made-up handle by the host's; false, with the refusal code set,
// when it is one no map holds.
template <typename H> bool translate_member(H& handle, ArgWidth kind, VkResult& refusal) {
    const uint64_t guest = reinterpret_cast<uint64_t>(handle);
    if (!guest) return true;
    const uint64_t host =
        kind == ArgWidth::Surface ? translate_surface(guest) : translate_swapchain(guest);
    if (!host) {
        refusal = kind == ArgWidth::Surface ? VK_ERROR_SURFACE_LOST_KHR : VK_ERROR_OUT_OF_DATE_KHR;
        return false;
    }
    handle = reinterpret_cast<H>(host);
    return true;
}

// Copies `count` structures from the guest pointer in X[arg], fixes each with
// `fix`, and points the call's X[arg] at the copy. On a refusal the guest's
// X0 gets the refusal and the call does not happen.
template <auto* Slot, typename S, typename Fix>
bool copy_translated(CPU& guest, CPU& local, unsigned arg, uint32_t count, std::vector<S>& copy,
                     Fix fix) {
    const S* in = reinterpret_cast<const S*>(static_cast<uintptr_t>(local.x[arg]));
    if (!in || !count) return true;
    copy.assign(in, in + count);
    VkResult refusal = VK_SUCCESS;
    for (S& s : copy) {
        if (!fix(s, refusal)) {
            refuse<Slot>(guest, refusal);
            return false;
        }
    }
    local.x[arg] = reinterpret_cast<uint64_t>(copy.data());
    return true;
}

template <auto* Slot, typename H>
bool copy_translated_handles(CPU& guest, CPU& local, unsigned arg, uint32_t count,
                             std::vector<H>& copy, ArgWidth kind) {
    return copy_translated<Slot>(guest, local, arg, count, copy, [kind](H& h, VkResult& refusal) {
        return translate_member(h, kind, refusal);
    });
}

// Whether any of the `count` structures at X[arg] chains a structure of type
// `stype` for which `holds` is true.
template <typename S, typename Chained, typename Holds>
bool chain_holds(const CPU& local, unsigned arg, uint32_t count, VkStructureType stype,
                 Holds holds) {
    const S* in = reinterpret_cast<const S*>(static_cast<uintptr_t>(local.x[arg]));
    if (!in) return false;
    for (uint32_t i = 0; i < count; ++i) {
        for (auto* node = static_cast<const VkBaseInStructure*>(in[i].pNext); node;
             node = node->pNext) {
            if (node->sType == stype && holds(reinterpret_cast<const Chained*>(node))) return true;
        }
    }
    return false;
}

} // namespace nx::vkbridge
