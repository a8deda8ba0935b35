// The install half of the job, over verified files that an earlier run left in
// the work folder (so no download is needed), and the job's own checks.
#include "engine/install.hpp"
#include "support/job_fixture.hpp"
#include "support/wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using engine::InstallError;
using engine::InstallPlan;
using engine::PlanEntry;
using engine::Shared;
using testing_support::JobSandbox;
using testing_support::read_file;
using testing_support::sha512_base64;
using testing_support::write_file;

// A plan whose files already lie verified in the work folder.
struct ReadyPlan {
    // The job reads its plan from this shared state and writes its status into it, so tests read
    // the outcome back from here after run_install returns.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    InstallPlan plan;
};

// ready_plan writes the installer text, and if asked a fixed package, into the version's work
// folder. Each plan entry carries the SHA-512 of exactly those bytes, so the job finds the files
// already verified and never uses the unreachable port-1 URLs. Sizes start at 0, and tests that
// need sizes set them afterwards.
ReadyPlan ready_plan(const JobSandbox &box, const std::string &installer, bool with_package,
                     std::string version = "1.2.3") {
    ReadyPlan ready;
    auto folder = box.work_folder(version);
    std::filesystem::create_directories(folder);
    write_file(folder / "Talvoran-Web-Setup.exe", installer);
    ready.plan.version = version;
    ready.plan.installer = PlanEntry{"http://127.0.0.1:1/Talvoran-Web-Setup.exe",
                                     "Talvoran-Web-Setup.exe", sha512_base64(installer), 0};
    if (with_package) {
        const std::string package = "package bytes";
        write_file(folder / "app-x64.zip", package);
        ready.plan.package =
            PlanEntry{"http://127.0.0.1:1/app-x64.zip", "app-x64.zip", sha512_base64(package), 0};
    }
    // The job reads the copy held in shared, so later changes to the plan must go through
    // shared->plan and not ready.plan.
    ready.shared->plan = ready.plan;
    return ready;
}

TEST(InstallJob, HappyRunWritesTheFilesRunsTheInstallerAndCleansUp) {
    for (bool with_package : {false, true}) {
        SCOPED_TRACE(with_package ? "with package" : "installer only");
        JobSandbox box;
        auto ready = ready_plan(box, box.installer_script(0), with_package);
        write_file(box.desktop() / "Talvoran.lnk", "shortcut");

        // The second argument decides whether the desktop shortcut is kept and the third whether
        // autostart is wanted, as the first-run record and the removed shortcut below show.
        auto result = engine::run_install(ready.shared, false, true, "de");
        ASSERT_TRUE(result) << result.error().code << ": " << result.error().detail;

        EXPECT_EQ(ready.shared->status.phase, "done");
        EXPECT_EQ(ready.shared->status.code, "");
        // With autostart requested, settings.json holds null for autostart, while first-run.json
        // records true together with the language and version.
        EXPECT_EQ(read_file(box.settings_folder() / "settings.json"), R"({"autostart":null})");
        EXPECT_EQ(
            read_file(box.settings_folder() / "first-run.json"),
            R"({"autostart":true,"desktopShortcut":false,"lang":"de","source":"setup","version":"1.2.3"})");
        // The installer always gets the silent per-user flags. A --package-file argument naming
        // the verified package is added only when the plan has a package.
        std::vector<std::string> expected{"/S", "/currentuser", "--force-run"};
        if (with_package)
            expected.push_back("--package-file=" +
                               (box.work_folder("1.2.3") / "app-x64.zip").string());
        EXPECT_EQ(box.installer_args(), expected);
        // On success the version's work folder is removed, its parent folder under temp stays, and
        // the declined shortcut is deleted.
        EXPECT_FALSE(std::filesystem::exists(box.work_folder("1.2.3")));
        EXPECT_TRUE(std::filesystem::exists(box.temp() / "TalvoranSetup"));
        EXPECT_FALSE(std::filesystem::exists(box.desktop() / "Talvoran.lnk"));
    }
}

TEST(InstallJob, StatusShowsInstallWithDoneEqualToTotalWhileTheInstallerRuns) {
    JobSandbox box;
    auto fifo = box.temp() / "release";
    // Opening a FIFO for reading blocks until a writer appears, so the installer script stops at
    // its read until the test opens the FIFO for writing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The installer says it runs, then waits until the test has looked at the status.
    auto started = box.temp() / "started";
    auto ready = ready_plan(box,
                            "#!/bin/sh\n: > \"" + started.string() + "\"\nread line < \"" +
                                fifo.string() + "\"\nexit 0\n",
                            true);
    // The sizes 40 and 2 make a total of 42, which differs from the real lengths of the files on
    // disk.
    ready.shared->plan->installer.size = 40;
    ready.shared->plan->package->size = 2;

    engine::Result<void> result;
    // run_install blocks until the installer exits, so it runs on its own thread while the test
    // watches the status.
    std::thread job([&] { result = engine::run_install(ready.shared, true, false, "en"); });
    engine::InstallStatus seen;
    // The copy is taken under the status mutex before the marker is checked. The job switches to
    // the install phase before it starts the installer, so once the marker exists, the copy from
    // that same pass already shows the install phase. Polling is every millisecond for up to 60 s.
    testing_support::wait_until(
        [&] {
            {
                std::lock_guard lock(ready.shared->status_mutex);
                seen = ready.shared->status;
            }
            return std::filesystem::exists(started);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(1));
    EXPECT_EQ(seen.phase, "install");
    // The phase switch sets done to the total, whatever the files' lengths.
    EXPECT_EQ(seen.total, 42u);
    EXPECT_EQ(seen.done, 42u);
    EXPECT_EQ(seen.eta, 0.0);
    // The settings files are already written while the installer runs, so they are written before
    // it starts.
    EXPECT_TRUE(std::filesystem::exists(box.settings_folder() / "first-run.json"));
    // Opening the FIFO for writing releases the script's read. The line "go" completes it, and the
    // script exits 0.
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    close(fd);
    job.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(ready.shared->status.phase, "done");
    EXPECT_EQ(ready.shared->status.done, 42u);
}

// The stack the commands start the worker with, which runs the job.
constexpr std::size_t kWorkerStackSize = 2'097'152;

// Builds an object whose key "a" holds depth-1 nested arrays, followed by tail. The outer object
// counts as one level, so nested_arrays(3, "") gives {"a":[[]]}, which is three levels deep.
std::string nested_arrays(int depth, std::string_view tail) {
    const auto inner = static_cast<std::size_t>(depth - 1);
    return "{\"a\":" + std::string(inner, '[') + std::string(inner, ']') + std::string(tail) + "}";
}

TEST(InstallJob, ExistingSettingsKeepTheirKeysSorted) {
    struct Case {
        std::optional<std::string> existing;
        bool autostart;
        std::string expected;
    };
    std::string nested_objects;
    // The loop makes kSettingsDepthLimit + 1 objects, closed by as many braces, which is one level
    // past the limit.
    for (int level = 0; level <= engine::kSettingsDepthLimit; ++level)
        nested_objects += "{\"a\":";
    nested_objects += "1" + std::string(engine::kSettingsDepthLimit + 1, '}');
    // A file that is not a JSON object, for example an array, a number, a string, bad syntax,
    // invalid UTF-8, a byte order mark or a NUL after the text, is replaced by an object holding
    // only autostart. An object keeps its other keys, written back compact with keys sorted at
    // every level. autostart is written as null when requested and false otherwise, whatever the
    // file held.
    const Case cases[] = {
        {std::nullopt, true, R"({"autostart":null})"},
        {std::nullopt, false, R"({"autostart":false})"},
        {"{\n  \"zoom\": 1.5,\n  \"theme\" : \"dark\",\n  \"autostart\": true, \"a\": "
         "{\"y\":1,\"b\":[1,2]}\n}\n",
         false, R"({"a":{"b":[1,2],"y":1},"autostart":false,"theme":"dark","zoom":1.5})"},
        {R"({"autostart":"sometimes","lang":"fr"})", true, R"({"autostart":null,"lang":"fr"})"},
        {"[1,2,3]", true, R"({"autostart":null})"},
        {"42", false, R"({"autostart":false})"},
        {"\"text\"", false, R"({"autostart":false})"},
        {"not json {", true, R"({"autostart":null})"},
        {"{\"k\":\"\xFF\"}", true, R"({"autostart":null})"},
        {"\xEF\xBB\xBF{\"k\":1}", true, R"({"autostart":null})"},
        // Zero padding that a crash can leave after the text.
        {std::string("{\"theme\":\"dark\"}\0garbage", 24), true, R"({"autostart":null})"},
        {std::string("{\"theme\":\"dark\"}\0", 17), false, R"({"autostart":false})"},
        // Writing a value back recurses once per level: nesting deeper than any
        // real settings file is taken for not JSON rather than overflowing.
        {nested_arrays(engine::kSettingsDepthLimit, ""), true,
         nested_arrays(engine::kSettingsDepthLimit, ",\"autostart\":null")},
        {nested_arrays(engine::kSettingsDepthLimit + 1, ""), true, R"({"autostart":null})"},
        {nested_arrays(20'000, ""), false, R"({"autostart":false})"},
        {nested_objects, true, R"({"autostart":null})"},
        {"", true, R"({"autostart":null})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.existing.value_or("<none>").substr(0, 80));
        JobSandbox box;
        auto ready = ready_plan(box, box.installer_script(0), false);
        if (c.existing) {
            std::filesystem::create_directories(box.settings_folder());
            write_file(box.settings_folder() / "settings.json", *c.existing);
        }
        bool installed = false;
        // The job runs on a thread with the worker's stack size, so the depth-limit cases show
        // that the recursion fits the stack the real job gets.
        ASSERT_TRUE(platform::run_thread_and_wait(kWorkerStackSize, [&] {
            installed = engine::run_install(ready.shared, true, c.autostart, "en").has_value();
        }));
        ASSERT_TRUE(installed);
        EXPECT_EQ(read_file(box.settings_folder() / "settings.json"), c.expected);
        // After a successful write the temporary sibling is gone, whatever the case.
        EXPECT_FALSE(std::filesystem::exists(box.settings_folder() / "settings.json.tmp"));
    }
}

TEST(InstallJob, InstallerFailuresKeepTheFilesForTheNextRun) {
    struct Case {
        std::string installer;
        std::string detail_prefix;
    };
    // probe only supplies installer scripts for the table; each case runs in its own sandbox.
    JobSandbox probe;
    const Case cases[] = {
        {probe.installer_script(1), "1"},
        {probe.installer_script(255), "255"},
        // Verified, but not a program this machine can start.
        {std::string("\x7F"
                     "ELF garbage",
                     12),
         "Exec format error (os error 8)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.detail_prefix);
        JobSandbox box;
        auto ready = ready_plan(box, c.installer, true);
        write_file(box.desktop() / "Talvoran.lnk", "shortcut");
        auto result = engine::run_install(ready.shared, false, true, "en");
        ASSERT_FALSE(result);
        // A nonzero exit gives the code "install" with the exit code as text for its detail.
        EXPECT_EQ(result.error(), (InstallError{"install", c.detail_prefix}));
        // The settings files are written before the installer starts, so they outlive its failure.
        // The verified files stay in the work folder, so a later run can reuse them without
        // downloading.
        EXPECT_TRUE(std::filesystem::exists(box.settings_folder() / "settings.json"));
        EXPECT_TRUE(std::filesystem::exists(box.settings_folder() / "first-run.json"));
        EXPECT_TRUE(std::filesystem::exists(box.work_folder("1.2.3") / "Talvoran-Web-Setup.exe"));
        EXPECT_TRUE(std::filesystem::exists(box.work_folder("1.2.3") / "app-x64.zip"));
        // The shortcut goes only after a good installer run.
        EXPECT_TRUE(std::filesystem::exists(box.desktop() / "Talvoran.lnk"));
        // The phase stays at install and never reaches done.
        EXPECT_EQ(ready.shared->status.phase, "install");
    }
}

TEST(InstallJob, ShortcutIsTouchedOnlyWhenDeclined) {
    JobSandbox box;
    auto ready = ready_plan(box, box.installer_script(0), false);
    write_file(box.desktop() / "Talvoran.lnk", "shortcut");
    // When the shortcut is wanted, an existing shortcut is left in place.
    ASSERT_TRUE(engine::run_install(ready.shared, true, true, "en"));
    EXPECT_TRUE(std::filesystem::exists(box.desktop() / "Talvoran.lnk"));

    JobSandbox no_shortcut;
    // Declining the shortcut when none exists still ends in done.
    auto again = ready_plan(no_shortcut, no_shortcut.installer_script(0), false);
    ASSERT_TRUE(engine::run_install(again.shared, false, true, "en"));
    EXPECT_EQ(again.shared->status.phase, "done");
}

TEST(InstallJob, SettingsFolderFailures) {
    {
        JobSandbox box;
        auto ready = ready_plan(box, box.installer_script(0), false);
        // A file in the settings folder's place makes creating the folder fail with a system
        // error. The job stops before the installer runs, so no installer log appears.
        write_file(box.settings_folder(), "a file where the folder should be");
        auto result = engine::run_install(ready.shared, true, true, "en");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, "io");
        EXPECT_NE(result.error().detail.find("(os error "), std::string::npos)
            << result.error().detail;
        EXPECT_FALSE(std::filesystem::exists(box.installer_log()));
    }
    {
        JobSandbox box;
        auto ready = ready_plan(box, box.installer_script(0), false);
        // With neither variable set, no settings folder can be found, and the job reports the code
        // "disk".
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("HOME");
        auto result = engine::run_install(ready.shared, true, true, "en");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (InstallError{"disk", "no %APPDATA%"}));
    }
}

TEST(InstallJob, FeedNamesThatAreNotOneComponentAreRefusedBeforeAnythingIsMade) {
    using namespace std::string_literals;
    struct Case {
        std::string version;
        std::string installer_name;
        std::optional<std::string> sha512;
        std::string detail;
    };
    // The version and the installer name must each be one path component. Empty, ".", "..", names
    // with a slash, backslash, colon or NUL, and an entry without a digest are all refused with
    // the offending name as the detail.
    const Case cases[] = {
        {"..", "Setup.exe", "x", ".."},
        {".", "Setup.exe", "x", "."},
        {"", "Setup.exe", "x", ""},
        {"1/2", "Setup.exe", "x", "1/2"},
        {"1.0", "a/b", "x", "a/b"},
        {"1.0", "C:x", "x", "C:x"},
        {"1.0", "a\\b", "x", "a\\b"},
        // The system's path would end at the NUL: "..\0x" would name the parent.
        {"..\0x"s, "Setup.exe", "x", "..\0x"s},
        {"1.0", "Setup.exe\0x"s, "x", "Setup.exe\0x"s},
        {"1.0", "", "x", ""},
        {"1.0", "Setup.exe", std::nullopt, "Setup.exe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version + " / " + c.installer_name);
        JobSandbox box;
        auto shared = std::make_shared<Shared>();
        shared->plan =
            InstallPlan{c.version, PlanEntry{"http://127.0.0.1:1/x", c.installer_name, c.sha512, 0},
                        std::nullopt};
        auto result = engine::run_install(shared, true, true, "en");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (InstallError{"manifest", c.detail}));
        // The refusal comes before the work folder under temp is created.
        EXPECT_FALSE(std::filesystem::exists(box.temp() / "TalvoranSetup"));
    }

    // A package without a digest is refused the same way, and an earlier run's
    // files stay untouched.
    JobSandbox box;
    auto ready = ready_plan(box, box.installer_script(0), true);
    // A package entry without a digest is refused with its name, just like the installer entry.
    ready.shared->plan->package->sha512.reset();
    auto result = engine::run_install(ready.shared, true, true, "en");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (InstallError{"manifest", "app-x64.zip"}));
    EXPECT_TRUE(std::filesystem::exists(box.work_folder("1.2.3") / "app-x64.zip"));
}

TEST(WriteJsonAtomically, ReplacesTheTargetThroughItsTemporarySibling) {
    testing_support::TempDir dir;
    // The stale temporary is longer than the new text, so the read-back of exactly "{}" shows that
    // the temporary is rewritten from empty and not overwritten in place.
    write_file(dir / "settings.json.tmp",
               "left over from a failed write, longer than the new text");
    write_file(dir / "settings.json", "old");
    ASSERT_TRUE(engine::write_json_atomically(dir / "settings.json", "{}"));
    EXPECT_EQ(read_file(dir / "settings.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));

    // A folder in the way of the rename: the temporary file stays.
    std::filesystem::create_directories(dir / "first-run.json" / "x");
    auto failed = engine::write_json_atomically(dir / "first-run.json", "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "io");
    EXPECT_EQ(read_file(dir / "first-run.json.tmp"), "{}");
}

TEST(FileMatchesSha512, ComparesThePaddedBase64Exactly) {
    testing_support::TempDir dir;
    write_file(dir / "f", "hello");
    const std::string digest = sha512_base64("hello");
    // A SHA-512 has 64 bytes: 21 full groups of three give 84 characters, and the last byte adds a
    // padded group of 4. That makes 88 characters, ending in "==".
    ASSERT_EQ(digest.size(), 88u);
    ASSERT_TRUE(digest.ends_with("=="));
    std::string lower = digest;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only an exact match counts. A trailing newline, a leading space, dropping the padding or a
    // change of letter case each fail, and an empty expectation fails too.
    const std::pair<std::string, bool> cases[] = {
        {digest, true},        {digest + "\n", false},
        {" " + digest, false}, {digest.substr(0, 86), false},
        {lower, false},        {"", false},
    };
    for (const auto &[expected, matches] : cases)
        EXPECT_EQ(engine::file_matches_sha512(dir / "f", expected), matches) << expected;

    write_file(dir / "empty", "");
    EXPECT_EQ(engine::file_matches_sha512(dir / "empty", sha512_base64("")), true);
    // A missing file is an io error, not a plain mismatch.
    auto missing = engine::file_matches_sha512(dir / "missing", digest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (InstallError{"io", "No such file or directory (os error 2)"}));
}

} // namespace
