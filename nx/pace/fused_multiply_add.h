// A correctly rounded single-precision fused multiply-add: a x b + c with one
// rounding. The C runtime's fmaf here rounds twice on some inputs, which the
// re-timing helpers and the fast paths cannot have, since they must land on
// the game's own values bit for bit.
#pragma once

namespace nx::pace {

// The FMA instruction where the processor has it, else the exact software
// path; both give the same bits.
float fused_multiply_add(float a, float b, float c);

// Each path on its own, for the tests. The hardware one may only be called
// when `has_fma_instruction` answers true.
float fused_multiply_add_software(float a, float b, float c);
float fused_multiply_add_hardware(float a, float b, float c);
bool has_fma_instruction();

} // namespace nx::pace
