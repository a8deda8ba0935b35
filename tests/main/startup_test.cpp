// Start-up's runtime check and bootstrap, over a fake registry and a real
// loopback server.
#include "main/setup_main.hpp"
#include "main/webview_runtime.hpp"
#include "support/fake_registry.hpp"
#include "support/job_fixture.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::RegRoot;
using testing_support::FakeRegistry;
using testing_support::Reply;
using testing_support::TestServer;

// The three registry paths, in the order the presence check opens them: the 32-bit WOW6432Node
// view under the local machine, the machine path, then the per-user path.
const std::string kWow =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kMachine =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::string kUser =
    "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// One registry key to plant in the fake registry, with its value stored under pv.
struct Key {
    RegRoot root;
    std::string path;
    platform::RegValue pv;
};

TEST(WebViewInstalled, ThePresenceCheckByItsRules) {
    using namespace testing_support;
    struct Case {
        std::string name;
        std::vector<Key> keys;
        bool installed;
        std::size_t opened; // open attempts until the answer
    };
    const std::vector<Case> cases = {
        {"nothing", {}, false, 3},
        {"first key real", {{RegRoot::local_machine, kWow, reg_sz("120.0.1")}}, true, 1},
        {"zeros under both machine keys, version for the user",
         {{RegRoot::local_machine, kWow, reg_sz("0.0.0.0")},
          {RegRoot::local_machine, kMachine, reg_sz("0.0.0.0")},
          {RegRoot::current_user, kUser, reg_sz("121.0")}},
         true,
         3},
        {"DWORD everywhere",
         {{RegRoot::local_machine, kWow, reg_dword(1)},
          {RegRoot::local_machine, kMachine, reg_dword(1)},
          {RegRoot::current_user, kUser, reg_dword(1)}},
         false,
         3},
        {"NUL-padded zeros",
         {{RegRoot::local_machine, kWow, reg_sz(std::string("0.0.0.0\0\0", 9))}},
         false,
         3},
        {"NULs only",
         {{RegRoot::local_machine, kMachine, reg_sz(std::string("\0\0", 2))}},
         false,
         3},
        {"a leading space is a version",
         {{RegRoot::local_machine, kMachine, reg_sz(" 0.0.0.0")}},
         true,
         2},
        {"expand and multi texts count",
         {{RegRoot::current_user, kUser, reg_multi_sz({"1.0", "x"})}},
         true,
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeRegistry registry;
        for (const auto &key : c.keys)
            registry.set(key.root, key.path, "pv", key.pv);
        EXPECT_EQ(setup::webview2_installed(registry), c.installed);
        // opened() records every open attempt, so the count shows where the search stopped.
        EXPECT_EQ(registry.opened().size(), c.opened);
    }
}

std::function<engine::Agent()> test_agents() {
    // Agents with default settings over the system registry. Unlike bootstrap_agent_settings, they
    // can reach the plain loopback server.
    return [] { return engine::make_agent(engine::AgentSettings{}, platform::system_registry()); };
}

TEST(Bootstrap, DownloadsRunsAndOverwritesTheBootstrapper) {
    testing_support::JobSandbox box;
    TestServer server;
    // The fake bootstrapper writes its arguments one per line to the installer log, so
    // installer_args can read back how it was started.
    const std::string bootstrapper =
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TALVORAN_TEST_INSTALLER_LOG\"\n";
    server.on("/fwlink", Reply::file(bootstrapper));
    const auto file = box.temp() / "TalvoranSetup" / "MicrosoftEdgeWebview2Setup.exe";
    std::filesystem::create_directories(file.parent_path());
    // An older and longer file already sits at the target. An exact match afterwards shows that
    // the download replaces the whole file instead of writing over its start.
    testing_support::write_file(file, "an older, longer bootstrapper from an earlier run");

    setup::bootstrap_webview2(test_agents(), server.url("/fwlink"));
    EXPECT_EQ(testing_support::read_file(file), bootstrapper);
    EXPECT_EQ(box.installer_args(), (std::vector<std::string>{"/silent", "/install"}));
}

TEST(Bootstrap, TheProgramsDownloadIsHttpsOnly) {
    // The program's own agent settings refuse URLs that are not HTTPS, so the loopback URL is
    // never requested and nothing is run.
    EXPECT_TRUE(setup::bootstrap_agent_settings().https_only);
    testing_support::JobSandbox box;
    TestServer server;
    server.on("/fwlink", Reply::file("#!/bin/sh\ntouch \"$TALVORAN_TEST_INSTALLER_LOG\"\n"));
    setup::bootstrap_webview2(
        [] {
            return engine::make_agent(setup::bootstrap_agent_settings(),
                                      platform::system_registry());
        },
        server.url("/fwlink"));
    EXPECT_EQ(server.count("/fwlink"), 0u);
    EXPECT_FALSE(std::filesystem::exists(box.installer_log()));
}

TEST(Bootstrap, FailuresAreSilent) {
    testing_support::JobSandbox box;
    TestServer server;
    // A 404 leaves no file behind and raises nothing.
    server.on("/fwlink", Reply::status_code(404));
    const auto file = box.temp() / "TalvoranSetup" / "MicrosoftEdgeWebview2Setup.exe";
    setup::bootstrap_webview2(test_agents(), server.url("/fwlink"));
    EXPECT_FALSE(std::filesystem::exists(file));

    // With the server stopped the connection fails, and that failure is just as silent.
    server.stop();
    setup::bootstrap_webview2(test_agents(), server.url("/fwlink"));
    EXPECT_FALSE(std::filesystem::exists(file));

    // A file that cannot be overwritten: nothing is started.
    TestServer other;
    other.on("/fwlink", Reply::file("#!/bin/sh\ntouch \"$TALVORAN_TEST_INSTALLER_LOG\"\n"));
    // A directory at the file's own path means the download cannot be written there.
    std::filesystem::create_directories(file);
    setup::bootstrap_webview2(test_agents(), other.url("/fwlink"));
    EXPECT_FALSE(std::filesystem::exists(box.installer_log()));
}

TEST(Bootstrap, ABodyOverFiftyMebibytesIsCutAndStartedAllTheSame) {
    testing_support::JobSandbox box;
    TestServer server;
    std::string body = "#!/bin/sh\nprintf ran > \"$TALVORAN_TEST_INSTALLER_LOG\"\nexit 0\n";
    // The padding fills the body to 4096 bytes past the limit. Cutting at kBootstrapperBodyLimit
    // drops only '#' padding after exit 0, so the shortened script still runs.
    body.resize(setup::kBootstrapperBodyLimit + 4096, '#');
    server.on("/fwlink", Reply::text(body));
    setup::bootstrap_webview2(test_agents(), server.url("/fwlink"));
    const auto file = box.temp() / "TalvoranSetup" / "MicrosoftEdgeWebview2Setup.exe";
    EXPECT_EQ(platform::file_size(file), setup::kBootstrapperBodyLimit);
    EXPECT_EQ(testing_support::read_file(box.installer_log()), "ran");
}

TEST(SetupMain, MissingRuntimeAfterTheBootstrapShowsTheMessageAndEndsWithZero) {
    // An empty fake registry and a bootstrap that plants nothing: the runtime check fails both
    // before and after the bootstrap.
    FakeRegistry registry;
    int bootstraps = 0;
    std::vector<std::pair<std::string, std::string>> boxes;
    setup::StartupSeams seams;
    seams.registry = &registry;
    seams.bootstrap = [&] { ++bootstraps; };
    seams.message_box = [&](std::string_view caption, std::string_view text) {
        boxes.emplace_back(caption, text);
    };
    // The missing runtime is reported in exactly one message box, and setup_main still returns 0.
    EXPECT_EQ(setup::setup_main(seams), 0);
    EXPECT_EQ(bootstraps, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "Talvoran");
    EXPECT_EQ(boxes[0].second,
              "Talvoran needs Microsoft Edge WebView2, and it could not be installed.\n"
              "Download Talvoran again from https://talvoran.com/download or install WebView2 from "
              "https://go.microsoft.com/fwlink/p/?LinkId=2124703");
}

TEST(SetupMain, ABootstrapperThatInstallsTheRuntimeLetsStartUpGoOn) {
    // The bootstrap "installs" the runtime; start-up then goes on to build the
    // application, which fails here for want of a display: a non-zero status
    // and no message box.
    pid_t child = fork();
    // The check runs in a forked child so that setup_main's failure to build the window ends only
    // that process, not the test runner.
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        FakeRegistry registry;
        setup::StartupSeams seams;
        seams.registry = &registry;
        seams.bootstrap = [&] {
            registry.set(RegRoot::current_user, kUser, "pv", testing_support::reg_sz("130.0.1"));
        };
        // A message box would exit with 0, which the first status check below rejects.
        seams.message_box = [](std::string_view, std::string_view) { _exit(0); };
        _exit(setup::setup_main(seams));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    // 101 is the exit status for a failed context build, as the next test shows, so the failure
    // here must come after the context step.
    EXPECT_NE(WEXITSTATUS(status), 101);
}

TEST(SetupMain, AContextThatFailsToBuildEndsWith101) {
    FakeRegistry registry;
    // A version under the machine key lets the runtime check pass, so start-up reaches the context
    // builder.
    registry.set(RegRoot::local_machine, kMachine, "pv", testing_support::reg_sz("130.0.1"));
    setup::StartupSeams seams;
    seams.registry = &registry;
    seams.message_box = [](std::string_view, std::string_view) { ADD_FAILURE() << "message box"; };
    seams.build_context =
        [](assets::AssetProvider) -> std::expected<shell::AppContext, std::string> {
        return std::unexpected("the version \"1.0\" is not a semantic version");
    };
    testing::internal::CaptureStderr();
    const int status = setup::setup_main(seams);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101);
    // The failure is reported as exactly one line on stderr.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("the application context failed"), std::string::npos) << err;
}

} // namespace
