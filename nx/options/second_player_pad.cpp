#include "nx/options/second_player_pad.h"

#include "nx/core/dispatch.h"
#include "nx/options/services.h"

#include <cstring>

namespace nx::options {
namespace {

constexpr uint32_t kPresentPlayers = 113;

uint64_t read_word(uint64_t address) {
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

} // namespace

void ensure_second_player_pad(GuestContext* ctx) {
    if (ctx->x[0] != 1) return;
    if (services().host_control(kPresentPlayers, 0) < 2) return;
    const uint64_t list = read_word(kControllerIdList);
    if (list == 0) return;
    const uint64_t begin = read_word(list);
    const uint64_t end = read_word(list + 8);
    // A list the game has not built sanely is left to the game.
    if (begin > end || end - begin >= 8) return;

    GuestContext saved;
    std::memcpy(&saved, ctx, sizeof saved);
    ctx->x[0] = 2;
    ctx->x[1] = 0;
    ctx->x[2] = 2;
    ctx->pc = kRebuildControllerList;
    GuestFunction rebuild = nullptr;
    if (lookup_guest_function(kRebuildControllerList, &rebuild) == 1)
        rebuild(ctx);
    else
        dispatch(ctx);
    // The query goes on with its own registers: the routine's are not its.
    std::memcpy(ctx, &saved, sizeof saved);
}

} // namespace nx::options
