/*
 * Exercises the request queue behind a direct start: submitting, activating, finishing, and the
 * queries other code asks of the active request. A submission made while nothing is active is
 * activated at once and takes the next serial; one made during another request waits in a single
 * slot until activate_queued_request moves it up. Outcomes are matched by serial, with 0 standing
 * for whichever request is current. The queue is state shared by the whole process, so the fixture
 * resets it around each test, and the tests see it mostly through copied status records.
 */
#include "nx/dev/direct_start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace nx::dev;

// The smallest request that is accepted. A difficulty of -1 asks for no override, and
// reserved_minus_one has to be -1 or the submission is refused.
DirectStartRequest request_for(uint32_t id) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.difficulty = -1;
    r.reserved_minus_one = -1;
    return r;
}

// Standing is looked at only when standing_override is 1, so both fields are set together.
DirectStartRequest with_standing(uint32_t id, uint32_t standing) {
    DirectStartRequest r = request_for(id);
    r.standing_override = 1;
    r.standing = standing;
    return r;
}

DirectStartRequest with_difficulty(uint32_t id, int32_t difficulty) {
    DirectStartRequest r = request_for(id);
    r.difficulty = difficulty;
    return r;
}

DirectStartStatus status_now() {
    DirectStartStatus status{};
    status.version = 1;
    copy_start_status(&status);
    return status;
}

int32_t state_now() {
    return status_now().state;
}

// The reset before a test guards against state left by earlier code in the process, and the one
// after it keeps a still active request from reaching the next test.
struct StartRequests : ::testing::Test {
    void SetUp() override { reset_start_requests_for_test(); }
    void TearDown() override { reset_start_requests_for_test(); }
};

TEST_F(StartRequests, TheStatusAtStartAsksForADestination) {
    DirectStartStatus status;
    // Filling the record with 0xAB first makes a byte that the copy leaves alone visible; a zeroed
    // record would hide it.
    std::memset(&status, 0xAB, sizeof status);
    copy_start_status(&status);
    EXPECT_EQ(status.version, 1u);
    EXPECT_EQ(status.state, 0);
    EXPECT_EQ(status.active, 0u);
    EXPECT_EQ(status.serial, 0u);
    EXPECT_EQ(status.destination_id, 0u);
    EXPECT_EQ(status.result, 0);
    EXPECT_STREQ(status.text, "Choose a destination.");
    // The string is built with an explicit size so that the search runs past the terminator to the
    // end of the text array.
    EXPECT_EQ(std::string(status.text, sizeof status.text).find('\xAB'), std::string::npos)
        << "the copy overwrites the whole record";
    copy_start_status(nullptr);
    EXPECT_EQ(start_pending(), 0);
}

// The catalogue's flags decide: 20101 allows no override, 11001 the
// difficulty only, 100045030 nothing at all; 99999 is no destination.
TEST_F(StartRequests, RequestsFollowTheirRulesAndTheCatalogue) {
    // Each of these differs from the accepted 10101 request in a single field, so a refusal can
    // only come from that field.
    auto version_2 = request_for(10101);
    version_2.version = 2;
    auto trailing_1 = request_for(10101);
    trailing_1.reserved[3] = 1;
    auto first_trailing_1 = request_for(10101);
    first_trailing_1.reserved[0] = 1;
    auto reserved_0 = request_for(10101);
    reserved_0.reserved_minus_one = 0;
    auto override_2 = request_for(10101);
    override_2.standing_override = 2;
    for (const auto& refused :
         {request_for(99999), request_for(0), request_for(100045030), version_2, trailing_1,
          first_trailing_1, reserved_0, override_2, with_standing(10101, 256),
          with_standing(10101, 0xFFFFFFFFu), with_difficulty(10101, 4), with_difficulty(10101, -2),
          with_standing(20101, 3), with_difficulty(20101, 1), with_standing(11001, 3)})
        EXPECT_EQ(submit_start_request(refused), 0) << refused.destination_id;
    EXPECT_EQ(submit_start_request(nullptr), 0);
    // A refusal leaves no trace in the status, and it uses up no serial either: the first accepted
    // request below still gets serial 1.
    EXPECT_EQ(state_now(), 0) << "nothing changes on a refusal";
    EXPECT_EQ(start_pending(), 0);

    ASSERT_EQ(submit_start_request(with_difficulty(11001, 3)), 1);
    EXPECT_EQ(start_pending(), 1);
    const DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.active, 1u);
    EXPECT_EQ(status.serial, 1u);
    EXPECT_EQ(status.destination_id, 11001u);
    EXPECT_STREQ(status.text, "Queued for the scene manager.");
    int32_t difficulty = 0;
    ASSERT_EQ(active_difficulty_override(&difficulty), 1);
    EXPECT_EQ(difficulty, 3);

    // Standing 255 is the most an override may ask; without the override the
    // value is not looked at.
    auto unchecked = request_for(10101);
    unchecked.standing = 9999;
    // 11001 is still active, so these are deferred one over the other and not activated.
    // Submitting answers 1 in both situations, which means 1 does not tell the caller that its
    // request is the current one.
    for (const auto& accepted : {with_standing(10101, 255), unchecked, request_for(20101),
                                 request_for(100450010), request_for(40001)})
        EXPECT_EQ(submit_start_request(accepted), 1) << accepted.destination_id;
}

// Traces the single waiting slot: 10101 is active, 10201 waits, and 10301 takes its place. When
// 10301 is activated it gets serial 2 and not 3, because serials are given at activation and a
// dropped request never has one.
TEST_F(StartRequests, OnlyTheLastSubmissionWaitsAndReplacesTheActiveOneUnlessItIsStarting) {
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(activate_queued_request(), 0) << "nothing deferred";
    ASSERT_EQ(submit_start_request(request_for(10201)), 1);
    ASSERT_EQ(submit_start_request(with_standing(10301, 7)), 1);
    EXPECT_EQ(status_now().destination_id, 10101u) << "the active request stays";

    struct Case {
        DirectStartState state;
        // Queued has to be the last case: its activation empties the waiting slot, and a case
        // after it would get 0 whatever its state.
        bool replaced;
    } cases[] = {{DirectStartState::Loading, false},
                 {DirectStartState::Starting, false},
                 {DirectStartState::Queued, true}};
    for (const Case& c : cases) {
        set_start_status(c.state, "a state");
        EXPECT_EQ(activate_queued_request(), c.replaced ? 1 : 0) << static_cast<int>(c.state);
    }
    const DirectStartStatus status = status_now();
    EXPECT_EQ(status.destination_id, 10301u) << "the second deferred replaced the first";
    EXPECT_EQ(status.serial, 2u);
    EXPECT_EQ(status.state, 2);
    EXPECT_STREQ(status.text, "Queued for the scene manager.");
    uint32_t flag = 0, value = 0;
    ASSERT_EQ(active_standing_override(&flag, &value), 1);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(activate_queued_request(), 0) << "10201 was dropped";

    // A running or ended request is replaced too, without an outcome.
    set_start_status(DirectStartState::Running, "Running.");
    ASSERT_EQ(submit_start_request(request_for(20101)), 1);
    EXPECT_EQ(activate_queued_request(), 1);
    // Failing 20101, which held serial 3, leaves nothing active, so the next submission needs no
    // activate call and takes serial 4.
    fail_start_request(-5, "over");
    ASSERT_EQ(submit_start_request(request_for(21001)), 1) << "nothing active: activated at once";
    EXPECT_EQ(status_now().destination_id, 21001u);
    EXPECT_EQ(status_now().serial, 4u);
}

TEST_F(StartRequests, FinishingTakesTheActiveSerialOrZero) {
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    const uint32_t serial = status_now().serial;
    // An outcome that carries another serial is dropped whole: state, text and pending flag stay
    // as they were. This keeps a late report for an old request from ending the current one.
    finish_start_request(serial + 1, -3, "stale");
    DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.active, 1u);
    EXPECT_STREQ(status.text, "Queued for the scene manager.");
    EXPECT_EQ(start_pending(), 1);

    finish_start_request(serial, 0, "Reached the floor.");
    status = status_now();
    EXPECT_EQ(status.state, 6);
    EXPECT_EQ(status.active, 0u);
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.serial, serial);
    EXPECT_STREQ(status.text, "Reached the floor.");
    EXPECT_EQ(start_pending(), 0);
    finish_start_request(serial, -9, "again");
    EXPECT_EQ(status_now().state, 6) << "an ended request takes no second outcome by serial";

    // The failure goes through although the request has ended, since it is not tied to a serial. A
    // null text is stored as an empty string.
    fail_start_request(-44, nullptr);
    status = status_now();
    EXPECT_EQ(status.state, 7) << "serial 0 rewrites an ended status";
    EXPECT_EQ(status.result, -44);
    EXPECT_STREQ(status.text, "");
    set_start_status(DirectStartState::Running, "ignored");
    EXPECT_EQ(status_now().state, 7) << "no request is active";

    ASSERT_EQ(submit_start_request(request_for(30000)), 1);
    const uint32_t movie = status_now().serial;
    finish_start_request(movie, 0, "Movie done.");
    // The note changes the text of a request that has already ended, but only when the serial is
    // that of the movie; one serial further on it does nothing.
    note_cutscene_finished(movie + 1);
    EXPECT_STREQ(status_now().text, "Movie done.");
    note_cutscene_finished(movie);
    EXPECT_STREQ(status_now().text, "Cutscene finished. Returning to the main menu.");
}

// Whether the destination is interactive once running needs a begin
// operation (files); the save test shows it.
TEST_F(StartRequests, TheReportedIdentityAndTheKindQueries) {
    struct Case {
        uint32_t id;
        uint32_t reported;
        int story, story_task;
    } cases[] = {
        {40001, 10101, 0, 1}, {5100, 0, 0, 0},    {10101, 10101, 1, 1}, {11001, 11001, 1, 1},
        {22001, 0, 1, 1},     {9727390, 0, 0, 0}, {30000, 0, 0, 0},     {100001011, 0, 0, 0},
        {20101, 0, 1, 1},     {21001, 0, 1, 1},   {6001, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Without the reset the next id could meet an earlier request; here it is activated at
        // once and the queries are about it.
        reset_start_requests_for_test();
        uint32_t serial = 0, id = 77;
        EXPECT_EQ(active_destination_id(&serial, &id), 0);
        ASSERT_EQ(submit_start_request(request_for(c.id)), 1) << c.id;
        EXPECT_EQ(active_destination_id(&serial, nullptr), 0);
        ASSERT_EQ(active_destination_id(&serial, &id), 1) << c.id;
        EXPECT_EQ(serial, status_now().serial);
        EXPECT_EQ(id, c.reported) << c.id;
        // Before Running the answer is 1 for every row, movies such as 30000 included, so it says
        // nothing yet about the kind.
        EXPECT_EQ(destination_is_interactive(), 1) << "pending: " << c.id;
        EXPECT_EQ(destination_is_story_kind(), 0) << "not running yet: " << c.id;
        EXPECT_EQ(destination_needs_story_task(), 0) << "not running yet: " << c.id;
        set_start_status(DirectStartState::Running, "In the scene.");
        EXPECT_EQ(destination_is_story_kind(), c.story) << c.id;
        EXPECT_EQ(destination_needs_story_task(), c.story_task) << c.id;
        finish_start_request(0, 0, "done");
        EXPECT_EQ(destination_is_story_kind(), 0) << "ended: " << c.id;
        EXPECT_EQ(active_destination_id(&serial, &id), 0) << "ended: " << c.id;
    }
}

TEST_F(StartRequests, AfterTheLastSerialComesOne) {
    // The next serials are 0xFFFFFFFF and then 1. The wrap skips 0 because finish_start_request
    // takes 0 as the current request, whatever its serial.
    set_start_serial_for_test(0xFFFFFFFEu);
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(status_now().serial, 0xFFFFFFFFu);
    ASSERT_EQ(submit_start_request(request_for(10201)), 1);
    ASSERT_EQ(activate_queued_request(), 1);
    EXPECT_EQ(status_now().serial, 1u);
    finish_start_request(0xFFFFFFFFu, -1, "stale");
    EXPECT_EQ(status_now().state, 2);
}

TEST_F(StartRequests, MenuModeHoldsTheTitleArmingAndArmingStays) {
    EXPECT_EQ(dev_menu_mode(), 0);
    set_dev_menu_mode(true);
    EXPECT_EQ(dev_menu_mode(), 1);
    EXPECT_EQ(arm_native_start(), 0);
    EXPECT_EQ(native_start_armed(), 0);
    set_dev_menu_mode(false);
    EXPECT_EQ(dev_menu_mode(), 0);
    EXPECT_EQ(arm_native_start(), 1);
    set_dev_menu_mode(true);
    // Menu mode holds back only the arming itself; turning it on afterwards does not undo an
    // arming that succeeded.
    EXPECT_EQ(native_start_armed(), 1) << "never cleared";
}

TEST_F(StartRequests, OverridesAreOnlyAnsweredWhileARequestIsActive) {
    int32_t difficulty = 9;
    uint32_t flag = 9, value = 9;
    EXPECT_EQ(active_difficulty_override(&difficulty), 0);
    EXPECT_EQ(active_standing_override(&flag, &value), 0);
    ASSERT_EQ(submit_start_request(with_standing(10101, 200)), 1);
    EXPECT_EQ(active_difficulty_override(nullptr), 0);
    EXPECT_EQ(active_standing_override(&flag, nullptr), 0);
    ASSERT_EQ(active_difficulty_override(&difficulty), 1);
    // The answer of 1 means only that a request is active. This one overrides the standing alone,
    // so the difficulty comes back as -1 and a caller must test the value before using it.
    EXPECT_EQ(difficulty, -1);
    ASSERT_EQ(active_standing_override(&flag, &value), 1);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(value, 200u);
}

} // namespace
