/*
 * Runs the whole install job. download_plan_files brings the verified files. install_downloaded
 * then writes settings.json and first-run.json into a settings folder under roaming app data, runs
 * the downloaded installer and waits for it, removes the desktop shortcut when it is not wanted,
 * and deletes the work folder. Each JSON file is written to a temporary sibling and then renamed
 * over its target. Status changes are made under status_mutex, and on success the phase moves from
 * "install" to "done".
 */
#include "engine/install.hpp"

#include <nlohmann/json.hpp>

namespace engine {
namespace {

constexpr std::string_view kSettingsFolderName = "Talvoran";
constexpr std::string_view kShortcutName = "Talvoran.lnk";

Result<void> install_downloaded(Shared &shared, const DownloadedFiles &files, bool desktop,
                                bool autostart, const std::string &lang) {
    {
        std::lock_guard lock(shared.status_mutex);
        shared.status.phase = "install";
        // done equals total during the install, so the progress reads as complete.
        shared.status.done = files.total;
        shared.status.eta = 0;
    }

    auto app_data = platform::roaming_app_data_folder();
    if (!app_data)
        return std::unexpected(error_with_message(kCodeDisk, "no %APPDATA%"));
    const auto settings_folder = *app_data / kSettingsFolderName;
    if (auto made = platform::create_directories(settings_folder); !made)
        return std::unexpected(classify_io_error(std::move(made.error())));

    const auto settings_file = settings_folder / "settings.json";
    // Both settings files are written before the installer runs, and a failure in either stops the
    // job before it starts.
    if (auto written =
            write_json_atomically(settings_file, updated_settings_json(settings_file, autostart));
        !written)
        return written;
    if (auto written =
            write_json_atomically(settings_folder / "first-run.json",
                                  first_run_json(autostart, desktop, lang, files.version));
        !written)
        return written;

    std::vector<std::string> args{"/S", "/currentuser", "--force-run"};
    // Only a plan with a package has a second final path.
    if (files.final_paths.size() > 1)
        args.push_back("--package-file=" + platform::utf8_from_path(files.final_paths[1]));
    auto exit_code = platform::run_and_wait(files.final_paths[0], args);
    if (!exit_code)
        return std::unexpected(error_from_io(kCodeInstall, std::move(exit_code.error())));
    // A nonzero exit is reported as "install", with the code as signed decimal.
    if (*exit_code != 0)
        return std::unexpected(install_error(exit_code_text(*exit_code)));

    if (!desktop)
        if (auto desktop_folder = platform::desktop_folder())
            (void)platform::delete_file(*desktop_folder / kShortcutName);
    (void)platform::remove_tree(files.work_folder);

    std::lock_guard lock(shared.status_mutex);
    shared.status.phase = "done";
    return {};
}

} // namespace

std::string updated_settings_json(const std::filesystem::path &settings_file, bool autostart) {
    nlohmann::json settings = nlohmann::json::object();
    // Any unreadable, non-UTF-8, non-JSON or non-object content starts a new
    // object. The JSON reader would skip a byte-order mark and end the text at
    // a NUL byte, even inside the range it is given; JSON text has neither.
    if (auto text = platform::read_whole_file(settings_file);
        text && !text->starts_with("\xEF\xBB\xBF") && text->find('\0') == std::string::npos) {
        bool too_deep = false;
        // With allow_exceptions false, a parse error gives a discarded value instead of throwing.
        auto parsed = nlohmann::json::parse(
            *text,
            [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json &) {
                // `depth` counts the containers around the one that starts.
                using Event = nlohmann::json::parse_event_t;
                // The top-level container starts at depth 0, so 256 levels pass and the 257th
                // nested container sets too_deep.
                if ((event == Event::object_start || event == Event::array_start) &&
                    depth >= kSettingsDepthLimit)
                    too_deep = true;
                // Returning true keeps every value; the callback only watches the depth.
                return true;
            },
            false);
        if (!too_deep && !parsed.is_discarded() && parsed.is_object())
            settings = std::move(parsed);
    }
    // Other keys stay as read; true is stored as null and false as false.
    settings["autostart"] = autostart ? nlohmann::json(nullptr) : nlohmann::json(false);
    // Compact output with non-ASCII written as it is; invalid UTF-8 in strings is replaced instead
    // of throwing.
    return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string first_run_json(bool autostart, bool desktop, std::string_view lang,
                           std::string_view version) {
    // Key order and spacing are fixed. The booleans go in as literals, while lang and version go
    // through append_json_string.
    std::string out = "{\"autostart\":";
    out += autostart ? "true" : "false";
    out += ",\"desktopShortcut\":";
    out += desktop ? "true" : "false";
    out += ",\"lang\":";
    append_json_string(out, lang);
    out += ",\"source\":\"setup\",\"version\":";
    append_json_string(out, version);
    out += "}";
    return out;
}

Result<void> write_json_atomically(const std::filesystem::path &target, std::string_view bytes) {
    auto temporary = target;
    // "settings.json" becomes "settings.json.tmp".
    temporary.replace_extension("json.tmp");
    auto file = platform::File::open(temporary, platform::File::Mode::write_truncate);
    if (!file)
        return std::unexpected(classify_io_error(std::move(file.error())));
    if (auto written = file->write_all(bytes); !written)
        return std::unexpected(classify_io_error(std::move(written.error())));
    if (auto closed = file->close(); !closed)
        return std::unexpected(classify_io_error(std::move(closed.error())));
    // The target is replaced only after the whole text is written and closed; a failure before
    // that leaves it as it was.
    if (auto moved = platform::rename_replace(temporary, target); !moved)
        return std::unexpected(classify_io_error(std::move(moved.error())));
    return {};
}

Result<void> run_install(std::shared_ptr<Shared> shared, bool desktop, bool autostart,
                         std::string lang, const JobSeams &seams) {
    // A download failure returns before any settings file is written.
    auto files = download_plan_files(*shared, seams);
    if (!files)
        return std::unexpected(std::move(files.error()));
    return install_downloaded(*shared, *files, desktop, autostart, lang);
}

Result<void> run_install(std::shared_ptr<Shared> shared, bool desktop, bool autostart,
                         std::string lang) {
    // The default seams use the real clock, real sleep and make_agent.
    return run_install(std::move(shared), desktop, autostart, std::move(lang), JobSeams{});
}

} // namespace engine
