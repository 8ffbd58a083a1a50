// The title menu's leave question on the real window, in a child process
// (the window lives as long as its process) beside a settings file of its
// own: the first answer closes the window and ends the process with status
// 0, any other leaves it running; the capture request follows the keyboard
// setting.
#include "guest/options_fake.h"
#include "guest/options_fake_page.h"
#include "guest/options_fake_title.h"
#include "nx/core/console.h"
#include "nx/options/pc_page_state.h"
#include "nx/options/services.h"
#include "nx/options/title_menu.h"
#include "nx/options/title_sequence.h"
#include "nx/plat/window.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace nx::options;
namespace fk = nx::options::fake;

// The real services, with every capture request's argument written out.
int64_t logged_control(uint32_t code, int32_t argument) {
    // The tests search the child's output for this line, newline included, so "capture 1" can't
    // match a longer number. Each call is still forwarded, so the real window reacts as usual.
    if (code == 46) nx::print(stderr, "capture %d\n", argument);
    return real_services().host_control(code, argument);
}

// The DISABLED_ prefix keeps this body out of an ordinary run. It is meant for the child started
// by run_child, which supplies TITLE_ANSWER and the settings file; without the variable it fails
// at the ASSERT.
TEST(TitleWindow, DISABLED_LeaveQuestion) {
    ASSERT_NE(nx::plat::window_start(), nullptr);
    fk::reset();
    fk::reset_page();
    fk::reset_title();
    // Static because the services are installed by pointer, which must stay valid after this body
    // returns.
    static Services logging = real_services();
    logging.host_control = &logged_control;
    set_services_for_testing(&logging);
    const char* answer = std::getenv("TITLE_ANSWER");
    ASSERT_NE(answer, nullptr);

    EXPECT_EQ(title_menu_poll(&fk::caller()), 0u);
    EXPECT_EQ(title_menu_entry(&fk::caller(), fk::kTitleMenu, kTitleLeaveEntry), 0u);
    // The leave question has to be open before an answer is scripted for it.
    ASSERT_EQ(pc_page_state().dialog_kind, 1);
    fk::page_script().dialog_finished = true;
    // "0" becomes 0, the first answer, and "1" becomes 1, the second. The cursor step below then
    // finds the dialog finished with that result.
    fk::page_script().dialog_result = std::atoi(answer);
    EXPECT_EQ(fk::run_cursor_step(0xb0, 6), 0u);
    // Gives a closing process five seconds to end. Reaching the next line is the proof that it did
    // not.
    Sleep(5000);
    nx::print(stderr, "still running\n");
    fk::uninstall();
}

struct ChildRun {
    std::string output;
    DWORD exit_code;
};

// The program is copied into the scratch folder so that the child finds this settings file beside
// itself and not one belonging to the test build. The checks here are EXPECT because ASSERT needs
// a function returning void.
ChildRun run_child(const char* settings_text, const wchar_t* answer) {
    nx::test::ScratchFolder folder{L"title-window"};
    const std::wstring copy = folder.file(L"title_window_child.exe");
    EXPECT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::write_file(folder.file(L"vorelin-settings.ini"), settings_text);
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"TITLE_ANSWER", answer}};
    options.timeout_ms = 120000;
    const nx::test::ChildResult result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(L"TitleWindow.DISABLED_LeaveQuestion"), options);
    return {result.output, result.exit_code};
}

TEST(TitleWindow, TheFirstAnswerClosesTheWindowAndEndsWithStatusZero) {
    const ChildRun r = run_child("[Vorelin]\nVersion=7\nP1Device=keyboard\n", L"0");
    // Status 0 alone proves little, since a child that runs to the end and passes also returns 0.
    // The two texts below tell the cases apart.
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("window closed"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("still running"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("capture 0\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("capture 1\n"), std::string::npos) << r.output;
}

TEST(TitleWindow, TheSecondAnswerLeavesTheProgramRunningAndAControllerCapturesThePointer) {
    const ChildRun r = run_child("[Vorelin]\nVersion=7\nP1Device=xinput:0\n", L"1");
    // Here 0 is the status of a child test that ran to its end with every check passed.
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(r.output.find("window closed"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("still running"), std::string::npos) << r.output;
    // With a controller chosen the request carries 1, and the keyboard's 0 must not appear at any
    // point.
    EXPECT_NE(r.output.find("capture 1\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("capture 0\n"), std::string::npos) << r.output;
}

} // namespace
