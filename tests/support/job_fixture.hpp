// A sandbox for install-job tests: temporary, application-data and desktop
// folders of its own, and a test installer that records how it was started.
#pragma once

#include "engine/plan.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

std::string sha512_base64(std::string_view bytes);

class JobSandbox {
  public:
    JobSandbox();
    ~JobSandbox();
    JobSandbox(const JobSandbox &) = delete;
    JobSandbox &operator=(const JobSandbox &) = delete;

    std::filesystem::path temp() const { return dir_ / "tmp"; }
    std::filesystem::path config() const { return dir_ / "config"; }
    std::filesystem::path settings_folder() const { return config() / "Talvoran"; }
    std::filesystem::path desktop() const { return dir_ / "home" / "Desktop"; }
    std::filesystem::path work_folder(std::string_view version) const {
        return temp() / "TalvoranSetup" / version;
    }
    // Where the test installer writes its arguments, one per line.
    std::filesystem::path installer_log() const { return dir_ / "installer-args"; }

    // A shell-script installer that logs its arguments and exits with `code`.
    std::string installer_script(int exit_code) const;
    std::vector<std::string> installer_args() const;

  private:
    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace testing_support
