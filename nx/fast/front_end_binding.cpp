/*
 * Holds the two tables through which host replacements reach the guest's own translation of a
 * front-end function and the small guest helpers, and the two binders that fill them. Binding a
 * translation compares its frame row once with the row known for that function and stores the
 * answer beside it, so later calls can read a flag. The header's inline lookups read the tables
 * and end up in the fatal path here when an entry is still null.
 */
#include "nx/fast/front_end_binding.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"
#include "nx/fast/front_end_frames.h"
#include "nx/fast/known_frame.h"

#include "nx/core/console.h"
#include <cstdio>

namespace nx::fast {

namespace detail {

FrontEndTranslation front_end_translations[kFrontEndFunctionCount] = {};
GuestFunction front_end_helpers[kFrontEndHelperCount] = {};

// The dispatcher's own words for a target no host function serves.
void missing_front_end_target(uint64_t address, const GuestContext* ctx) {
    nx::print(stderr, "Missing dispatch %#llx from %#llx LR %#llx\n",
              static_cast<unsigned long long>(address),
              static_cast<unsigned long long>(host_thread_state().last_guest_function),
              static_cast<unsigned long long>(ctx->x[30]));
    std::fflush(stderr);
    end_process(kExitMissingTarget);
}

} // namespace detail

namespace {

// Whether the frame is the one the replacement of f builds unrolled.
bool builds_as_known(FrontEndFunction f, const GuestFrame& frame) {
    switch (f) {
    case FrontEndFunction::BufferAddress:
        return builds_as<kBufferAddressFunctionFrame>(frame);
    case FrontEndFunction::DrawArrays:
        return builds_as<kArrayDrawFunctionFrame>(frame);
    case FrontEndFunction::DrawIndexed:
        return builds_as<kIndexedDrawFunctionFrame>(frame);
    case FrontEndFunction::BindProgram:
        return builds_as<kProgramBindFunctionFrame>(frame);
    case FrontEndFunction::BindVertexBuffer:
        return builds_as<kVertexBufferFunctionFrame>(frame);
    case FrontEndFunction::BindTexture:
        return builds_as<kTextureBindFunctionFrame>(frame);
    case FrontEndFunction::BindUniformRange:
    case FrontEndFunction::BindStorageRange:
        return builds_as<kRangeBindFunctionFrame>(frame);
    // Functions without a case, the fixed-state setters among them, keep frame_known false
    // whatever row is bound.
    default:
        return false;
    }
}

} // namespace

void bind_front_end_translation(FrontEndFunction f, GuestFunction function,
                                const GuestFrame* frame) {
    // A null frame stores false without being dereferenced; the header's lookup then treats the
    // entry as unbound, even if its function is set.
    detail::front_end_translations[static_cast<uint32_t>(f)] = {
        function, frame, frame != nullptr && builds_as_known(f, *frame)};
}

void bind_front_end_helper(FrontEndHelper h, GuestFunction function) {
    detail::front_end_helpers[static_cast<uint32_t>(h)] = function;
}

} // namespace nx::fast
