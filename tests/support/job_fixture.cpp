/*
 * Test helpers for jobs: a base64 SHA-512 digest, and JobSandbox, which points TMPDIR,
 * XDG_CONFIG_HOME, HOME and the installer-log variable at its own directories and restores them on
 * destruction. installer_script produces a shell script that writes its arguments to the file
 * named by that variable. installer_args reads that file back one line per argument.
 */
#include "support/job_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <openssl/evp.h>

namespace testing_support {

std::string sha512_base64(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha512(), nullptr);
    // A 64-byte SHA-512 digest gives 4 * 22 = 88 characters, ending in "==".
    std::string out(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), digest,
                    static_cast<int>(length));
    return out;
}

JobSandbox::JobSandbox() {
    std::filesystem::create_directories(temp());
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(desktop());
    const std::pair<const char *, std::filesystem::path> env[] = {
        {"TMPDIR", temp()},
        {"XDG_CONFIG_HOME", config()},
        {"HOME", dir_ / "home"},
        {"TALVORAN_TEST_INSTALLER_LOG", installer_log()},
    };
    for (const auto &[name, value] : env) {
        const char *old = std::getenv(name);
        // Records whether the variable was set, so that the destructor can unset it instead of
        // leaving an empty value.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
}

JobSandbox::~JobSandbox() {
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

std::string JobSandbox::installer_script(int exit_code) const {
    // Each argument is written on its own line, so an argument containing a newline reads back as
    // several entries.
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
           "\"$TALVORAN_TEST_INSTALLER_LOG\"\n"
           "exit " +
           std::to_string(exit_code) + "\n";
}

std::vector<std::string> JobSandbox::installer_args() const {
    // If the script never ran, the file cannot be opened and the result is empty.
    std::ifstream in(installer_log());
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);)
        args.push_back(line);
    return args;
}

} // namespace testing_support
