/*
 * Turns a service name packed into 64 bits into its fixed session handle by a linear search of a
 * constant table. An unlisted name gives 0, so no entry may have 0 as its handle. Handles of
 * sub-interfaces, such as kLmLogger, are not listed here.
 */
#include "nx/hle/service_names.h"

namespace nx::hle {

namespace {

struct NamedService {
    uint64_t name;
    uint32_t handle;
};

// The first character sits in the lowest byte, so "lm" is stored as 0x6D6C. "appletOE" fills all 8
// bytes.
constexpr NamedService kNamedServices[] = {
    {service_name_value("lm"), kLm},
    {service_name_value("apm"), kApm},
    {service_name_value("appletOE"), kAppletOE},
    {service_name_value("aoc:u"), kAocU},
    {service_name_value("pctl"), kPctl},
    {service_name_value("pctl:s"), kPctlS},
    {service_name_value("pctl:a"), kPctlA},
    {service_name_value("pctl:r"), kPctlR},
    {service_name_value("ectx:aw"), kEctxAw},
    {service_name_value("time:u"), kTimeU},
    {service_name_value("set"), kSet},
    {service_name_value("fsp-srv"), kFspSrv},
    {service_name_value("nvdrv"), kNvdrv},
    {service_name_value("vi:m"), kViM},
    {service_name_value("vi:s"), kViS},
    {service_name_value("vi:u"), kViU},
    {service_name_value("audren:u"), kAudrenU},
    {service_name_value("audout:u"), kAudoutU},
    {service_name_value("hid"), kHid},
    {service_name_value("acc:u0"), kAccU0},
    {service_name_value("friend:u"), kFriendU},
    {service_name_value("nifm:u"), kNifmU},
};

} // namespace

uint32_t service_handle_for_name(uint64_t name) {
    for (const NamedService& service : kNamedServices)
        if (service.name == name) return service.handle;
    return 0;
}

} // namespace nx::hle
