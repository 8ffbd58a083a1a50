// The character-model mirror at the game's draw sites: it follows each model
// matrix from the mesh's transform block, through its transposed copy in a
// constant buffer, to the bind of that buffer range, so that the command
// recording can ask whose transform an upload is (mirror_lookup_transform,
// fast_paths.h). Every stage is compared with guest memory again before it
// is trusted; any mismatch drops what was kept and the upload counts as
// nobody's.
//
// Each handler takes the mirror lock; the thread's capture needs none.
#pragma once

#include <cstdint>

namespace nx::fast {

// In the mesh's pass loop: the pass's 64-byte matrix at the address.
void mirror_rigid(uint64_t mesh, uint64_t pass, uint64_t matrix_address);
// At the entry of the model draw: the model matrix about to be used.
void mirror_model_begin(uint64_t matrix_address);
// After the transposed matrix went into the constant buffer; the flag is 1
// when the binding's offset may be used as it stands.
void mirror_constants(uint64_t destination, uint64_t buffer, uint64_t offset, uint64_t flag);
// Whether the game must rebind state it is about to skip as unchanged.
bool mirror_draw_query(uint64_t command_buffer);
// After the game rebound the buffer: the base address its bind produced.
void mirror_draw(uint64_t command_buffer, uint64_t buffer, uint64_t base, uint64_t offset);

} // namespace nx::fast
