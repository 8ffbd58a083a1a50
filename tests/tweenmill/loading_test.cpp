// Loading the plugins, once per process: each case runs tmx_probe in a fresh
// child process started from inside Wine, so the whole exit code is seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

#include "tests/support/child_process.h"
#include "tests/tweenmill/interface_support.h"

namespace {

using tmx_test::plugin_folder_w;
using tmx_test::to_utf8;

// Starts the probe executable in a child process and checks what it printed and how it exited. The
// fixture first copies the probe and tweenmill.dll into a folder named after the test process. Its
// run helper then builds the command line, captures standard output and splits it into key=value
// pairs and log lines, which the cases compare with exact texts. That folder is shared by the
// whole suite, so it has to exist before the first run and is removed after the last case.
struct ProbeRun {
    DWORD exit_code = 0;
    std::map<std::string, std::string> values; // "key=value" lines
    std::vector<std::string> log;              // "log:" lines
};

using nx::test::quoted;

// Folds both sides of a path comparison, so a reported module path may differ from the built one
// in letter case. The unsigned char parameter matters: a negative char passed to tolower is
// undefined behaviour.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

class Loading : public ::testing::Test {
protected:
    // The probe runs from a folder of its own holding only it and tweenmill,
    // so the executable's folder offers no plugins to the search order.
    static void SetUpTestSuite() {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        probe_folder = std::wstring(temp) + L"tmx_probe_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(probe_folder.c_str(), nullptr);
        const std::wstring from = tmx_test::exe_folder();
        for (const wchar_t* file : {L"tmx_probe.exe", L"tweenmill.dll"})
            CopyFileW((from + L"\\" + file).c_str(), (probe_folder + L"\\" + file).c_str(), FALSE);
    }
    static void TearDownTestSuite() {
        for (const wchar_t* file : {L"tmx_probe.exe", L"tweenmill.dll"})
            DeleteFileW((probe_folder + L"\\" + file).c_str());
        // RemoveDirectoryW removes only an empty folder, so both files are deleted first.
        RemoveDirectoryW(probe_folder.c_str());
    }

    // Runs a scenario of the probe; `path_front` goes before PATH.
    static ProbeRun run(const wchar_t* scenario, const std::vector<std::wstring>& args,
                        const std::wstring& path_front = {}) {
        // The scenario goes first and unquoted, so its name must not contain spaces; the arguments
        // are quoted because folder paths may.
        std::wstring arguments = scenario;
        for (const std::wstring& arg : args) arguments += L" " + quoted(arg);

        nx::test::ChildOptions options;
        options.folder = probe_folder;
        options.output = nx::test::ChildOutput::capture_stdout;
        // With an empty path_front the environment option stays unset. Otherwise the child's PATH
        // begins with the given folder and continues with this process's own PATH, so that folder
        // is searched before the other PATH entries.
        if (!path_front.empty())
            options.environment = {
                {L"PATH", path_front + L";" + nx::test::environment_variable(L"PATH")}};
        const nx::test::ChildResult child =
            nx::test::run_child(probe_folder + L"\\tmx_probe.exe", arguments, options);
        ProbeRun result;
        result.exit_code = child.exit_code;
        const std::string& out = child.output; // carriage returns already gone

        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            // A last line without a newline still counts: end becomes the text's size, start moves
            // past it and the loop ends.
            if (end == std::string::npos) end = out.size();
            std::string line = out.substr(start, end - start);
            // The prefix is tested before the equals sign because log lines can contain one:
            // "log:1:stop(running=0)" belongs in the log as "1:stop(running=0)", not among the
            // values.
            if (line.rfind("log:", 0) == 0) {
                result.log.push_back(line.substr(4));
            } else if (size_t eq = line.find('='); eq != std::string::npos) {
                // Splits at the first '=', so a value may contain more of them; a repeated key
                // keeps its last value.
                result.values[line.substr(0, eq)] = line.substr(eq + 1);
            }
            start = end + 1;
        }
        return result;
    }

    static std::string load_failure(const std::wstring& path) {
        return "fail:cannot load " + to_utf8(path) + ": LoadLibraryExW failed";
    }

    static inline std::wstring probe_folder;
};

TEST_F(Loading, ANullFolderLoadsTheBareFileNames) {
    const std::wstring hooks = plugin_folder_w(L"hooks");
    // The hooks folder reaches the child only through PATH, so the module paths reported below
    // show that the bare names were resolved there.
    ProbeRun found = run(L"create", {L"-"}, hooks);
    EXPECT_EQ(found.exit_code, 0u);
    EXPECT_EQ(found.values["first"], "ok");
    EXPECT_EQ(lower(found.values["svpflow1"]), lower(to_utf8(hooks + L"\\svpflow1_vs.dll")));
    EXPECT_EQ(lower(found.values["svpflow2"]), lower(to_utf8(hooks + L"\\svpflow2_vs.dll")));
    EXPECT_EQ(found.values["frame"], "ok");

    // Without the extra PATH entry the message names just the file, with no folder joined on. This
    // relies on the machine's own PATH offering no svpflow1_vs.dll.
    ProbeRun missing = run(L"create", {L"-"});
    EXPECT_EQ(missing.values["first"], "fail:cannot load svpflow1_vs.dll: LoadLibraryExW failed");
}

TEST_F(Loading, AFolderWithOrWithoutATrailingSeparatorGivesOnePath) {
    const std::wstring hooks = plugin_folder_w(L"hooks");
    for (const std::wstring& folder : {hooks, hooks + L"\\"}) {
        ProbeRun run_ = run(L"create", {folder});
        EXPECT_EQ(run_.values["first"], "ok");
        EXPECT_EQ(lower(run_.values["svpflow1"]), lower(to_utf8(hooks + L"\\svpflow1_vs.dll")));
    }
    // Nothing creates this folder, so the load fails and the error text reveals the exact joined
    // path. A trailing '/' already counts as a separator and is kept, with no backslash added.
    const std::wstring nowhere = probe_folder + L"\\nowhere";
    for (const std::wstring& folder : {nowhere, nowhere + L"\\"})
        EXPECT_EQ(run(L"create", {folder}).values["first"],
                  load_failure(nowhere + L"\\svpflow1_vs.dll"));
    EXPECT_EQ(run(L"create", {nowhere + L"/"}).values["first"],
              load_failure(nowhere + L"/svpflow1_vs.dll"));
}

TEST_F(Loading, AMissingFirstPluginStopsTheLoadForGood) {
    const std::wstring only2 = plugin_folder_w(L"only2");
    // Both folders go to one probe process, so the second result shows whether the first failure
    // is remembered.
    ProbeRun failed = run(L"create", {only2, plugin_folder_w(L"hooks")});
    const std::string error = load_failure(only2 + L"\\svpflow1_vs.dll");
    EXPECT_EQ(failed.values["first"], error);
    EXPECT_EQ(failed.values["second"], error); // a good folder later changes nothing
    EXPECT_EQ(failed.values["svpflow1"], "-");
    EXPECT_EQ(failed.values["svpflow2"], "-"); // never tried
}

TEST_F(Loading, ALibraryWithoutThePluginEntryIsRefused) {
    const std::wstring noinit = plugin_folder_w(L"noinit");
    ProbeRun refused = run(L"create", {noinit});
    // The file itself loads here, so the message reports the failed entry lookup instead of
    // "cannot load".
    EXPECT_EQ(refused.values["first"],
              "fail:" + to_utf8(noinit + L"\\svpflow1_vs.dll") + ": GetProcAddress failed");
    EXPECT_EQ(refused.values["svpflow1"], "-"); // freed again
}

TEST_F(Loading, FolderBytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character.
    EXPECT_EQ(run(L"create-bad", {probe_folder}).values["first"],
              "fail:cannot load " + to_utf8(probe_folder) +
                  "\\bad\xEF\xBF\xBD\\svpflow1_vs.dll: LoadLibraryExW failed");
}

TEST_F(Loading, PluginsWithoutTheOptionalHooksLoadAndRun) {
    ProbeRun plain = run(L"create", {plugin_folder_w(L"plain")});
    EXPECT_EQ(plain.values["first"], "ok");
    EXPECT_EQ(plain.values["frame"], "ok");
    for (const std::string& line : plain.log) {
        EXPECT_EQ(line.find("threads("), std::string::npos) << line;
        EXPECT_EQ(line.find("stop("), std::string::npos) << line;
    }

    ProbeRun hooks = run(L"create", {plugin_folder_w(L"hooks")});
    EXPECT_EQ(hooks.values["frame"], "ok");
    // The log also holds function calls and filter frees, so the hook lines are picked out in
    // their original order. running=0 means that each worker thread the plugin had noted was
    // finished when its stop hook ran.
    std::vector<std::string> hook_lines;
    for (const std::string& line : hooks.log)
        if (line.find("threads(") != std::string::npos || line.find("stop(") != std::string::npos)
            hook_lines.push_back(line);
    // The load hands each plugin the setting of the moment; the last core's
    // end stops both, in load order, after the pool.
    EXPECT_EQ(hook_lines,
              (std::vector<std::string>{"1:threads(0)", "2:threads(0)", "1:stop(running=0)",
                                        "2:stop(running=0)", "1:threads(2)", "2:threads(2)",
                                        "1:stop(running=0)", "2:stop(running=0)"}));
}

TEST_F(Loading, APluginCallingOutsideTheTableEndsTheProcessAtOnce) {
    ProbeRun ended = run(L"misuse", {plugin_folder_w(L"hooks")});
    EXPECT_EQ(ended.exit_code, 0xC0000409u); // fail-fast, code 7: fatal application exit
    // The missing key shows that control did not come back to the probe after the call.
    EXPECT_EQ(ended.values.count("returned"), 0u);
}

} // namespace
