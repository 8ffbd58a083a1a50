#include "counting_guest_call.h"

#include "guest/guest_functions.h"

namespace nx::test {

CountingGuestCall& counting_guest_call() {
    static CountingGuestCall state{};
    return state;
}

namespace {

// X0, X8..X13 and V0, V1 all carry the call's number.
void counted(GuestContext* ctx) {
    const uint64_t n = ++counting_guest_call().calls;
    ctx->x[0] = n;
    for (int r = 8; r <= 13; ++r) ctx->x[r] = n * 100 + r;
    ctx->v[0] = {n, n};
    ctx->v[1] = {n, n};
}

const fixture::GuestFunctions functions{{0x70002f38a0, &counted}};

} // namespace

} // namespace nx::test
