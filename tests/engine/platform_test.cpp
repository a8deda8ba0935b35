/*
 * Exercises the platform layer on a POSIX host against real files, processes, threads and
 * environment variables. ScopedEnv sets or unsets a variable for one scope, so each test fixes the
 * environment it reads. TempDir gives tests their own folder. Covered are variable states, folder
 * lookup, file rename, delete and open modes, byte paths, child processes and exit codes, thread
 * stack sizes, the registry view and the architecture name.
 */
#include "platform/platform.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Absent and set-but-empty must be told apart, and valid multibyte text must come back byte for
// byte.
TEST(Environment, TellsAbsentEmptyAndNotUnicode) {
    using State = platform::EnvVar::State;
    {
        ScopedEnv env("TALVORAN_TEST_VAR", std::nullopt);
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").state, State::absent);
    }
    {
        ScopedEnv env("TALVORAN_TEST_VAR", "");
        auto var = platform::read_env("TALVORAN_TEST_VAR");
        EXPECT_EQ(var.state, State::present);
        EXPECT_EQ(var.text, "");
    }
    {
        ScopedEnv env("TALVORAN_TEST_VAR", "caf\xC3\xA9");
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").text, "caf\xC3\xA9");
    }
    // Each of these byte strings must be reported as not_unicode rather than returned as text.
    for (const char *bad : {"\xFF", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
        ScopedEnv env("TALVORAN_TEST_VAR", bad);
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").state, State::not_unicode);
    }
}

TEST(Folders, FollowTheEnvironment) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    ScopedEnv home("HOME", (dir / "home").string());
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(platform::temp_folder(), dir / "tmp");
    EXPECT_EQ(platform::roaming_app_data_folder(), dir / "home" / ".config");
    EXPECT_EQ(platform::desktop_folder(), dir / "home" / "Desktop");

    // Once XDG_CONFIG_HOME is set, the config folder follows it. The desktop is then read from
    // user-dirs.dirs there, skipping the comment line and expanding $HOME.
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
    std::filesystem::create_directories(dir / "cfg");
    write_file(dir / "cfg" / "user-dirs.dirs",
               "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
    EXPECT_EQ(platform::roaming_app_data_folder(), dir / "cfg");
    EXPECT_EQ(platform::desktop_folder(), dir / "home" / "Schreibtisch");
}

TEST(Folders, NothingFoundWithoutHome) {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(platform::roaming_app_data_folder(), std::nullopt);
    EXPECT_EQ(platform::desktop_folder(), std::nullopt);
    // Without HOME no user folder can be found, but the temp folder still falls back to /tmp.
    EXPECT_EQ(platform::temp_folder(), "/tmp");
}

TEST(Files, RenameReplacesAndDeleteIgnoresReadOnly) {
    TempDir dir;
    write_file(dir / "a.tmp", "new");
    write_file(dir / "a", "old");
    ASSERT_TRUE(platform::rename_replace(dir / "a.tmp", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.tmp"));

    // Only owner read permission is left, to show that deletion still succeeds; deleting the
    // now-missing file then yields no value.
    std::filesystem::permissions(dir / "a", std::filesystem::perms::owner_read);
    ASSERT_TRUE(platform::delete_file(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(platform::delete_file(dir / "a").has_value());
}

TEST(Files, AppendKeepsAndTruncateClears) {
    TempDir dir;
    write_file(dir / "f", "abc");
    {
        auto f = platform::File::open(dir / "f", platform::File::Mode::append);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(std::string_view("def")));
        // Append writes after the existing 3 bytes, so the size is 3 + 3 = 6.
        EXPECT_EQ(*f->size(), 6u);
    }
    EXPECT_EQ(read_file(dir / "f"), "abcdef");
    {
        auto f = platform::File::open(dir / "f", platform::File::Mode::write_truncate);
        ASSERT_TRUE(f);
    }
    EXPECT_EQ(platform::file_size(dir / "f"), 0u);
    // Append mode does not create a missing file; the open fails with ENOENT, and file_size gives
    // nullopt for both a missing file and a directory.
    auto missing = platform::File::open(dir / "new", platform::File::Mode::append);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ENOENT);
    EXPECT_EQ(platform::file_size(dir / "missing"), std::nullopt);
    EXPECT_EQ(platform::file_size(dir.path()), std::nullopt);
}

TEST(Paths, Utf8TextIsTheNameItself) {
    TempDir dir;
    // Names here are bytes: UTF-8 or not, they pass both ways unchanged.
    for (const std::string name : {"Talvoran-Установка.exe", "セットアップ📦.zip", "caf\xFF\xFE"}) {
        SCOPED_TRACE(name);
        const auto path = dir.path() / platform::path_from_utf8(name);
        EXPECT_EQ(path.filename().native(), name);
        // Converting back yields the folder's native text, a slash and the same bytes, including
        // the invalid ones.
        EXPECT_EQ(platform::utf8_from_path(path), dir.path().native() + "/" + name);

        auto file = platform::File::open(path, platform::File::Mode::write_truncate);
        ASSERT_TRUE(file) << file.error().text;
        ASSERT_TRUE(file->write_all(std::string_view("MZ")));
        ASSERT_TRUE(file->close());
        struct stat info {};
        // stat on the raw byte path proves the file exists under exactly those bytes and holds the
        // 2 written bytes.
        EXPECT_EQ(::stat((dir.path().native() + "/" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_size, 2);
    }
}

TEST(Processes, ArgumentsArriveWholeAndExitCodesComeBack) {
    TempDir dir;
    auto script = dir / "child.sh";
    // The child writes each argument on its own line to $OUT and exits with $CODE, so the file
    // shows how each argument arrived.
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$OUT\"; done\n"
                       "exit \"$CODE\"\n");
    // No execute bit: the layer adds it for the owner.
    ScopedEnv out("OUT", (dir / "args").string());
    ScopedEnv code("CODE", "7");
    auto result = platform::run_and_wait(script, {"/S", "a b", "q\"uote", "$HOME;ls", "back\\"});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, 7u);
    // Spaces, quotes, $, ; and a trailing backslash each arrive as one unchanged argument.
    EXPECT_EQ(read_file(dir / "args"), "/S\na b\nq\"uote\n$HOME;ls\nback\\\n");

    ScopedEnv code255("CODE", "255");
    EXPECT_EQ(platform::run_and_wait(script, {}), 255u);

    write_file(dir / "kill.sh", "#!/bin/sh\nkill -9 $$\n");
    // A child killed by signal 9 reports 128 + 9 = 137, the shell convention for death by a
    // signal.
    EXPECT_EQ(platform::run_and_wait(dir / "kill.sh", {}), 128u + 9u);

    auto missing = platform::run_and_wait(dir / "missing", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(Threads, StackSizeIsHonoured) {
    std::size_t seen = 0;
    // The thread reads its own stack size through pthread attributes; it must be at least the 8
    // MiB requested.
    auto ran = platform::run_thread_and_wait(8 * 1024 * 1024, [&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran);
    EXPECT_GE(seen, 8u * 1024 * 1024);

    std::atomic<bool> done = false;
    ASSERT_TRUE(platform::start_detached_thread(2 * 1024 * 1024, [&] { done = true; }));
    // Polls until the detached thread has run, since there is no handle to join.
    while (!done)
        platform::sleep_for(std::chrono::milliseconds(1));
}

// The registry view returns nullptr for a key it does not present. For the one local_machine key
// it does present, it returns a "pv" value of string type with more than 2 bytes of data.
TEST(Registry, PresentsOnlyTheWebViewRuntimeKey) {
    const auto &registry = platform::system_registry();
    EXPECT_EQ(registry.open(platform::RegRoot::current_user,
                            "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
              nullptr);
    auto key = registry.open(
        platform::RegRoot::local_machine,
        "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    ASSERT_NE(key, nullptr);
    auto pv = key->query("pv");
    ASSERT_TRUE(pv);
    EXPECT_EQ(pv->type, platform::kRegSz);
    EXPECT_GT(pv->data.size(), 2u);
}

TEST(Machine, ArchitectureName) {
    auto arch = platform::native_arch();
    EXPECT_TRUE(arch == "x64" || arch == "arm64");
}

} // namespace
