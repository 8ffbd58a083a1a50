// The check every SPIR-V module passes before it may reach the driver: the
// modules come from the pack or from runtime translation, outside input that
// a driver takes on trust (a huge id bound alone can end the process inside
// it). Structure only: the header, every instruction's extent and every id
// against the bound; what the module means is the driver's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::nvn {

// The largest id bound the SPIR-V validator accepts.
inline constexpr uint32_t kSpirvMaxIdBound = 0x3FFFFF;

// True for a module whose header is SPIR-V 1.0 to 1.6 with a bound of at
// most kSpirvMaxIdBound, whose instructions all have a non-zero word count
// and lie inside the module, whose literal strings end inside their
// instruction, and whose ids (those the grammar says are ids) are non-zero
// and below the bound. Else false with a one-line text in `error`. An
// operand the grammar cannot size (an unknown opcode or enumerant, a
// constant's value) ends the id check of that instruction, never the module.
bool check_spirv_module(const uint32_t* words, size_t count, std::string& error);

} // namespace nx::nvn
