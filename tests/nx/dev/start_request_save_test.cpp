// The begin operations of a start request against real files: the save file
// system's open files, the checkpoint package and the developer save. Their
// state is process-wide, so these run in a process of their own and in order.
#include "nx/dev/catalogue.h"
#include "nx/dev/checkpoint_package.h"
#include "nx/dev/dev_save.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"

#include "nx/hle/fs_save.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::dev;
using nx::test::ScratchFolder;

// Resolved from the executable's folder, not the working folder, because SetUp moves the working
// folder into a scratch folder.
std::wstring fixture(const wchar_t* name) {
    return (nx::test::executable_folder() / L"checkpoint-fixtures" / name).wstring();
}

std::string ascii(const std::wstring& path) {
    std::string out;
    for (wchar_t c : path) out.push_back(static_cast<char>(c)); // the test's paths are ASCII
    return out;
}

// Starts from a zeroed struct, so a field not set here is zero in each request these tests submit.
DirectStartRequest request_for(uint32_t id) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.difficulty = -1;
    r.reserved_minus_one = -1;
    return r;
}

// The version is filled in before the call as well as checked afterwards by the concurrency test,
// which expects it to be still 1.
DirectStartStatus status_now() {
    DirectStartStatus status{};
    status.version = 1;
    copy_start_status(&status);
    return status;
}

// The save file system's redirect, installed by SetUp. With no developer save active it answers
// false and leaves the path alone; a null path asks only whether there is a redirect.
bool developer_save_path(std::wstring* path) {
    if (!dev_save_active()) return false;
    if (path) *path = current_save_path();
    return true;
}

// A scratch folder as the working folder (the player's "save.dat") and the
// temporary folder (developer folders and "VDV*.tmp"), and another beside
// the executable for the package.
struct StartRequestFiles : ::testing::Test {
    ScratchFolder scratch{L"dev-requests"};
    ScratchFolder beside{L"dev-requests-package"};
    wchar_t old_folder[MAX_PATH + 1] = {};
    std::wstring old_tmp;
    // Members are initialised in declaration order, and entry and lower_digest below are built
    // from this one, so it has to stay above them.
    std::string digest = nx::test::read_file(fixture(L"digest.txt"));
    std::string entry = "checkpoints/" + digest + ".dat";
    // The same digest in lower case. The cast to unsigned char matters because tolower is
    // undefined for negative values, which a plain char can hold.
    std::string lower_digest = [this] {
        std::string lower = digest;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }();
    std::vector<uint8_t> block = std::vector<uint8_t>(kCheckpointBlockSize);
    // The rows hold plain pointers into entry, digest and lower_digest, so those strings must not
    // change while the rows are in the catalogue.
    std::vector<CatalogueRow> rows;

    void SetUp() override {
        ASSERT_EQ(digest.size(), 64u) << "the fixtures are missing";
        // Saved before the switch, since TearDown has to return to it.
        GetCurrentDirectoryW(MAX_PATH + 1, old_folder);
        ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
        wchar_t tmp[1024];
        const DWORD n = GetEnvironmentVariableW(L"TMP", tmp, 1024);
        // When the buffer is too short the call returns the size it needs, so only a value that
        // arrived whole (n from 1 to 1023) is kept. An empty old_tmp makes TearDown delete the
        // variable.
        old_tmp = n && n < 1024 ? std::wstring(tmp, n) : std::wstring();
        // The folder has to exist before TMP names it. It starts empty, so temporaries() counts
        // only what the test itself caused.
        CreateDirectoryW(temp().c_str(), nullptr);
        SetEnvironmentVariableW(L"TMP", temp().c_str());
        nx::hle::set_save_redirect(&developer_save_path);
        use_checkpoint_package_folder_for_test((beside.path() + L"\\").c_str());
        reset_start_requests_for_test();
        reset_islands_for_test();
        // The fixture package's one save stands in for the checkpoints of
        // three destinations; the others keep their own references.
        for (uint32_t id : {10101u, 10201u, 40001u, 30000u, 30001u, 5100u, 20101u, 100001011u}) {
            CatalogueRow row{};
            ASSERT_TRUE(find_destination(id, &row)) << id;
            if (id == 10101 || id == 10201 || id == 40001) {
                row.checkpoint_entry = entry.c_str();
                row.checkpoint_digest = digest.c_str();
            }
            // A different slot from 10101's, which is 0, so two requests that share one package
            // entry can still be told apart.
            if (id == 10201) row.checkpoint_slot = 3;
            if (id == 5100) { // a digest the entry does not have
                row.checkpoint_entry = entry.c_str();
                row.checkpoint_digest = lower_digest.c_str();
            }
            rows.push_back(row);
        }
        // Handed over only after the loop: push_back may move the rows, and a pointer taken
        // earlier would dangle. As a member, the vector outlives the test body.
        replace_catalogue_for_test(rows.data(), rows.size());
    }
    // Runs before the members are destroyed. The working folder has to leave the scratch folder by
    // then, because Windows does not remove a folder that is a process's current one.
    void TearDown() override {
        reset_islands_for_test();
        reset_start_requests_for_test();
        replace_catalogue_for_test(nullptr, 0);
        use_checkpoint_package_folder_for_test(nullptr);
        SetEnvironmentVariableW(L"TMP", old_tmp.empty() ? nullptr : old_tmp.c_str());
        SetCurrentDirectoryW(old_folder);
    }
    std::wstring temp() const { return scratch.file(L"temp"); }
    // FALSE lets the copy replace a package that is already there. The assertion leaves only this
    // helper, not the test that called it.
    void place_package() {
        ASSERT_TRUE(CopyFileW(fixture(L"sound.pak").c_str(),
                              beside.file(L"dev-checkpoints.pak").c_str(), FALSE));
    }
    // Counts the prepared checkpoint files that still exist, which is how the tests see when one
    // is created, kept or dropped.
    size_t temporaries() const {
        size_t n = 0;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((temp() + L"\\VDV*.tmp").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return 0;
        // FindFirstFileW has already delivered the first match, so it is counted before the next
        // is asked for: with one file n becomes 1, the next search fails and the loop ends.
        do ++n;
        while (FindNextFileW(search, &found));
        FindClose(search);
        return n;
    }
    // Opens a save file as the game does; the save file system then holds it.
    // A developer save of an earlier test went with its scratch folder: a
    // fresh one here first.
    uint32_t open_save_file() {
        // Skipped while no developer save is active, which the first test relies on: it goes on to
        // assert that none has become active. The import comes before the open because an open
        // save file keeps the save from being switched. The caller closes the returned object.
        if (dev_save_active()) {
            EXPECT_EQ(import_dev_save_file(ascii(fixture(L"save.bin")).c_str()), 1);
        }
        nx::hle::SaveFileSystem& fs = nx::hle::save_file_system();
        EXPECT_EQ(fs.mount(), 0u);
        uint32_t object = 0;
        EXPECT_EQ(fs.open_file(nx::hle::kSaveModeRead, &object), 0u);
        return object;
    }
};

// First in its process, while no developer save is active yet.
TEST_F(StartRequestFiles, AMovieWaitsForAnOpenSaveFileThenPlaysOnACopy) {
    ASSERT_FALSE(dev_save_active()) << "runs first in its process";
    // A relative path, so this lands in the scratch folder that SetUp made the working folder.
    nx::test::write_file(L"save.dat", "the player's save");
    ASSERT_EQ(submit_start_request(request_for(30000)), 1);
    // A mismatched destination is refused without ending the request, while the checkpoint call on
    // the next line does end it, with state 7.
    EXPECT_EQ(begin_movie_destination(30001), 0) << "another destination";
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), 0) << "wrong kind of call";
    EXPECT_EQ(status_now().state, 7) << "a standalone movie has no checkpoint";

    // The request above has failed, so a new one is queued before the waiting case.
    ASSERT_EQ(submit_start_request(request_for(30000)), 1);
    const uint32_t object = open_save_file();
    // The answer -1 means try again later: the request stays pending in state 2, unlike 0, which
    // refuses or fails.
    EXPECT_EQ(begin_movie_destination(30000), -1);
    DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 2);
    EXPECT_EQ(status.active, 1u);
    EXPECT_STREQ(status.text, "Waiting for an active save operation to finish.");
    EXPECT_EQ(start_pending(), 1);
    EXPECT_FALSE(dev_save_active()) << "nothing switched under the open file";
    // The title flow's gate holds its main-menu request meanwhile.
    nx::GuestContext title{};
    EXPECT_EQ(start_begin(&title), 0);
    EXPECT_EQ(status_now().state, 2);
    EXPECT_EQ(island_state().started.load(), 0);
    nx::hle::save_file_system().close(object);

    // With the file closed the same gate call now goes through: it starts the movie, records its
    // destination and switches to the developer save.
    ASSERT_EQ(start_begin(&title), 1);
    EXPECT_EQ(island_state().started.load(), 1);
    EXPECT_EQ(island_state().recorded_destination.load(), 30000u);
    status = status_now();
    EXPECT_EQ(status.state, 4);
    EXPECT_STREQ(status.text, "Starting the selected movie.");
    EXPECT_EQ(start_pending(), 0);
    ASSERT_TRUE(dev_save_active());
    // The developer save has the content of the player's save.dat, so it began as a copy of it.
    EXPECT_EQ(nx::test::read_file(current_save_path()), "the player's save");
    EXPECT_EQ(begin_movie_destination(30000), 0) << "no longer queued";
    // Running is set first so that the 0 below comes from the kind of destination and not from the
    // state; the checkpoint test gets 1 in the same state.
    set_start_status(DirectStartState::Running, "Playing.");
    EXPECT_EQ(destination_is_interactive(), 0) << "a movie is watched";
}

TEST_F(StartRequestFiles, TheBeginOperationsFailWithTheirCodesAndTexts) {
    // Each row breaks one condition: the kind of destination, the buffer size, the presence of the
    // package, or the digest. In these rows -21 goes with the first two and -20 with the package.
    struct Case {
        uint32_t id;
        bool package, small;
        int32_t result;
        const char* text;
    } cases[] = {
        {30000, true, false, -21, "Standalone movie has no checkpoint record."},
        {10101, true, true, -21, "Checkpoint destination is too small."},
        {10101, false, false, -20, "Place dev-checkpoints.pak beside the executable."},
        {5100, true, false, -20, "Checkpoint ZIP entry, CRC, length or SHA256 validation failed."},
    };
    for (const Case& c : cases) {
        // Removed on each round so that a package from the row before cannot help this one. The
        // delete may find nothing, as on the first round, and its result is ignored.
        DeleteFileW(beside.file(L"dev-checkpoints.pak").c_str());
        if (c.package) place_package();
        ASSERT_EQ(submit_start_request(request_for(c.id)), 1) << c.id;
        // Only the size passed changes; the buffer behind it is the full block in each row.
        EXPECT_EQ(begin_checkpoint_destination(block.data(), c.small ? 32'767 : block.size()), 0)
            << c.text;
        const DirectStartStatus status = status_now();
        EXPECT_EQ(status.state, 7) << c.text;
        EXPECT_EQ(status.active, 0u) << c.text;
        EXPECT_EQ(status.result, c.result) << c.text;
        EXPECT_STREQ(status.text, c.text);
        EXPECT_EQ(start_pending(), 0) << c.text;
        EXPECT_EQ(temporaries(), 0u) << c.text;
    }
    // A null buffer gets the same text as a short one, even with the full size given.
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(begin_checkpoint_destination(nullptr, block.size()), 0);
    EXPECT_STREQ(status_now().text, "Checkpoint destination is too small.");

    // A slot the save has no block for: the import's own code, as a Windows error.
    CatalogueRow row = rows[0];
    // The last table row left its package in place, so the slot is the only thing wrong here. The
    // catalogue now holds just this changed copy of 10101's row.
    row.checkpoint_slot = -1;
    replace_catalogue_for_test(&row, 1);
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), 0);
    const DirectStartStatus status = status_now();
    // The result is the negated Windows error, so -87 here belongs with the 87 in the text below.
    EXPECT_EQ(status.result, -87);
    EXPECT_STREQ(status.text, "Cannot prepare the isolated checkpoint (Windows error 87).");
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(StartRequestFiles, ACheckpointWaitsForAnOpenSaveFileThenBecomesTheSave) {
    place_package();
    ASSERT_EQ(submit_start_request(request_for(10201)), 1);
    // The file is opened before the first begin, so the checkpoint can be prepared but not yet
    // imported.
    uint32_t object = open_save_file();
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), -1);
    EXPECT_EQ(temporaries(), 1u) << "prepared once, kept for the retry";
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), -1);
    EXPECT_EQ(temporaries(), 1u) << "the retry does not prepare again";
    DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 2);
    EXPECT_STREQ(status.text, "Waiting for an active save operation to finish.");
    // Kept to show that the save does not move while the file is open, and does move once the
    // import has gone through.
    const std::wstring before = current_save_path();

    // An activation drops the file of the request it replaces.
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    // Submitting alone is not what is tested: the count is taken after the activation, when
    // 10201's prepared file has to be gone.
    ASSERT_EQ(activate_queued_request(), 1);
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), -1);
    EXPECT_EQ(std::wstring(current_save_path()), before);
    nx::hle::save_file_system().close(object);

    // The third answer of the begin operation: 1 once the import is done and the block is filled.
    // Closing the file was the only change since the -1 above.
    ASSERT_EQ(begin_checkpoint_destination(block.data(), block.size()), 1);
    status = status_now();
    EXPECT_EQ(status.state, 4);
    EXPECT_EQ(status.destination_id, 10101u);
    EXPECT_STREQ(status.text, "Applying the selected checkpoint.");
    EXPECT_EQ(start_pending(), 0);
    EXPECT_EQ(temporaries(), 0u) << "imported, then deleted";
    EXPECT_NE(std::wstring(current_save_path()), before);
    EXPECT_EQ(nx::test::read_file(current_save_path()), nx::test::read_file(fixture(L"save.bin")));
    // The buffer started zeroed, so this zero proves little alone; the 1 in the next byte shows
    // that a block was written.
    EXPECT_EQ(block[0], 0) << "slot 0's block";
    EXPECT_EQ(block[1], 1);
    set_start_status(DirectStartState::Running, "Native stage 1 floor 1.");
    EXPECT_EQ(destination_is_interactive(), 1);
    EXPECT_EQ(destination_is_story_kind(), 1);

    // A discard and a finish drop the file too.
    ASSERT_EQ(submit_start_request(request_for(40001)), 1);
    ASSERT_EQ(activate_queued_request(), 1);
    object = open_save_file();
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), -1);
    EXPECT_EQ(temporaries(), 1u);
    // Drops only the prepared file. The request stays queued, so the next begin prepares a new
    // file and goes back to waiting.
    discard_isolated_checkpoint();
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(begin_checkpoint_destination(block.data(), block.size()), -1) << "prepared again";
    EXPECT_EQ(temporaries(), 1u);
    fail_start_request(0, "Stopped.");
    EXPECT_EQ(temporaries(), 0u);
    // Closed before the test ends, since the file system is shared by the whole process and an
    // open file would hold up later imports.
    nx::hle::save_file_system().close(object);
}

TEST_F(StartRequestFiles, AQueuedCheckpointCanBePreparedIntoACallersBuffer) {
    place_package();
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    char path[1024];
    // A start value that differs from the expected slot, so the check for 0 below shows that the
    // call wrote it.
    int32_t slot = -5;
    // One byte short of the 1024 that is accepted below; the missing slot pointer on the next line
    // is refused in the same way.
    EXPECT_EQ(prepare_queued_checkpoint(path, 1023, &slot), 0);
    EXPECT_EQ(prepare_queued_checkpoint(path, sizeof path, nullptr), 0);
    EXPECT_EQ(status_now().state, 2) << "a refused call changes nothing";
    ASSERT_EQ(prepare_queued_checkpoint(path, sizeof path, &slot), 1);
    EXPECT_EQ(slot, 0);
    DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 3);
    EXPECT_STREQ(status.text, "Loading the selected save.");
    EXPECT_EQ(start_pending(), 0);
    // The caller has the path now, so the file has to outlive this call. It goes when the request
    // is finished with its own serial.
    EXPECT_EQ(temporaries(), 1u);
    EXPECT_EQ(prepare_queued_checkpoint(path, sizeof path, &slot), 0) << "no longer queued";
    finish_start_request(status.serial, 0, "Loaded.");
    EXPECT_EQ(temporaries(), 0u);

    DeleteFileW(beside.file(L"dev-checkpoints.pak").c_str());
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(prepare_queued_checkpoint(path, sizeof path, &slot), 0);
    status = status_now();
    EXPECT_EQ(status.result, -20);
    EXPECT_STREQ(status.text, "Place dev-checkpoints.pak beside the executable.");
}

// Front ends and the guest side at once, while the game opens and closes save
// files and imports switch the save: every copy of the status is whole, and
// nothing deadlocks (a deadlock ends in the test's time limit).
TEST_F(StartRequestFiles, ConcurrentRequestsImportsAndSaveFilesStayConsistent) {
    const std::string save = nx::test::read_file(fixture(L"save.bin"));
    ASSERT_EQ(save.size(), kSaveFileSize);
    nx::test::write_file(scratch.file(L"import.bin"), save);
    const std::string import_path = ascii(scratch.file(L"import.bin"));
    // Makes a developer save active before the threads start, so the file thread and the imports
    // contend for the same kind of save throughout.
    ASSERT_EQ(import_dev_save_file(import_path.c_str()), 1);
    ASSERT_EQ(nx::hle::save_file_system().mount(), 0u);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<int> imported{0}, waited{0};
    std::string first_bad;
    std::mutex bad_lock;
    // Checks one copy of the status against itself. State, active flag, result and text must
    // belong together, so a copy torn between two updates, such as state 6 with "Failed here.", is
    // caught.
    auto consistent = [&](const DirectStartStatus& s) {
        const std::string text = s.text;
        // Active is 1 exactly for states 2 to 5: state 4 needs 1, state 7 needs 0.
        bool ok = s.version == 1 && s.active == (s.state >= 2 && s.state <= 5 ? 1u : 0u);
        switch (s.state) {
        case 0:
            ok = ok && text == "Choose a destination." && s.serial == 0;
            break;
        case 2:
            ok = ok && s.result == 0 &&
                 (text == "Queued for the scene manager." ||
                  text == "Waiting for an active save operation to finish.");
            break;
        case 4:
            ok = ok && s.result == 0 && text == "Starting the selected movie.";
            break;
        case 6:
            ok = ok && s.result == 0 && text == "Finished here.";
            break;
        case 7:
            ok = ok && s.result != 0 &&
                 (text == "Failed here." ||
                  text == "Cannot isolate the current save for movie playback.");
            break;
        // States 1, 3 and 5 end here too and count as bad, because this mix of operations is not
        // expected to show them.
        default:
            ok = false;
        }
        // fetch_add returns the old value, so only the thread that takes the count from 0 records
        // its details and later ones do not overwrite them.
        if (!ok && bad.fetch_add(1) == 0) {
            std::lock_guard hold(bad_lock);
            first_bad = "state " + std::to_string(s.state) + " active " + std::to_string(s.active) +
                        " result " + std::to_string(s.result) + " text " + text;
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A fixed seed for each thread makes its sequence of choices the same on each run;
            // only the interleaving varies.
            std::mt19937 random(1234u + static_cast<unsigned>(t));
            const uint32_t ids[] = {30000, 30001, 10101, 20101, 100001011};
            for (int i = 0; i < 400; ++i) {
                DirectStartStatus s = status_now();
                consistent(s);
                switch (random() % 5) {
                case 0:
                    submit_start_request(request_for(ids[random() % 5]));
                    break;
                case 1: {
                    // One time in four the serial is 0, otherwise it is one below, equal to or one
                    // above the copy's: 7 gives 6, 7 or 8. Stale and future serials are thus tried
                    // as well as the current one.
                    const uint32_t serial = random() % 4 == 0 ? 0 : s.serial + random() % 3 - 1;
                    const bool ok = random() % 2 == 0;
                    finish_start_request(serial, ok ? 0 : -1,
                                         ok ? "Finished here." : "Failed here.");
                    break;
                }
                case 2:
                    activate_queued_request();
                    break;
                case 3:
                    // The id comes from the copy read above, and another thread may have replaced
                    // that request since. The other answers are therefore acceptable here and go
                    // uncounted.
                    if (begin_movie_destination(s.destination_id) == -1) waited.fetch_add(1);
                    break;
                default: {
                    uint32_t serial = 0, id = 0;
                    active_destination_id(&serial, &id);
                    destination_is_interactive();
                }
                }
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 12; ++i) {
                const int code = import_dev_save_file(import_path.c_str());
                // 1 is an import and 0 a refusal, which is normal while the file is open. Another
                // code adds 1000, to stand out from the single counts of consistent(); if it comes
                // first, first_bad stays empty.
                if (code == 1)
                    imported.fetch_add(1);
                else if (code != 0)
                    bad.fetch_add(1000);
            }
        });
    std::thread files([&] {
        nx::hle::SaveFileSystem& fs = nx::hle::save_file_system();
        while (!stop.load()) {
            uint32_t object = 0;
            if (fs.open_file(nx::hle::kSaveModeRead, &object) == 0) {
                // Gives up the time slice while the file is open, so that other threads get a
                // chance to meet it open; the Sleep below does the same with it closed.
                Sleep(0);
                fs.close(object);
            }
            Sleep(0);
        }
    });
    // The workers are joined before stop is set, so the file thread runs against them to their
    // end. Joining it before setting stop would wait forever.
    for (std::thread& t : threads) t.join();
    stop.store(true);
    files.join();

    // The threads have been joined, so first_bad can be read here without its lock.
    EXPECT_EQ(bad.load(), 0) << first_bad;
    // Whether an import found the save closed while the file thread ran is
    // the scheduler's choice; once it stops, an import must go through, so
    // none of the refused ones left anything held.
    EXPECT_EQ(import_dev_save_file(import_path.c_str()), 1) << imported.load() << " imported";
    consistent(status_now());
    EXPECT_EQ(bad.load(), 0) << first_bad;
}

} // namespace
