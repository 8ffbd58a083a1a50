/*
 * Gives a draw either its own 192-byte palette or one interpolated between ticks. Shape and source
 * are tested first, then the slot table picks the slot whose history makes the answer. The table,
 * the history and the remembered source share one process-wide object, used without a lock.
 */
#include "nx/skin/palette_192.h"

#include "nx/core/motion_tables.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/uniform_substitution.h"

#include <cstring>
#include <new>

namespace nx::nvn::replay {

Palette192Smoother& palette_192_smoother() {
    // Never destroyed: the replay thread may still draw while the process ends.
    alignas(Palette192Smoother) static unsigned char storage[sizeof(Palette192Smoother)];
    static Palette192Smoother* const smoother = ::new (storage) Palette192Smoother;
    return *smoother;
}

bool recognise_palette_192_source(const void* src, uint64_t bytes) {
    if (!src || bytes != kPalette192SourceBytes) return false;
    Palette192Smoother& s = palette_192_smoother();
    return source_recognised(s.source, s.source_watch, src, bytes, known_source_digests().skin_192);
}

const void* smooth_skin_palette_192(const void* palette, uint64_t size, const void* src,
                                    uint64_t bytes, uint32_t n, uint32_t stride) {
    // Plain number tests come before the source check, which may have to compare or digest 239,120
    // bytes.
    if (!palette || size != 192 || bytes != kPalette192SourceBytes || !src ||
        n != kPalette192Vertices || stride != 80)
        return palette;
    if (!recognise_palette_192_source(src, bytes)) return palette;
    Palette192Smoother& s = palette_192_smoother();
    const uint64_t frame = replayed_frame_number();
    const nx::pace::PacingWord word = replayed_pacing_word();
    // The 3 counts matrices of 64 bytes, 192 in all. Table and history are emptied together, so a
    // later frame cannot blend from a palette seen before the break.
    if (!nx::pace::pacing_short_frame(word) || !palette_rows_finite(palette, 3)) {
        s.slots.clear();
        s.history.clear();
        return palette;
    }
    const uint64_t slot = s.slots.observe(kPalette192MotionKey, palette, frame);
    const void* out = s.history.interpolate(true, slot, palette, 192, frame, word);
    // A pointer other than the input means the history supplied the block, so the draw is marked
    // as substituted.
    if (out != palette) note_uniform_substitution();
    return out;
}

} // namespace nx::nvn::replay
