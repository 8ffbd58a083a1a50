// Environment switches of the graphics resources; each is read once.
#pragma once

namespace nx::nvn {

// NX_RESOLVE_CACHE begins with "0": replay lookups skip the replay cache.
bool resolve_cache_enabled();
// VORELIN_VULKAN_POOL_PUBLISHER as an integer clamped to 0..2; 1 when unset.
int pool_publisher_mode();
// NX_TEXTURE_RACE_OLD begins with "1": no history is kept, replay sees the
// objects as they are now and every replay consumes all marks.
bool texture_race_old();
// NX_MARK_AT_SUBMIT is set: the submission's own mark is not used.
bool mark_at_submit();
// NX_MARK_EMPTY_OLD is set: an address (or pool slot) empty at the mark
// resolves to nothing rather than to what is there now.
bool mark_empty_old();
// NX_JANITOR begins with "0": posted jobs run inline in their poster.
bool janitor_switch();
// VORELIN_PARALLEL95 does not begin with "0": a flush first checks, under the
// shared lock, whether the pool holds textures at all.
bool parallel_flush_check();

// NX_R11G11B10_RAW is set (any value): packed-float targets blend with their
// stored alpha and sampled views keep their alpha selectors. Read once.
bool r11g11b10_raw();

} // namespace nx::nvn
