// Downloading and verifying 1 GiB over loopback through the install job's
// download half, against curl and sha512sum on the same files in the same run.
// Targets: the job's transfer at least 0.9 of curl's throughput;
// file_matches_sha512 at least as fast as sha512sum; the resident memory of
// the download and its verification under 32 MiB above the process's idle size.
//
// The job runs in a child process (this program with "--job"), so that its idle
// size and its peak are its own, not those of the server and the test file.
#include "engine/download.hpp"
#include "file_server.hpp"
#include "measure.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::uint64_t kSize = 1ull << 30;
constexpr int kRounds = 5;
constexpr double kThroughputTarget = 0.9;
constexpr double kVerifyTarget = 1.0;
constexpr double kMemoryTargetMib = 32;
constexpr const char *kFileName = "payload.bin";

const char *verdict(bool met) {
    return met ? "target met" : "target missed";
}

struct JobFigures {
    // From the spawn of the child, as curl's time is: to the last byte
    // written, and to the verified file in place.
    double transfer = 0;
    double whole = 0;
    std::uint64_t idle_kib = 0;
    std::uint64_t peak_kib = 0;
};

// The child: one download_plan_files of a one-entry plan into $TMPDIR. The
// job asks its clock at every progress report, the last time right after the
// last write, so the clock seam tells when the transfer ended and the
// verification began. It prints both instants of the monotonic clock, which
// all processes share, so that the parent can count from the spawn.
int run_job(const std::string &url, const std::string &digest, std::uint64_t size) {
    // Straight to the loopback server, whatever proxy the caller has.
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    const std::uint64_t idle_kib = bench::own_status_kib("VmRSS");
    bench::reset_peak_rss();

    engine::Shared shared;
    shared.plan =
        engine::InstallPlan{"bench", engine::PlanEntry{url, kFileName, digest, size}, std::nullopt};
    std::atomic<platform::MonotonicTime> last_report{};
    engine::JobSeams seams;
    seams.now = [&last_report] {
        const auto now = platform::monotonic_now();
        last_report.store(now);
        return now;
    };

    auto files = engine::download_plan_files(shared, seams);
    const auto end = bench::Clock::now();
    if (!files) {
        std::fprintf(stderr, "the download failed: %.*s %s\n",
                     static_cast<int>(files.error().code.size()), files.error().code.data(),
                     files.error().detail.c_str());
        return 1;
    }
    const std::uint64_t peak_kib = bench::own_status_kib("VmHWM");
    if (shared.status.done != size) {
        std::fprintf(stderr, "the job reported %llu bytes, not %llu\n",
                     static_cast<unsigned long long>(shared.status.done),
                     static_cast<unsigned long long>(size));
        return 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(files->work_folder, ignored);
    auto nanoseconds = [](bench::Clock::time_point t) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    std::printf("%lld %lld %llu %llu\n", nanoseconds(last_report.load()), nanoseconds(end),
                static_cast<unsigned long long>(idle_kib),
                static_cast<unsigned long long>(peak_kib));
    return 0;
}

std::optional<JobFigures> job_round(const std::string &url, const std::string &digest,
                                    const std::filesystem::path &temp) {
    auto run = bench::run_timed(
        {bench::own_executable().string(), "--job", url, digest, std::to_string(kSize)},
        {{"TMPDIR=" + temp.string()}, {}}, true);
    long long transfer_end = 0;
    long long end = 0;
    unsigned long long idle = 0;
    unsigned long long peak = 0;
    if (!run || run->exit_status != 0 ||
        std::sscanf(run->output.c_str(), "%lld %lld %llu %llu", &transfer_end, &end, &idle,
                    &peak) != 4)
        return std::nullopt;
    const auto since_spawn = [&run](long long instant) {
        return std::chrono::duration<double>(
                   bench::Clock::time_point(std::chrono::nanoseconds(instant)) - run->started)
            .count();
    };
    JobFigures figures;
    figures.transfer = since_spawn(transfer_end);
    figures.whole = since_spawn(end);
    figures.idle_kib = idle;
    figures.peak_kib = peak;
    return figures;
}

std::optional<double> curl_round(const std::string &url, const std::filesystem::path &out) {
    auto run = bench::run_timed({"curl", "-sS", "-f", "--noproxy", "*", "-o", out.string(), url});
    std::error_code error;
    const auto size = std::filesystem::file_size(out, error);
    std::filesystem::remove(out, error);
    if (!run || run->exit_status != 0 || size != kSize)
        return std::nullopt;
    return run->seconds;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--job") == 0)
        return run_job(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));

    bench::ScratchFolder scratch;
    const auto served = scratch / "served";
    const auto temp = scratch / "temp";
    std::filesystem::create_directories(served);
    std::filesystem::create_directories(temp);
    const auto payload = served / kFileName;
    const auto digest = bench::write_random_file(payload, kSize);
    if (!digest) {
        std::fprintf(stderr, "cannot write %s\n", payload.c_str());
        return 1;
    }
    // The test file's write-back must not run during the timed downloads.
    ::sync();

    bench::FileServer server(served);
    if (!server.running()) {
        std::fprintf(stderr, "cannot start the loopback server: %s\n", server.error().c_str());
        return 1;
    }
    const std::string url = server.url(kFileName);

    std::vector<double> curl_times;
    std::vector<double> transfer_times;
    std::vector<double> job_times;
    double above_idle_mib = 0;
    double idle_mib = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each goes first in turn, so neither always meets a warmer cache.
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                auto seconds = curl_round(url, scratch / "curl.bin");
                if (!seconds) {
                    std::fprintf(stderr, "curl did not download the file\n");
                    return 1;
                }
                curl_times.push_back(*seconds);
            } else {
                auto job = job_round(url, *digest, temp);
                if (!job) {
                    std::fprintf(stderr, "the job did not download the file\n");
                    return 1;
                }
                transfer_times.push_back(job->transfer);
                job_times.push_back(job->whole);
                const double above = static_cast<double>(job->peak_kib - job->idle_kib) / 1024;
                if (above >= above_idle_mib) {
                    above_idle_mib = above;
                    idle_mib = static_cast<double>(job->idle_kib) / 1024;
                }
            }
        }
    }

    std::vector<double> sha512sum_times;
    std::vector<double> verify_times;
    for (int round = 0; round < kRounds; ++round) {
        auto run = bench::run_timed({"sha512sum", payload.string()});
        if (!run || run->exit_status != 0) {
            std::fprintf(stderr, "sha512sum failed\n");
            return 1;
        }
        sha512sum_times.push_back(run->seconds);
        const auto start = bench::Clock::now();
        auto matches = engine::file_matches_sha512(payload, *digest);
        verify_times.push_back(bench::seconds_since(start));
        if (!matches || !*matches) {
            std::fprintf(stderr, "file_matches_sha512 did not accept the file\n");
            return 1;
        }
    }

    const double size_mib = bench::mib(static_cast<double>(kSize));
    const double curl = bench::median(curl_times);
    const double transfer = bench::median(transfer_times);
    const double throughput_ratio = curl / transfer;
    std::printf("1 GiB over loopback, median of %d rounds each\n", kRounds);
    std::printf("  curl -o:             %6.3f s  %7.0f MiB/s  (runs: %s s)\n", curl,
                size_mib / curl, bench::spread(curl_times).c_str());
    std::printf("  download_plan_files: %6.3f s  %7.0f MiB/s  (runs: %s s; %.3f s with its "
                "verification)\n",
                transfer, size_mib / transfer, bench::spread(transfer_times).c_str(),
                bench::median(job_times));
    std::printf("  throughput ratio: %.2f of curl (target: at least %.2f) %s\n", throughput_ratio,
                kThroughputTarget, verdict(throughput_ratio >= kThroughputTarget));

    const double sha512sum = bench::median(sha512sum_times);
    const double verify = bench::median(verify_times);
    const double verify_ratio = sha512sum / verify;
    std::printf("verification of 1 GiB, median of %d rounds each\n", kRounds);
    std::printf("  sha512sum:           %6.3f s  %7.0f MiB/s  (runs: %s s)\n", sha512sum,
                size_mib / sha512sum, bench::spread(sha512sum_times).c_str());
    std::printf("  file_matches_sha512: %6.3f s  %7.0f MiB/s  (runs: %s s)\n", verify,
                size_mib / verify, bench::spread(verify_times).c_str());
    std::printf("  speed ratio: %.2f of sha512sum (target: at least %.2f) %s\n", verify_ratio,
                kVerifyTarget, verdict(verify_ratio >= kVerifyTarget));

    std::printf("resident memory of the download and its verification (largest of %d rounds)\n",
                kRounds);
    std::printf("  idle %.1f MiB, peak %.1f MiB: %.1f MiB above idle (target: under %.0f MiB) %s\n",
                idle_mib, idle_mib + above_idle_mib, above_idle_mib, kMemoryTargetMib,
                verdict(above_idle_mib < kMemoryTargetMib));
    return 0;
}
