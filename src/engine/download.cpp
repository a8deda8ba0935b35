/*
 * Downloads each file of the install plan into a work folder named after the plan's version, and
 * checks each file against the plan's SHA-512. download_plan_files takes the plan from shared
 * state or fetches it, and checks its names and hashes. For each entry it either keeps a final
 * file whose hash already matches or makes up to kAttempts calls to download_attempt. Each call
 * resumes a ".part" file by HTTP range when the server allows it; the file is renamed into place
 * once its hash matches. Progress goes through report_progress, which adds the current entry's
 * bytes to the total of finished entries and publishes done, speed and eta to the shared status.
 * Failures an attempt can recover from are kept in last_error for the next attempt; any other
 * failure ends the run at once.
 */
#include "engine/download.hpp"

#include <array>
#include <memory>
#include <openssl/evp.h>

namespace engine {
namespace {

// Attempts per entry; the waits before the second, third and fourth attempts are 2, 4 and 8
// seconds.
constexpr int kAttempts = 4;
// Body chunk size; the buffer is allocated on the heap once per attempt rather than on the stack.
constexpr std::size_t kBodyBuffer = 65536;
constexpr std::size_t kDigestBuffer = 1048576;

// The output holds 4 characters per started group of 3 bytes, with padding, so a 64-byte SHA-512
// digest gives 4 * 22 = 88 characters. The resize keeps exactly the count EVP_EncodeBlock returns.
std::string base64(const unsigned char *data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data,
                                        static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// progress_base is the credited size of the finished entries, and meter carries the speed across
// entries; ProgressContext refers to both, so this must outlive every report_progress call of the
// run.
struct RunContext {
    std::uint64_t progress_base = 0;
    SpeedMeter meter;
};

enum class AttemptEnd { done, retry };

// One attempt at one entry. A value of `retry` means `last_error` holds why;
// an error ends the run.
Result<AttemptEnd> download_attempt(const PlanEntry &entry, const std::filesystem::path &partial,
                                    const ProgressContext &progress,
                                    std::optional<InstallError> &last_error,
                                    const JobSeams &seams) {
    // A partial file left by an earlier attempt or run decides where to resume; with no partial
    // file the offset is 0 and the whole file is requested.
    std::uint64_t offset = platform::file_size(partial).value_or(0);

    Agent agent = seams.new_agent();
    std::optional<std::pair<std::string, std::string>> range;
    // With 1000 bytes on disk the header is "bytes=1000-", asking for the rest.
    if (offset > 0)
        range.emplace("Range", "bytes=" + std::to_string(offset) + "-");
    auto response = agent.get(entry.url, std::move(range));
    if (!response) {
        // 416 means the server cannot serve that range, as when the partial file is already as
        // long as the resource or longer; deleting it makes the next attempt start from zero.
        if (response.error().kind == HttpFailure::Kind::status && response.error().status == 416) {
            (void)platform::delete_file(partial);
            last_error = error_with_message(kCodeNetwork, "range not satisfiable");
        } else {
            last_error = network_error(std::move(response.error()));
        }
        return AttemptEnd::retry;
    }

    // Only a 206 reply carries the requested tail. Any other success is the whole body, so the
    // offset drops to 0 and the partial file is truncated rather than appended to.
    const bool resume = offset > 0 && response->status() == 206;
    if (!resume)
        offset = 0;
    auto file = platform::File::open(partial, resume ? platform::File::Mode::append
                                                     : platform::File::Mode::write_truncate);
    // A file that cannot be opened is not retried; the run ends with "disk" or "io".
    if (!file)
        return std::unexpected(classify_io_error(std::move(file.error())));
    // Credits the bytes already on disk at once, so a resumed file does not show as starting from
    // zero.
    report_progress(progress, offset);

    auto buffer = std::make_unique<std::array<char, kBodyBuffer>>();
    for (;;) {
        auto n = response->read(*buffer);
        // A read failure keeps what was written, so the next attempt resumes from the partial
        // file's new size.
        if (!n) {
            (void)file->close();
            last_error = error_from_io(kCodeNetwork, std::move(n.error()));
            return AttemptEnd::retry;
        }
        if (*n == 0)
            break;
        if (auto written = file->write_all(std::span<const char>(buffer->data(), *n)); !written)
            return std::unexpected(classify_io_error(std::move(written.error())));
        offset += *n;
        report_progress(progress, offset);
    }
    if (auto closed = file->close(); !closed)
        return std::unexpected(classify_io_error(std::move(closed.error())));

    // Hashes the whole partial file, resumed bytes included. download_plan_files checks before any
    // attempt that sha512 is set.
    auto matches = file_matches_sha512(partial, *entry.sha512);
    if (!matches)
        return std::unexpected(std::move(matches.error()));
    if (!*matches) {
        (void)platform::delete_file(partial);
        last_error = error_with_message(kCodeChecksum, entry.name);
        return AttemptEnd::retry;
    }
    return AttemptEnd::done;
}

} // namespace

// Streams the file through SHA-512 in kDigestBuffer chunks, then compares the Base64 text of the
// digest with expected. A file that cannot be opened or read gives an error, not false.
Result<bool> file_matches_sha512(const std::filesystem::path &path, std::string_view expected) {
    auto file = platform::File::open(path, platform::File::Mode::read);
    if (!file)
        return std::unexpected(classify_io_error(std::move(file.error())));

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return std::unexpected(error_with_message(kCodeIo, "SHA-512 is not available"));
    std::vector<char> buffer(kDigestBuffer);
    for (;;) {
        auto n = file->read(buffer);
        if (!n)
            return std::unexpected(classify_io_error(std::move(n.error())));
        if (*n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), *n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return base64(digest, length) == expected;
}

void report_progress(const ProgressContext &context, std::uint64_t bytes) {
    const std::uint64_t done = context.progress_base + bytes;
    std::lock_guard meter_lock(context.meter.mutex);
    SpeedMeter &meter = context.meter;
    const auto now = context.seams.now();
    // A clock reading earlier than the last sample gives an elapsed time of 0, so no sample is
    // taken.
    const double elapsed =
        now < meter.last_time ? 0.0 : std::chrono::duration<double>(now - meter.last_time).count();
    // The speed is resampled at most every quarter second; calls in between still publish done and
    // eta with the last speed.
    if (elapsed >= 0.25) {
        // If done fell, as after an attempt restarted at zero, the sample is 0 instead of an
        // unsigned wrap-around.
        const double sample =
            static_cast<double>(done >= meter.last_bytes ? done - meter.last_bytes : 0) / elapsed;
        // The first sample is taken as it is; later ones are smoothed. Speed 1,000,000 and sample
        // 2,000,000 give 0.7 * 1,000,000 + 0.3 * 2,000,000 = 1,300,000.
        meter.speed = meter.speed == 0 ? sample : 0.7 * meter.speed + 0.3 * sample;
        meter.last_time = now;
        meter.last_bytes = done;
    }
    // status_mutex is taken while the meter mutex is still held, so code that needs both must take
    // them in this order.
    std::lock_guard status_lock(context.shared.status_mutex);
    InstallStatus &status = context.shared.status;
    status.done = done;
    status.speed = meter.speed;
    // Total 10,000,000, done 4,000,000 and speed 1,500,000 give 4 seconds. With no speed yet, or
    // with done at or past total, eta is 0.
    status.eta = meter.speed > 0 && context.total > done
                     ? static_cast<double>(context.total - done) / meter.speed
                     : 0.0;
}

// Refusing separators, the colon, NUL, "." and ".." keeps a joined path directly inside the work
// folder.
bool is_single_component(std::string_view text) {
    // The system ends a path at a NUL, so "..\0x" would name the parent folder.
    constexpr std::string_view kRefused("\\/:\0", 4);
    return !text.empty() && text != "." && text != ".." &&
           text.find_first_of(kRefused) == std::string_view::npos;
}

Result<DownloadedFiles> download_plan_files(Shared &shared, const JobSeams &seams) {
    InstallPlan plan;
    {
        // The fetch runs while plan_mutex is held; a fetched plan serves only this run and
        // shared.plan stays empty.
        std::lock_guard lock(shared.plan_mutex);
        if (shared.plan) {
            plan = *shared.plan;
        } else {
            auto fetched = fetch_plan();
            if (!fetched)
                return std::unexpected(std::move(fetched.error()));
            plan = std::move(*fetched);
        }
    }

    // The order matters: install_downloaded runs final_paths[0] as the installer and passes
    // final_paths[1] as the package.
    std::vector<PlanEntry> entries{plan.installer};
    if (plan.package)
        entries.push_back(*plan.package);
    // The version becomes a folder name, so it gets the same check as the file names.
    if (!is_single_component(plan.version))
        return std::unexpected(error_with_message(kCodeManifest, plan.version));
    for (const auto &entry : entries)
        if (!is_single_component(entry.name))
            return std::unexpected(error_with_message(kCodeManifest, entry.name));
    // All hashes are required before any download starts.
    for (const auto &entry : entries)
        if (!entry.sha512)
            return std::unexpected(error_with_message(kCodeManifest, entry.name));

    DownloadedFiles result;
    result.version = plan.version;
    // One folder per version lets a later run of the same version resume its partial files or
    // reuse its finished ones.
    result.work_folder =
        platform::temp_folder() / kSetupFolderName / platform::path_from_utf8(plan.version);
    if (auto made = platform::create_directories(result.work_folder); !made)
        return std::unexpected(classify_io_error(std::move(made.error())));

    // total is the sum of the declared sizes, and done and eta are measured against it.
    for (const auto &entry : entries)
        result.total += entry.size;

    {
        std::lock_guard lock(shared.status_mutex);
        shared.status = InstallStatus{"download", 0, result.total, 0, 0, "", ""};
    }
    RunContext run;
    run.meter.last_time = seams.now();
    // progress refers to run.progress_base, so later reports see the increases made below.
    const ProgressContext progress{run.progress_base, run.meter, shared, result.total, seams};

    for (const auto &entry : entries) {
        const auto final_path = result.work_folder / platform::path_from_utf8(entry.name);
        const auto partial_path =
            result.work_folder / platform::path_from_utf8(entry.name + ".part");

        bool have_file = false;
        // A final file from an earlier run is reused only if its hash matches; otherwise it is
        // downloaded again and replaced. A hashing error ends the run.
        if (auto length = platform::file_size(final_path)) {
            auto matches = file_matches_sha512(final_path, *entry.sha512);
            if (!matches)
                return std::unexpected(std::move(matches.error()));
            if (*matches) {
                report_progress(progress, *length);
                have_file = true;
            }
        }

        std::optional<InstallError> last_error;
        for (int attempt = 0; !have_file && attempt < kAttempts; ++attempt) {
            if (attempt > 0)
                seams.sleep(std::chrono::seconds(1 << attempt));
            auto end = download_attempt(entry, partial_path, progress, last_error, seams);
            if (!end)
                return std::unexpected(std::move(end.error()));
            if (*end == AttemptEnd::done) {
                (void)platform::delete_file(final_path);
                if (auto moved = platform::rename_replace(partial_path, final_path); !moved)
                    return std::unexpected(classify_io_error(std::move(moved.error())));
                have_file = true;
            }
        }
        // Getting here means every attempt ended in retry, and each retry set last_error.
        if (!have_file)
            return std::unexpected(std::move(*last_error));

        // Credits the larger of the real and the declared size. Declared 1000 and real 900 grow
        // the base by 1000, so done can still reach total.
        run.progress_base += std::max(platform::file_size(final_path).value_or(0), entry.size);
        result.final_paths.push_back(final_path);
    }
    return result;
}

} // namespace engine
