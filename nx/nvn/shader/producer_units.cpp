// Installs the producer hooks before the program starts, with the shader
// layer's integer classes of vertex formats. Nothing references this unit:
// it is linked whole by what records with producer packets.
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/shader/shader_masks.h"

namespace nx::nvn {
namespace {

const bool installed = [] {
    install_producer_hooks(&vertex_format_int_class);
    return true;
}();

} // namespace
} // namespace nx::nvn
