/*
 * Checks how failed file operations become install error records: classify_io_error gives the code
 * "disk" for out-of-space and quota errors and "io" for everything else, and keeps the error's
 * text unchanged as the detail. Real failures come from /dev/full, the memory file of an ended
 * child process and paths that cannot be created. A table then drives the classifier directly with
 * codes and a message-only error. The last cases check the record constructors and how exit codes
 * are printed.
 */
#include "engine/agent.hpp"
#include "engine/error.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using engine::classify_io_error;
using testing_support::TempDir;

TEST(ErrorRecord, FullDiskIsDisk) {
    // /dev/full accepts the open but fails every write with ENOSPC, so one 4096-byte write gives a
    // real out-of-space error without filling any disk.
    auto file = platform::File::open("/dev/full", platform::File::Mode::append);
    ASSERT_TRUE(file.has_value()) << file.error().text;
    std::string chunk(4096, 'x');
    auto written = file->write_all(chunk);
    ASSERT_FALSE(written.has_value());
    auto error = classify_io_error(written.error());
    EXPECT_EQ(error.code, "disk");
    EXPECT_EQ(error.detail, "No space left on device (os error 28)");
}

// The memory file of a process that has ended since it was opened accepts no
// byte: write() returns 0 for ever, which must end the write, not repeat it.
TEST(ErrorRecord, AWriteThatAcceptsNoByteIsIo) {
    // The pipe keeps the child alive until the parent has opened its memory file. Closing the
    // write end makes the child's read return end of file, and the child then exits.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(gate[1]);
        char byte;
        (void)!::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    // The open happens while the child still runs. The write below happens only after waitpid has
    // reaped it, so the open file belongs to a process that has ended.
    auto file = platform::File::open("/proc/" + std::to_string(child) + "/mem",
                                     platform::File::Mode::append);
    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Some hosts refuse to open another process's memory, so the test skips there instead of
    // failing.
    if (!file)
        GTEST_SKIP() << "cannot open a child's memory here: " << file.error().text;

    auto written = file->write_all(std::string_view("bytes"));
    ASSERT_FALSE(written.has_value());
    auto error = classify_io_error(written.error());
    EXPECT_EQ(error.code, "io");
    EXPECT_EQ(error.detail, "Input/output error (os error 5)");
}

TEST(ErrorRecord, OtherFileFailuresAreIo) {
    TempDir dir;
    testing_support::write_file(dir / "plain", "x");
    // A path below a regular file fails for every user, root included.
    auto opened =
        platform::File::open(dir / "plain" / "child", platform::File::Mode::write_truncate);
    ASSERT_FALSE(opened.has_value());
    auto error = classify_io_error(opened.error());
    EXPECT_EQ(error.code, "io");
    EXPECT_EQ(error.detail, "Not a directory (os error 20)");

    // Root ignores directory permission bits, so the denied case runs only for other users.
    if (geteuid() != 0) {
        std::filesystem::create_directory(dir / "locked");
        // With read and execute but no write, the folder can be entered but no file can be created
        // in it.
        std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
        auto denied =
            platform::File::open(dir / "locked" / "f", platform::File::Mode::write_truncate);
        ASSERT_FALSE(denied.has_value());
        auto access = classify_io_error(denied.error());
        EXPECT_EQ(access.code, "io");
        EXPECT_TRUE(access.detail.ends_with("(os error 13)")) << access.detail;
    }
}

TEST(ErrorRecord, ClassificationLooksAtTheSystemCodeOnly) {
    struct Case {
        platform::IoError error;
        std::string_view code;
    };
    // The table holds errors built from a system code and one built from a message only. The code
    // alone picks disk or io, and the detail always equals the error's text.
    const Case cases[] = {
        {platform::os_error(ENOSPC), "disk"},
        {platform::os_error(EDQUOT), "disk"},
        {platform::os_error(EACCES), "io"},
        {platform::os_error(EIO), "io"},
        {platform::io_error_message("short read"), "io"},
    };
    for (const auto &c : cases) {
        auto error = classify_io_error(c.error);
        EXPECT_EQ(error.code, c.code) << c.error.text;
        EXPECT_EQ(error.detail, c.error.text);
    }
}

TEST(ErrorRecord, Constructors) {
    // network_error uses the code "network" with the failure's text, error_from_io takes the given
    // code and the IoError's text, error_with_message keeps both as given, and install_error
    // always uses "install".
    EXPECT_EQ(engine::network_error({engine::HttpFailure::Kind::status, 404, "HTTP status 404"}),
              (engine::InstallError{"network", "HTTP status 404"}));
    EXPECT_EQ(engine::error_from_io("install", platform::os_error(ENOENT)),
              (engine::InstallError{"install", "No such file or directory (os error 2)"}));
    EXPECT_EQ(engine::error_with_message("manifest", "no installer in latest.yml"),
              (engine::InstallError{"manifest", "no installer in latest.yml"}));
    EXPECT_EQ(engine::install_error("7"), (engine::InstallError{"install", "7"}));
}

TEST(ErrorRecord, ExitCodesReadAsSigned32Bit) {
    // Exit codes come in unsigned and print as their signed 32-bit value. Up to 2147483647 they
    // print unchanged; 2147483648 wraps to -2147483648 and 4294967295 to -1.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0, "0"},
        {1, "1"},
        {255, "255"},
        {2147483647u, "2147483647"},
        {2147483648u, "-2147483648"},
        {4294967295u, "-1"},
    };
    for (auto [code, text] : cases)
        EXPECT_EQ(engine::exit_code_text(code), text) << code;
}

} // namespace
