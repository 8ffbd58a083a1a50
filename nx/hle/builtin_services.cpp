/*
 * Holds the fixed table that ties service ids to handler functions, hands it out with its length,
 * and resets the state kept by the hid and nvdrv handlers.
 */
#include "nx/hle/builtin_services.h"
#include "nx/hle/applet.h"
#include "nx/hle/audio_out.h"
#include "nx/hle/fs_service.h"
#include "nx/hle/service_names.h"

namespace nx::hle {

namespace {

// Ids of one family share a handler, so that handler has to tell its ids apart itself. The second
// pointer is null except for kFspSrv, which names close_fsp_object.
constexpr BuiltinService kBuiltins[] = {
    {kLm, {serve_lm, nullptr}},
    {kLmLogger, {serve_lm, nullptr}},
    {kApm, {serve_apm, nullptr}},
    {kApmSession, {serve_apm, nullptr}},
    {kAocU, {serve_aoc, nullptr}},
    {kPctl, {serve_pctl, nullptr}},
    {kPctlS, {serve_pctl, nullptr}},
    {kPctlA, {serve_pctl, nullptr}},
    {kPctlR, {serve_pctl, nullptr}},
    {kTimeU, {serve_time, nullptr}},
    {kSet, {serve_set, nullptr}},
    {kNvdrv, {serve_nvdrv, nullptr}},
    {kViM, {serve_vi, nullptr}},
    {kViS, {serve_vi, nullptr}},
    {kViU, {serve_vi, nullptr}},
    {kDisplayService, {serve_vi, nullptr}},
    {kAudrenU, {serve_audren, nullptr}},
    {kAudioRenderer, {serve_audren, nullptr}},
    {kAudoutU, {serve_audio_out, nullptr}},
    {kAudioOutput, {serve_audio_out, nullptr}},
    {kHid, {serve_hid, nullptr}},
    {kHidAppletResource, {serve_hid, nullptr}},
    {kHidVibrationDeviceList, {serve_hid, nullptr}},
    {kAccU0, {serve_account, nullptr}},
    {kFriendU, {serve_friend, nullptr}},
    {kNifmU, {serve_nifm, nullptr}},
    {kNifmGeneral, {serve_nifm, nullptr}},
    {kNifmRequest, {serve_nifm, nullptr}},
    {kFspSrv, {serve_fsp, close_fsp_object}},
    {kAppletOE, {serve_applet, nullptr}},
};

} // namespace

// The table has static storage, so the pointer stays valid for the whole run.
const BuiltinService* builtin_services(size_t& count) {
    count = sizeof kBuiltins / sizeof kBuiltins[0];
    return kBuiltins;
}

// The audio output is not reset here; it has reset_audio_out_for_testing.
void reset_builtin_service_state() {
    reset_hid_state();
    reset_nvdrv_state();
}

} // namespace nx::hle
