// The fake game around the developer start's islands (guest/sample_dev_start.h).
//
// The game's own parts are kept to what the islands read and change: the
// scene manager object (its changing bit at +0, its root scene at +4), the
// scene holder and owner words, the title object with its state at +0xc, the
// game record behind its root word, the story sequence's id word and the
// event record. A scene request ends the running scene and names the next
// one; the manager's next step puts it in place. The title screen waits its
// own 18 passes for a press that never comes, a story movie or an authored
// event plays a few passes, and then its scene ends (root -1) until the next
// request.
#include "guest/sample_dev_start.h"

#include "guest/guest_functions.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"
#include "nx/dev/direct_start_watches.h"
#include "nx/dev/guest_access.h"
#include "nx/dev/picker.h"
#include "nx/options/title_sequence.h"

#include <cstdio>
#include <cstring>

namespace {

using nx::GuestContext;
using nx::fixture::call_indirect;
namespace dev = nx::dev;

// The game functions the walk plays; where the islands' tables name them,
// they are the same functions.
constexpr uint64_t kTitleFlow = 0x70000733a0;
constexpr uint64_t kTitleWait = 0x7000078230;
constexpr uint64_t kSceneManagerStep = 0x700009d210;
constexpr uint64_t kStoryBegin = 0x70000f6330;
constexpr uint64_t kStoryStep = 0x70000f6360;
constexpr uint64_t kStoryEnd = 0x70000f70e0;
constexpr uint64_t kStoryStateCheck = 0x70000f9da0;
constexpr uint64_t kStoryStateCheckReturn = 0x70000f66a0;
static_assert(dev::kDirectStartIslands[0].guest_function == kTitleFlow);
static_assert(dev::kDirectStartWatchIslands[0].guest_function == kTitleWait);
static_assert(dev::kDirectStartWatchIslands[1].guest_function == kSceneManagerStep);
static_assert(dev::kDirectStartWatchIslands[2].guest_function == kStoryBegin);
static_assert(dev::kDirectStartWatchIslands[3].guest_function == kStoryStep);
static_assert(dev::kDirectStartWatchIslands[5].guest_function == kStoryEnd);

// The game's data pages the islands' words are in.
constexpr uint64_t kGameWords = 0x7000cc0000, kGameWordsSize = 0x20000;
constexpr uint64_t kEventWords = 0x7000d00000, kEventWordsSize = 0x10000;

// The objects behind those words, in a range of the fake's own.
constexpr uint64_t kObjects = 0x7000f60000, kObjectsSize = 0x10000;
constexpr uint64_t kManager = kObjects;
constexpr uint64_t kManagerParameters = kObjects + 0x100;
constexpr uint64_t kSceneHolder = kObjects + 0x200;
constexpr uint64_t kSceneOwner = kObjects + 0x300;
constexpr uint64_t kTitleHolder = kObjects + 0x400;
constexpr uint64_t kTitleObject = kObjects + 0x500;
constexpr uint64_t kRecordHolder = kObjects + 0x600;
constexpr uint64_t kEventRecord = kObjects + 0x700;
constexpr uint64_t kRecord = kObjects + 0x1000; // its fields reach past +0xce80
static_assert(kRecord + 0xd000 <= kObjects + kObjectsSize);

// Root scenes.
constexpr int32_t kTitleRoot = 1;
constexpr int32_t kMainMenuRoot = 2;
constexpr int32_t kEventRoot = 6;
constexpr int32_t kMovieRoot = 13;
constexpr int32_t kNoScene = -1;

constexpr uint32_t kTitleShown = 2, kTitleWaiting = 3, kTitleEnded = 7;
constexpr float kTitleOwnWait = 8.5f, kTitleWaitStep = 0.5f;
constexpr uint32_t kMoviePasses = 8;
constexpr uint32_t kEventPasses = 8;

// The fake's own bookkeeping, which the game keeps in objects the islands
// never read.
struct Walk {
    bool ready = false;
    bool broken = false;
    bool title_held = false;
    bool at_main_menu = false;
    bool overlay_open = false;
    uint64_t pass = 0;
    int32_t next_root = 0;
    uint32_t next_movie = 0;
    uint32_t next_event[2] = {};
    bool sequence_begun = false;
    uint32_t sequence_left = 0;
    uint32_t holder_tests = 0, holder_ends = 0, holder_releases = 0;
    nx::dev::DirectStartStatus last{};
};
Walk walk;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

int32_t root() {
    return at<int32_t>(kManager + 4);
}

bool lay_out_game() {
    if (!nx::commit_guest_range(kGameWords, kGameWordsSize) ||
        !nx::commit_guest_range(kEventWords, kEventWordsSize) ||
        !nx::commit_guest_range(kObjects, kObjectsSize))
        return false;
    std::memset(&at<uint8_t>(kObjects), 0, kObjectsSize);
    at<uint8_t>(kManager) = 0;
    at<int32_t>(kManager + 4) = kTitleRoot;
    at<uint64_t>(kManager + 0x18) = kManagerParameters;
    at<uint64_t>(dev::kSceneHolderWord) = kSceneHolder;
    at<uint64_t>(dev::kSceneOwnerWord) = kSceneOwner;
    at<uint64_t>(dev::kTitleObjectWord) = kTitleHolder;
    at<uint64_t>(kTitleHolder) = kTitleObject;
    at<uint32_t>(kTitleObject + 0xc) = kTitleShown;
    at<uint64_t>(dev::kGameRecordRoot) = kRecordHolder;
    at<uint64_t>(kRecordHolder) = kRecord;
    at<int32_t>(dev::kStorySequenceIdWord) = -1;
    at<uint64_t>(dev::kEventRecordWord) = kEventRecord;
    return true;
}

void report_status() {
    nx::dev::DirectStartStatus status{};
    nx::dev::copy_start_status(&status);
    if (status.state == walk.last.state && status.result == walk.last.result &&
        std::strcmp(status.text, walk.last.text) == 0)
        return;
    walk.last = status;
    nx::print(stdout,
              "Sample dev start: pass %llu: status state=%d result=%d serial=%u id=%u \"%s\"\n",
              static_cast<unsigned long long>(walk.pass), status.state, status.result,
              status.serial, status.destination_id, status.text);
}

// X0 code, X1 and X2 the parameter block and its size, X3 the mode. The
// developer start's entry island may make its own request in its place; else
// the running scene ends (its holder tested, ended and released by the commit
// point) and the next is named.
void scene_request(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    if (dev::request_scene(ctx)) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    const uint32_t code = static_cast<uint32_t>(ctx->x[0]);
    const uint64_t block = ctx->x[1], size = ctx->x[2];
    char detail[96] = "";
    if (code == static_cast<uint32_t>(dev::SceneRequestCode::Movie) && size >= 21) {
        walk.next_movie = at<uint32_t>(block + 16);
        std::snprintf(detail, sizeof detail, " holder=%s movie=%u flag=%u",
                      at<uint64_t>(block) == kSceneHolder + 16 ? "game's" : "other",
                      walk.next_movie, at<uint8_t>(block + 20));
    }
    if (code == static_cast<uint32_t>(dev::SceneRequestCode::Event) && size >= 24) {
        walk.next_event[0] = at<uint32_t>(block + 16);
        walk.next_event[1] = at<uint32_t>(block + 20);
        std::snprintf(detail, sizeof detail, " holder=%s event=%u scene=%u",
                      at<uint64_t>(block) == kSceneHolder + 16 ? "game's" : "other",
                      walk.next_event[0], walk.next_event[1]);
    }
    nx::print(stdout, "Sample dev start: pass %llu: scene request code=%u size=%llu mode=%llu%s\n",
              static_cast<unsigned long long>(walk.pass), code,
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(ctx->x[3]),
              detail);
    walk.next_root = static_cast<int32_t>(code);
    at<uint8_t>(kManager) |= 1;
    dev::commit_scene_request(ctx);
    ctx->x[30] = saved_lr;
    ctx->x[0] = 1;
}

void holder_test(GuestContext* ctx) {
    ++walk.holder_tests;
    ctx->x[0] = 1; // the holder still holds the ended scene
}
void holder_end(GuestContext* ctx) {
    ++walk.holder_ends;
    ctx->x[0] = 0;
}
void release_holder(GuestContext* ctx) {
    ++walk.holder_releases;
    ctx->x[0] = 0;
}
void game_record(GuestContext* ctx) {
    ctx->x[0] = dev::current_game_record();
}

// X0 the manager. After taking it the island may end the step; else a
// named scene takes the running one's place.
void scene_manager_step(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const uint64_t manager = ctx->x[0];
    if (dev::scene_manager_step(ctx)) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    if (at<uint8_t>(manager) & 1) {
        at<uint8_t>(manager) &= ~1;
        at<int32_t>(manager + 4) = walk.next_root;
        walk.sequence_begun = false;
        nx::print(stdout, "Sample dev start: pass %llu: scene %d\n",
                  static_cast<unsigned long long>(walk.pass), walk.next_root);
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

// X0 out 1 when the title screen moves on. Its first call's state: shown on
// its first frame, then waiting; the game's own wait runs until the float at
// +0x8c, which its frames raise, passes 8.5.
void title_wait(GuestContext* ctx) {
    uint32_t& state = at<uint32_t>(kTitleObject + 0xc);
    float& waited = at<float>(kTitleObject + 0x8c);
    const uint32_t now = state;
    if (dev::title_wait_step(ctx, now)) {
        nx::print(stdout, "Sample dev start: pass %llu: title wait moved on at %.1f of %.1f\n",
                  static_cast<unsigned long long>(walk.pass), waited, kTitleOwnWait);
        ctx->x[0] = 1;
        return;
    }
    if (now == kTitleShown) {
        at<uint32_t>(kTitleObject + 0x3e8) = 0;
        waited = 0.0f;
        at<uint32_t>(kTitleObject + 8) = 0;
        state = kTitleWaiting;
        ctx->x[0] = 0;
        return;
    }
    waited += kTitleWaitStep;
    ctx->x[0] = now >= kTitleWaiting && waited > kTitleOwnWait ? 1 : 0;
}

// The title flow's frame: its wait, then, once it moved on, the main-menu
// request behind the developer start's gate (tried again next frame on 0).
void title_flow(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    call_indirect(ctx, kTitleWait, kTitleFlow + 0x40);
    if (ctx->x[0] & 1) {
        if (dev::start_begin(ctx)) {
            at<uint32_t>(kTitleObject + 0xc) = kTitleEnded;
            ctx->x[0] = static_cast<uint64_t>(dev::SceneRequestCode::MainMenu);
            ctx->x[1] = 0;
            ctx->x[2] = 0;
            ctx->x[3] = 2;
            call_indirect(ctx, dev::kSceneRequest, kTitleFlow + 0x80);
        } else if (!walk.title_held) {
            walk.title_held = true;
            nx::print(stdout, "Sample dev start: pass %llu: title flow holds its request\n",
                      static_cast<unsigned long long>(walk.pass));
        }
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

void story_begin(GuestContext* ctx) {
    dev::story_sequence_begin();
    ctx->x[0] = 0;
}

// One frame of the playing sequence: in state 2 its check (the sequence is
// confirmed), the island that may skip the wait, and the sequence's last
// call once its frames are over.
void story_step(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    call_indirect(ctx, kStoryStateCheck, kStoryStateCheckReturn);
    if (dev::story_sequence_step(ctx))
        walk.sequence_left = 0;
    else if (walk.sequence_left)
        --walk.sequence_left;
    ctx->x[30] = saved_lr;
    if (walk.sequence_left == 0) {
        dev::story_sequence_end();
        ctx->x[0] = 1;
        return;
    }
    ctx->x[0] = 0;
}

// The sequence's state check: a playing movie is confirmed at once.
void story_state_check(GuestContext* ctx) {
    ctx->x[0] = 1;
}

void story_end(GuestContext* ctx) {
    dev::story_sequence_end();
    ctx->x[0] = 0;
}

void movie_scene(GuestContext* ctx) {
    if (!walk.sequence_begun) {
        walk.sequence_begun = true;
        walk.sequence_left = kMoviePasses;
        at<int32_t>(dev::kStorySequenceIdWord) = static_cast<int32_t>(walk.next_movie);
        call_indirect(ctx, kStoryBegin, nx::sample::kSampleDevStart + 0x40);
        return;
    }
    call_indirect(ctx, kStoryStep, nx::sample::kSampleDevStart + 0x44);
    if (!(ctx->x[0] & 1)) return;
    call_indirect(ctx, kStoryEnd, nx::sample::kSampleDevStart + 0x48);
    at<int32_t>(kManager + 4) = kNoScene;
    nx::print(stdout, "Sample dev start: pass %llu: movie %u ended\n",
              static_cast<unsigned long long>(walk.pass), walk.next_movie);
}

// The authored event's scene: its record names the event and scene, in state
// 1 with its playing counter rising, for its frames; then the scene ends.
void event_scene() {
    if (!walk.sequence_begun) {
        walk.sequence_begun = true;
        walk.sequence_left = kEventPasses;
        at<uint32_t>(kEventRecord + 12) = walk.next_event[0];
        at<uint32_t>(kEventRecord + 16) = walk.next_event[1];
        at<uint32_t>(kEventRecord + 20) = 1;
        at<uint32_t>(kEventRecord + 28) = 0;
    }
    ++at<uint32_t>(kEventRecord + 28);
    if (--walk.sequence_left != 0) return;
    std::memset(&at<uint8_t>(kEventRecord), 0, 32);
    at<int32_t>(kManager + 4) = kNoScene;
    nx::print(stdout, "Sample dev start: pass %llu: event %u scene %u ended\n",
              static_cast<unsigned long long>(walk.pass), walk.next_event[0], walk.next_event[1]);
}

void sample_dev_start(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    if (!walk.ready) {
        walk.ready = true;
        walk.broken = !lay_out_game();
        if (walk.broken)
            nx::print(stdout, "Sample dev start: the game's pages cannot be committed\n");
        nx::dev::copy_start_status(&walk.last);
        nx::print(stdout, "Sample dev start: at the title, status \"%s\"\n", walk.last.text);
    }
    if (walk.broken) {
        ctx->x[0] = 0;
        return;
    }
    ++walk.pass;
    ctx->x[0] = kManager;
    call_indirect(ctx, kSceneManagerStep, nx::sample::kSampleDevStart + 0x20);
    switch (root()) {
    case kTitleRoot:
        call_indirect(ctx, kTitleFlow, nx::sample::kSampleDevStart + 0x30);
        break;
    case kEventRoot:
        event_scene();
        break;
    case kMovieRoot:
        movie_scene(ctx);
        break;
    default:
        break;
    }
    report_status();
    if (nx::dev::overlay_open() != walk.overlay_open) {
        walk.overlay_open = !walk.overlay_open;
        nx::print(stdout, "Sample dev start: pass %llu: overlay %s\n",
                  static_cast<unsigned long long>(walk.pass),
                  walk.overlay_open ? "open" : "closed");
    }
    // The main menu stays stepped: a start submitted there (the overlay's)
    // begins from the scene manager's step.
    const bool at_main_menu = root() == kMainMenuRoot && !(at<uint8_t>(kManager) & 1);
    if (at_main_menu && !walk.at_main_menu) {
        nx::print(stdout,
                  "Sample dev start: main menu at pass %llu, return request %u, scene holder "
                  "tested %u ended %u released %u\n",
                  static_cast<unsigned long long>(walk.pass),
                  nx::options::title_menu_state().return_request, walk.holder_tests,
                  walk.holder_ends, walk.holder_releases);
    }
    walk.at_main_menu = at_main_menu;
    ctx->x[30] = saved_lr;
    ctx->x[0] = at_main_menu ? 0 : 1;
}

const nx::fixture::GuestFunctions dev_start_functions{
    {nx::sample::kSampleDevStart, &sample_dev_start},
    {kSceneManagerStep, &scene_manager_step},
    {kTitleFlow, &title_flow},
    {kTitleWait, &title_wait},
    {dev::kSceneRequest, &scene_request},
    {dev::kHolderTest, &holder_test},
    {dev::kHolderEnd, &holder_end},
    {dev::kReleaseSceneHolder, &release_holder},
    {dev::kGameRecordFunction, &game_record},
    {kStoryBegin, &story_begin},
    {kStoryStep, &story_step},
    {kStoryStateCheck, &story_state_check},
    {kStoryEnd, &story_end},
};

} // namespace
