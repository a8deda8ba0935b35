/*
 * Drives the setup command handler through CommandCaller. Unknown names are passed over. status
 * answers the shared record as JSON. start checks its arguments, resets the record and launches
 * one worker. prepare fetches the update feed and stores a plan. Seams replace the thread launch
 * and the install job, so a run can be recorded, run inline or made to fail, and a TestServer
 * reached through TALVORAN_UPDATES_URL serves the feed and files. Each test then reads
 * caller.shared() to see what the command left behind.
 */
#include "command_call.hpp"
#include "main/commands.hpp"
#include "shell/invocation.hpp"
#include "support/job_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

using nlohmann::json;
using testing_support::CommandCaller;
using testing_support::Reply;
using testing_support::ScopedEnv;
using testing_support::TestServer;

// Valid start arguments; lang de is kept as it is, since two lowercase ASCII letters pass the
// language rule tested below.
const json kStartArgs = {{"desktop", true}, {"autostart", false}, {"lang", "de"}};

// Seams that record the worker instead of starting a thread.
struct RecordingLaunch {
    int launches = 0;
    std::function<void()> body;
    setup::CommandSeams seams() {
        setup::CommandSeams s;
        // The launch seam keeps the worker body without running it, so start returns with running
        // still set and the test can count launches.
        s.launch = [this](std::size_t stack,
                          std::function<void()> worker) -> platform::IoResult<void> {
            // Start asks for a 2 MiB stack for the worker thread: 2 × 1024 × 1024 = 2097152 bytes.
            EXPECT_EQ(stack, 2'097'152u);
            ++launches;
            body = std::move(worker);
            return {};
        };
        return s;
    }
};

TEST(StatusCommand, BeforeAnyStartAnswersTheEmptyRecord) {
    CommandCaller caller;
    auto result = caller.call("status");
    ASSERT_TRUE(result.handled);
    ASSERT_TRUE(result.answer && result.answer->ok);
    // A fresh shared record serialises with empty strings and zero counts, with speed and eta
    // written as floating point.
    EXPECT_EQ(result.answer->payload,
              R"({"phase":"","done":0,"total":0,"speed":0.0,"eta":0.0,"code":"","detail":""})");
}

TEST(StatusCommand, AnswersJsonWhenTheDetailIsNotUtf8) {
    CommandCaller caller;
    // The detail holds a byte that is not valid UTF-8, yet status must still answer parseable
    // JSON.
    caller.shared().status = {
        "error", 3, 9, 0, 0, "disk", "Kein Speicherplatz verf\xFCgbar (os error 28)"};
    auto result = caller.call("status");
    ASSERT_TRUE(result.answer);
    ASSERT_TRUE(result.answer->ok) << result.answer->payload;
    // The bad byte comes back as EF BF BD, the UTF-8 form of U+FFFD, the replacement character,
    // and the rest of the text is unchanged.
    EXPECT_EQ(json::parse(result.answer->payload)["detail"],
              "Kein Speicherplatz verf\xEF\xBF\xBDgbar (os error 28)");
}

TEST(Commands, OnlyTheThreeExactNamesAreHandled) {
    CommandCaller caller;
    // Matching is exact and case-sensitive. Changed case, trailing whitespace, the empty name and
    // another command are each left unhandled, and none of them starts a run.
    for (const char *name : {"Start", "STATUS", "prepare ", "status\n", "", "exit"})
        EXPECT_FALSE(caller.call(name, kStartArgs).handled) << name;
    EXPECT_FALSE(caller.shared().running);
}

TEST(StartCommand, BadArgumentsAreRejectedBeforeAnythingChanges) {
    // Each case has a single kind of fault: desktop missing, null or a string, autostart a number,
    // or lang missing, null or a number.
    const json cases[] = {
        {{"autostart", true}, {"lang", "en"}},
        {{"desktop", nullptr}, {"autostart", true}, {"lang", "en"}},
        {{"desktop", "yes"}, {"autostart", true}, {"lang", "en"}},
        {{"desktop", true}, {"autostart", 1}, {"lang", "en"}},
        {{"desktop", true}, {"autostart", true}},
        {{"desktop", true}, {"autostart", true}, {"lang", nullptr}},
        {{"desktop", true}, {"autostart", true}, {"lang", 7}},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args.dump());
        CommandCaller caller;
        // An earlier error phase is planted so the test can prove that a rejected start leaves the
        // record untouched.
        caller.shared().status.phase = "error";
        RecordingLaunch launch;
        auto result = caller.call("start", args, launch.seams());
        ASSERT_TRUE(result.handled);
        ASSERT_TRUE(result.answer);
        EXPECT_FALSE(result.answer->ok);
        EXPECT_EQ(launch.launches, 0);
        EXPECT_FALSE(caller.shared().running);
        EXPECT_EQ(caller.shared().status.phase, "error");
    }
    // The first bad argument is the one named.
    CommandCaller caller;
    // desktop is null, autostart is missing and lang is a number; desktop is checked first, so its
    // type error is the whole answer.
    auto both = caller.call("start", {{"desktop", nullptr}, {"lang", 1}});
    EXPECT_EQ(both.answer->payload,
              shell::argument_type_error("start", "desktop", "a boolean", nullptr));
}

TEST(StartCommand, ResetsTheStatusBeforeAnsweringAndStartsOneWorker) {
    CommandCaller caller;
    caller.shared().status = {"error", 10, 20, 5.0, 1.0, "network", "gone"};
    RecordingLaunch launch;
    auto result = caller.call("start", kStartArgs, launch.seams());
    // The answer is null, but only after the old error record has been replaced by a fresh
    // download phase with zero counts and empty code and detail.
    ASSERT_TRUE(result.answer && result.answer->ok);
    EXPECT_EQ(result.answer->payload, "null");
    EXPECT_EQ(caller.shared().status, (engine::InstallStatus{"download", 0, 0, 0, 0, "", ""}));
    EXPECT_TRUE(caller.shared().running);
    EXPECT_EQ(launch.launches, 1);

    // A start during the run changes nothing.
    caller.shared().status.done = 7;
    auto again = caller.call("start", kStartArgs, launch.seams());
    EXPECT_EQ(again.answer->payload, "null");
    EXPECT_EQ(launch.launches, 1);
    EXPECT_EQ(caller.shared().status.done, 7u);
}

TEST(StartCommand, LanguagesOutsideTheRuleBecomeEnglish) {
    // Empty tags and two- or three-letter lowercase ASCII tags pass through unchanged. An
    // uppercase letter, a hyphen, a fourth letter, a non-ASCII byte, a digit or a leading space
    // each turn the tag into en.
    const std::pair<std::string, std::string> cases[] = {
        {"ru", "ru"},    {"", ""},       {"uz", "uz"},       {"fil", "fil"}, {"De", "en"},
        {"pt-BR", "en"}, {"abcd", "en"}, {"\xC3\xA9", "en"}, {"e1", "en"},   {" ru", "en"},
    };
    for (const auto &[lang, accepted] : cases) {
        CommandCaller caller;
        std::string seen = "<not run>";
        setup::CommandSeams seams;
        // This launch runs the worker at once on the calling thread, so the job has seen its lang
        // before call returns.
        seams.launch = [](std::size_t, std::function<void()> body) -> platform::IoResult<void> {
            body();
            return {};
        };
        seams.job = [&](std::shared_ptr<engine::Shared>, bool, bool,
                        std::string l) -> engine::Result<void> {
            seen = l;
            return {};
        };
        caller.call("start", {{"desktop", true}, {"autostart", true}, {"lang", lang}}, seams);
        EXPECT_EQ(seen, accepted) << lang;
        // This holds because the inline worker cleared running after the job returned.
        EXPECT_FALSE(caller.shared().running);
    }
}

TEST(Worker, AFailureLandsInTheStatusAndRunningClears) {
    auto shared = std::make_shared<engine::Shared>();
    shared->running = true;
    shared->status = {"download", 5, 9, 2.0, 2.0, "", ""};
    // Called directly with a failing job. The error keeps the progress fields (5 of 9, speed and
    // eta 2.0) and replaces only the phase, the code and the detail.
    setup::worker_thread_body(
        shared, true, true, "en",
        [](std::shared_ptr<engine::Shared>, bool, bool, std::string) -> engine::Result<void> {
            return std::unexpected(engine::InstallError{"checksum", "app.zip"});
        });
    EXPECT_EQ(shared->status,
              (engine::InstallStatus{"error", 5, 9, 2.0, 2.0, "checksum", "app.zip"}));
    EXPECT_FALSE(shared->running);
}

TEST(StartCommand, AWorkerThatCannotStartEndsTheRunAsAnError) {
    CommandCaller caller;
    setup::CommandSeams seams;
    seams.launch = [](std::size_t, std::function<void()>) -> platform::IoResult<void> {
        // The launch fails with EAGAIN. start must not leave running set, and the record then
        // reports code install with the errno number as its detail text.
        return std::unexpected(platform::os_error(EAGAIN));
    };
    caller.call("start", kStartArgs, seams);
    EXPECT_FALSE(caller.shared().running);
    EXPECT_EQ(caller.shared().status.phase, "error");
    EXPECT_EQ(caller.shared().status.code, "install");
    EXPECT_EQ(caller.shared().status.detail, std::to_string(EAGAIN));
}

const std::string kInstaller = "#!/bin/sh\nexit 0\n";

// Builds a feed that names an installer and an x64 package with their sha512 and size. Sizes are
// passed as text so that values at the 64-bit limit can be written.
std::string feed(const TestServer &server, std::string_view installer_size,
                 std::string_view package_size) {
    return "version: 4.5.6\nfiles:\n  - url: Setup.exe\n    sha512: " +
           testing_support::sha512_base64(kInstaller) +
           "\n    size: " + std::string(installer_size) +
           "\npackages:\n  x64:\n    path: " + server.url("/app.zip") +
           "\n    sha512: " + testing_support::sha512_base64("pkg") +
           "\n    size: " + std::string(package_size) + "\n";
}

TEST(PrepareCommand, AnswersVersionSizeAndArch) {
    TestServer server;
    ScopedEnv updates("TALVORAN_UPDATES_URL", server.url("/"));
    CommandCaller caller;

    server.on("/latest.yml", Reply::text(feed(server, "10", "32")));
    auto result = caller.call("prepare");
    ASSERT_TRUE(result.answer && result.answer->ok)
        << (result.answer ? result.answer->payload : "");
    // The answered size is the installer size plus the package size: 10 + 32 = 42.
    EXPECT_EQ(result.answer->payload, R"({"version":"4.5.6","size":42,"arch":")" +
                                          std::string(platform::native_arch()) + R"("})");
    ASSERT_TRUE(caller.shared().plan);
    EXPECT_EQ(caller.shared().plan->version, "4.5.6");

    // The sum wraps modulo 2^64.
    server.on("/latest.yml", Reply::text(feed(server, "18446744073709551615", "2")));
    auto wrapped = caller.call("prepare");
    ASSERT_TRUE(wrapped.answer && wrapped.answer->ok);
    EXPECT_NE(wrapped.answer->payload.find(R"("size":1,)"), std::string::npos)
        << wrapped.answer->payload;
}

TEST(PrepareCommand, AFailureAnswersTheCodeWordAndKeepsThePlanForTheNextRun) {
    testing_support::JobSandbox box;
    TestServer server;
    ScopedEnv updates("TALVORAN_UPDATES_URL", server.url("/"));
    CommandCaller caller;
    // A first successful prepare stores a plan that points at files this server serves, so the
    // later start can complete.
    server.on("/latest.yml", Reply::text(feed(server, "1", "1")));
    server.on("/Setup.exe", Reply::file(kInstaller));
    server.on("/app.zip", Reply::file("pkg"));
    ASSERT_TRUE(caller.call("prepare").answer->ok);

    // An HTTP 500 on the feed answers not ok with the word network, and a feed that is not valid
    // YAML answers manifest. Neither failure replaces the stored plan.
    server.on("/latest.yml", Reply::status_code(500));
    auto failed = caller.call("prepare");
    ASSERT_TRUE(failed.answer);
    EXPECT_FALSE(failed.answer->ok);
    EXPECT_EQ(failed.answer->payload, "network");
    server.on("/latest.yml", Reply::text("version: [\n"));
    EXPECT_EQ(caller.call("prepare").answer->payload, "manifest");
    ASSERT_TRUE(caller.shared().plan);
    EXPECT_EQ(caller.shared().plan->version, "4.5.6");

    // A real run uses the stored plan without fetching the feed.
    const auto feeds = server.count("/latest.yml");
    // Default seams are used here, so the run downloads from this server inside the JobSandbox and
    // ends in the done phase.
    caller.call("start", kStartArgs);
    caller.wait_for_the_run_to_end();
    auto status = caller.call("status");
    EXPECT_NE(status.answer->payload.find(R"("phase":"done")"), std::string::npos)
        << status.answer->payload;
    EXPECT_EQ(server.count("/latest.yml"), feeds);
}

} // namespace
