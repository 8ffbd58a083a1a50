// Frame pacing meets the platform layer here: the camera's re-timing helpers
// ask the control codes whether the pointer has the camera. Linked whole into
// the program beside the control-code unit, so that every program holding
// that unit has pacing asking it.
#include "nx/pace/retiming.h"
#include "nx/plat/host_control.h"

namespace nx {
namespace {

const bool pace_wired = [] {
    pace::set_camera_host_control(&plat::host_control);
    return true;
}();

} // namespace
} // namespace nx
