// The download half of the install job against a real loopback server: resume,
// retries, verification, and that nothing verified or partial is ever lost.
#include "engine/install.hpp"
#include "support/job_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"
#include "support/wait.hpp"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using engine::InstallError;
using engine::InstallPlan;
using engine::PlanEntry;
using engine::Shared;
using testing_support::JobSandbox;
using testing_support::read_file;
using testing_support::Reply;
using testing_support::sha512_base64;
using testing_support::TestServer;
using testing_support::write_file;

// Builds deterministic bytes so a digest can be computed ahead of time; the seed shifts every
// byte, so two payloads of one size but different seeds hash differently. Example: for i = 251 the
// offset is (1757 + 1) % 26 = 16.
std::string payload(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

// Back-offs are recorded instead of slept; time-outs are short.
struct Seams {
    // One entry per back-off the job asked for, in order; the cases compare the whole list, so a
    // missing or extra retry shows up.
    std::vector<std::chrono::milliseconds> sleeps;
    engine::JobSeams job;
    Seams() {
        // The lambda captures this, so a copied Seams would still record into the original; Job
        // keeps its Seams in place.
        job.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
        job.new_agent = [] {
            engine::AgentSettings settings;
            // A one-second read timeout lets the stalled-body case fail over in about a second
            // instead of waiting out its 20 s stall.
            settings.read_timeout = 1s;
            return engine::make_agent(settings, platform::system_registry());
        };
    }
};

// Members initialise in declaration order, so box must stay above installer, which is built from
// box.installer_script(0).
struct Job {
    JobSandbox box;
    TestServer server;
    Seams seams;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::string installer = box.installer_script(0);

    // Registers the installer route only; each test installs its own package route. The installer
    // entry declares 0, while declared for the package is what the status total reports,
    // independent of the real body size.
    void plan(std::optional<std::string> package = std::nullopt, std::uint64_t declared = 0) {
        server.on("/Setup.exe", Reply::file(installer));
        InstallPlan p{"2.0.0",
                      PlanEntry{server.url("/Setup.exe"), "Setup.exe", sha512_base64(installer), 0},
                      std::nullopt};
        if (package)
            p.package =
                PlanEntry{server.url("/pkg/app.zip"), "app.zip", sha512_base64(*package), declared};
        shared->plan = p;
    }
    // The fixed true and "en" are the values the first-run.json check below expects for autostart
    // and lang.
    engine::Result<void> run(bool desktop = true) {
        return engine::run_install(shared, desktop, true, "en", seams.job);
    }
    // The work folder is keyed by the plan's version, which plan() fixes at "2.0.0".
    std::filesystem::path work() const { return box.work_folder("2.0.0"); }
};

TEST(Download, HappyRunDownloadsBothEntriesWithoutRange) {
    Job job;
    const std::string package = payload(300000);
    // The declared 250000 is deliberately smaller than the 300000-byte body, so the assertions
    // below show that total and the final done follow the declaration, not the bytes received.
    job.plan(package, 250000);
    job.server.on("/pkg/app.zip", Reply::file(package));

    // The clock is read once right after the status reset; record what it saw.
    std::vector<engine::InstallStatus> seen;
    // Snapshots the status under its mutex every time the job reads the clock; every snapshot must
    // still be in the download phase.
    job.seams.job.now = [&] {
        std::lock_guard lock(job.shared->status_mutex);
        seen.push_back(job.shared->status);
        return platform::monotonic_now();
    };
    auto result = job.run();
    ASSERT_TRUE(result) << result.error().code << ": " << result.error().detail;

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().phase, "download");
    EXPECT_EQ(seen.front().total, 250000u);
    EXPECT_EQ(seen.front().done, 0u);
    for (const auto &status : seen)
        EXPECT_EQ(status.phase, "download");
    EXPECT_EQ(job.shared->status.phase, "done");
    EXPECT_EQ(job.shared->status.done, 250000u);

    // Fresh downloads with no partial file must never send Range.
    for (const auto &request : job.server.requests()) {
        EXPECT_FALSE(request.header("Range").has_value()) << request.path;
        EXPECT_EQ(request.header("User-Agent"), "TalvoranSetup/1.0.1");
    }
    EXPECT_EQ(job.server.count("/Setup.exe"), 1u);
    EXPECT_EQ(job.server.count("/pkg/app.zip"), 1u);
    // No back-off means neither entry needed a second attempt.
    EXPECT_TRUE(job.seams.sleeps.empty());
    EXPECT_EQ(job.box.installer_args().back(),
              "--package-file=" + (job.work() / "app.zip").string());
    // A successful run removes its work folder, downloads included.
    EXPECT_FALSE(std::filesystem::exists(job.work()));
}

// One row of the server-behaviour table. replies turns the package bytes into the answers served
// in order; a single answer serves every request, as the mismatch row shows with four requests.
// ranges holds one entry per expected request.
struct Behaviour {
    std::string name;
    std::optional<std::size_t> partial; // bytes of the package left by an earlier run
    std::function<std::vector<Reply>(const std::string &)> replies;
    std::vector<std::optional<std::string>> ranges; // the Range header of each request
    std::vector<std::chrono::milliseconds> sleeps;
    std::optional<InstallError> error;
};

TEST(Download, ServerBehavioursAgainstOneEntry) {
    const std::string package = payload(200000, 'k');
    const std::string half = std::to_string(100000);
    // Same length as the package but another seed, so it downloads completely and fails only the
    // digest.
    auto wrong = [&](const std::string &) { return Reply::file(payload(200000, 'z')); };
    const std::vector<Behaviour> cases = {
        {"206 to a resumed request continues the file",
         100000,
         [](const std::string &p) { return std::vector{Reply::file(p)}; },
         {"bytes=" + half + "-"},
         {},
         std::nullopt},
        {"200 to a resumed request rewrites from 0",
         100000,
         [](const std::string &p) { return std::vector{Reply::file(p).ignoring_ranges()}; },
         {"bytes=" + half + "-"},
         {},
         std::nullopt},
        {"206 without a Range request is written from 0",
         std::nullopt,
         [](const std::string &p) {
             // Status 206 with no Range asked for; the job must still treat the body as starting
             // at byte 0.
             Reply r = Reply::text(p, 206);
             return std::vector{r};
         },
         {std::nullopt},
         {},
         std::nullopt},
        {"416 deletes the partial file, the next attempt starts over",
         100000,
         [](const std::string &p) {
             // After the 416 the second request has no Range, which shows the partial file was
             // deleted before the retry.
             return std::vector{Reply::status_code(416), Reply::file(p)};
         },
         {"bytes=" + half + "-", std::nullopt},
         {2000ms},
         std::nullopt},
        {"a dropped connection resumes from the written length",
         std::nullopt,
         [](const std::string &p) {
             // The connection drops after 100000 bytes, and the retry asks for exactly that
             // length.
             return std::vector{Reply::file(p).dropping_after(100000), Reply::file(p)};
         },
         {std::nullopt, "bytes=" + half + "-"},
         {2000ms},
         std::nullopt},
        {"a stalled body times out and resumes",
         std::nullopt,
         [](const std::string &p) {
             // Stalls for 20 s after 100000 bytes, far beyond the 1 s read timeout, and the retry
             // resumes from what was written.
             return std::vector{Reply::file(p).stalling(20000ms, 100000), Reply::file(p)};
         },
         {std::nullopt, "bytes=" + half + "-"},
         {2000ms},
         std::nullopt},
        {"a digest mismatch on every attempt",
         std::nullopt,
         [&](const std::string &p) { return std::vector{wrong(p)}; },
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {2000ms, 4000ms, 8000ms},
         InstallError{"checksum", "app.zip"}},
        {"a request failure on the fourth attempt after a mismatch on the third",
         std::nullopt,
         [&](const std::string &p) {
             // Three mismatches then a 503: the run reports the last attempt's network error, not
             // the earlier checksum failure. Back-offs double from 2000 ms and none follows the
             // fourth attempt.
             return std::vector{wrong(p), wrong(p), wrong(p), Reply::status_code(503)};
         },
         {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {2000ms, 4000ms, 8000ms},
         InstallError{"network", ""}},
        {"416 on the last attempt",
         100000,
         [](const std::string &) { return std::vector{Reply::status_code(416)}; },
         {"bytes=" + half + "-", std::nullopt, std::nullopt, std::nullopt},
         {2000ms, 4000ms, 8000ms},
         InstallError{"network", "range not satisfiable"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Job job;
        job.plan(package);
        job.server.on("/pkg/app.zip", c.replies(package));
        // The folder must exist before a partial file can be planted in it.
        std::filesystem::create_directories(job.work());
        if (c.partial)
            write_file(job.work() / "app.zip.part", package.substr(0, *c.partial));

        auto result = job.run();
        auto requests = job.server.requests_to("/pkg/app.zip");
        // Asserted rather than expected so the indexed loop below never reads past either vector.
        ASSERT_EQ(requests.size(), c.ranges.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].header("Range"), c.ranges[i]) << "request " << i;
        EXPECT_EQ(job.seams.sleeps, c.sleeps);
        if (!c.error) {
            ASSERT_TRUE(result) << result.error().code << ": " << result.error().detail;
            EXPECT_EQ(job.shared->status.phase, "done");
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.error->code);
        // An empty expected detail means any detail is accepted.
        if (!c.error->detail.empty()) {
            EXPECT_EQ(result.error().detail, c.error->detail);
        }
        // The verified installer stays for the next run; the settings were not written.
        EXPECT_TRUE(std::filesystem::exists(job.work() / "Setup.exe"));
        // A failed run must not write first-run.json.
        EXPECT_FALSE(std::filesystem::exists(job.box.settings_folder() / "first-run.json"));
    }
}

TEST(Download, VerifiedFilesAreReusedAndAStaleFileStaysUntilTheNewOneVerifies) {
    Job job;
    const std::string package = payload(50000);
    job.plan(package);
    std::filesystem::create_directories(job.work());
    // These bytes match the planned digest, so the job must reuse the file instead of downloading
    // it.
    write_file(job.work() / "Setup.exe", job.installer); // verified: reused
    write_file(job.work() / "app.zip", "stale package of another release");

    // Every answer drops after 1000 bytes, so each of the four attempts gets 1000 bytes more than
    // the last.
    job.server.on("/pkg/app.zip", Reply::file(package).dropping_after(1000));
    auto failed = job.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "network");
    EXPECT_EQ(job.server.count("/Setup.exe"), 0u);
    EXPECT_EQ(read_file(job.work() / "app.zip"), "stale package of another release");
    // Each of the four attempts resumed and kept its 1,000 bytes.
    EXPECT_EQ(read_file(job.work() / "app.zip.part"), package.substr(0, 4000));

    job.server.on("/pkg/app.zip", Reply::file(package));
    auto result = job.run();
    ASSERT_TRUE(result) << result.error().detail;
    // The second run resumes at 4 × 1000 = 4000 bytes and replaces the stale app.zip only after
    // the new one verifies.
    EXPECT_EQ(job.server.requests_to("/pkg/app.zip").back().header("Range"), "bytes=4000-");
    EXPECT_EQ(job.server.count("/Setup.exe"), 0u);
}

TEST(Download, WithoutAStoredPlanTheJobFetchesItsOwnAndDoesNotKeepIt) {
    Job job;
    job.server.on("/Setup.exe", Reply::file(job.installer));
    // With no stored plan, the job must fetch this manifest from the base URL in
    // TALVORAN_UPDATES_URL; the version 3.1.0 it names then shows up in first-run.json.
    job.server.on("/latest.yml",
                  Reply::text("version: 3.1.0\nfiles:\n  - url: Setup.exe\n    sha512: " +
                              sha512_base64(job.installer) + "\n"));
    testing_support::ScopedEnv updates("TALVORAN_UPDATES_URL", job.server.url("/"));
    auto result = job.run();
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_FALSE(job.shared->plan.has_value());
    EXPECT_EQ(
        read_file(job.box.settings_folder() / "first-run.json"),
        R"({"autostart":true,"desktopShortcut":true,"lang":"en","source":"setup","version":"3.1.0"})");

    // The plan was not kept, so the second run asks for the manifest again and the 500 surfaces as
    // a network error.
    job.server.on("/latest.yml", Reply::status_code(500));
    auto failed = job.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "network");
}

TEST(Download, AnInstallerRedirectedFromHttpsToHttpIsNeitherFetchedNorRun) {
    Job job;
    testing_support::TempDir certs;
    testing_support::TestCa ca(certs.path());
    const testing_support::CertFiles local = ca.issue("local", {"127.0.0.1"});
    TestServer tls(TestServer::Tls{local.cert_file, local.key_file});
    job.plan();
    tls.on("/Setup.exe", Reply::redirect(job.server.url("/Setup.exe")));
    // plan() points the installer at the plain server; it is moved to the TLS server here so the
    // first hop is https.
    job.shared->plan->installer.url = tls.url("/Setup.exe");
    // Trusts the test CA on top of the system registry, keeping the short timeout.
    job.seams.job.new_agent = [&ca] {
        engine::AgentSettings settings;
        settings.read_timeout = 1s;
        settings.extra_ca_file = ca.cert_file();
        return engine::make_agent(settings, platform::system_registry());
    };

    auto result = job.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              (InstallError{"network", "refused a redirect from https to plain http (" +
                                           job.server.url("/Setup.exe") + ")"}));
    // At least one request, since retries may repeat the refused redirect; the plain-http target
    // is never contacted.
    EXPECT_GE(tls.count("/Setup.exe"), 1u);
    EXPECT_EQ(job.server.count("/Setup.exe"), 0u);
    // No installer log means the installer never ran.
    EXPECT_FALSE(std::filesystem::exists(job.box.installer_log()));
}

TEST(Download, AResumeRedirectedByAnAnswerWithABigBodyGetsTheRestAndVerifies) {
    Job job;
    const std::string package = payload(200000, 'm');
    job.plan(package);
    // Only the waiting part and a 206 from the mirror make the package: from
    // byte 0 the mirror serves other bytes.
    const std::string mirrored = payload(100000, 'x') + package.substr(100000);
    Reply moved = Reply::redirect(job.server.url("/mirror/app.zip"));
    // A 300 KiB body on the redirect that must be skipped, not written into the package.
    moved.body = payload(300 * 1024, 'r');
    job.server.on("/pkg/app.zip", std::move(moved));
    job.server.on("/mirror/app.zip", Reply::file(mirrored));
    std::filesystem::create_directories(job.work());
    write_file(job.work() / "app.zip.part", package.substr(0, 100000));

    auto result = job.run();
    ASSERT_TRUE(result) << result.error().code << ": " << result.error().detail;
    for (const char *path : {"/pkg/app.zip", "/mirror/app.zip"}) {
        const auto requests = job.server.requests_to(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].header("Range"), "bytes=100000-") << path;
    }
    // No back-off: the redirect was followed within the first attempt.
    EXPECT_TRUE(job.seams.sleeps.empty());
    EXPECT_EQ(job.shared->status.phase, "done");
    EXPECT_EQ(job.box.installer_args().back(),
              "--package-file=" + (job.work() / "app.zip").string());
}

TEST(Download, AFullDiskEndsTheRunWithDisk) {
    Job job;
    auto small = job.box.temp() / "small";
    std::filesystem::create_directories(small);
    // Mounting needs privileges the test may lack, so it skips instead of failing.
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::filesystem::path path;
        // Detaches the mount on every way out of the test, assertion failures included.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    // The test expects the job's download to land under TMPDIR, here the 1 MiB mount that a 3 MiB
    // package cannot fit.
    testing_support::ScopedEnv tmp("TMPDIR", small.string());

    const std::string package = payload(3 * 1024 * 1024);
    job.plan(package);
    job.server.on("/pkg/app.zip", Reply::file(package));
    auto result = job.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "disk");
    // Error 28 is ENOSPC on Linux.
    EXPECT_TRUE(result.error().detail.ends_with("(os error 28)")) << result.error().detail;
    // Exactly one request: a full disk ends the run without retries.
    EXPECT_EQ(job.server.count("/pkg/app.zip"), 1u);
}

TEST(Download, AKilledRunResumesInTheNextOne) {
    Job job;
    const std::string package = payload(4 * 1024 * 1024);
    job.plan(package);
    // The first answer holds after 1 MiB until the process has been killed
    // there; that run waits as long as a real one would, so it neither times
    // out nor retries while the test looks.
    auto gate = std::make_shared<testing_support::Gate>();
    job.server.on("/pkg/app.zip",
                  {Reply::file(package).holding(gate, 1024 * 1024), Reply::file(package)});
    // Default agent settings drop the 1 s read timeout, so the held answer neither times out nor
    // retries while the parent watches.
    engine::JobSeams patient = job.seams.job;
    patient.new_agent = [] {
        return engine::make_agent(engine::AgentSettings{}, platform::system_registry());
    };

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto ignored = engine::run_install(job.shared, true, true, "en", patient);
        // _exit skips the test framework's teardown and static destructors in the forked copy.
        _exit(ignored ? 0 : 1);
    }
    auto partial = job.work() / "app.zip.part";
    testing_support::wait_until(
        [&] { return platform::file_size(partial).value_or(0) >= 1024 * 1024; }, 60s);
    ASSERT_EQ(platform::file_size(partial), 1024u * 1024u);
    // SIGKILL gives the child no chance to clean up, like a killed installer.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Opened before the status assertion so a failure cannot leave the server thread held.
    gate->open();
    ASSERT_TRUE(WIFSIGNALED(status));

    auto result = job.run();
    ASSERT_TRUE(result) << result.error().detail;
    // The next run resumes at 1048576, which is exactly 1024 × 1024.
    EXPECT_EQ(job.server.requests_to("/pkg/app.zip").back().header("Range"), "bytes=1048576-");
}

} // namespace
