// Makes the list replay driver the submission's list replayer before the
// program starts. Nothing references this unit: the program links it whole.
#include "nx/nvn/cmd/list_replay.h"

namespace nx::nvn {
namespace {

const bool installed = [] {
    install_list_replay();
    return true;
}();

} // namespace
} // namespace nx::nvn
