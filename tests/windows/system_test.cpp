// The environment, the folders the system names, the machine, the clock and threads.
#include "platform/platform.hpp"
#include "support.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace {

using windows_test::ScopedEnv;
using windows_test::TempDir;

// Each block sets TALVORAN_TEST_VAR through ScopedEnv, which puts the old value back when the
// block closes, so no case sees the one before it. read_env is expected to tell absent, present
// (even when empty) and not_unicode apart.
TEST(Environment, TellsAbsentEmptyTextAndNotUnicode) {
    using State = platform::EnvVar::State;
    {
        ScopedEnv env(L"TALVORAN_TEST_VAR", std::nullopt);
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").state, State::absent);
    }
    {
        ScopedEnv env(L"TALVORAN_TEST_VAR", L"");
        const auto var = platform::read_env("TALVORAN_TEST_VAR");
        EXPECT_EQ(var.state, State::present);
        EXPECT_EQ(var.text, "");
    }
    {
        // The expected text is UTF-8: the accented letter takes two bytes, and the character
        // outside the basic plane takes four, though UTF-16 holds it as a surrogate pair.
        ScopedEnv env(L"TALVORAN_TEST_VAR", L"caf\u00E9 \U0001F600");
        const auto var = platform::read_env("TALVORAN_TEST_VAR");
        EXPECT_EQ(var.state, State::present);
        EXPECT_EQ(var.text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    }
    {
        // Longer than any first guess of a buffer.
        ScopedEnv env(L"TALVORAN_TEST_VAR", std::wstring(20000, L'x'));
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").text, std::string(20000, 'x'));
    }
    // Each string holds a lone surrogate: a high one alone, a low one after 'a', and a high one
    // followed by 'b' instead of a low one. The literal is split in two so that 'b' is not read as
    // part of the hex escape. None of these has a UTF-8 form.
    for (const wchar_t *bad : {L"\xD800", L"a\xDC00",
                               L"\xDBFF"
                               L"b"}) {
        ScopedEnv env(L"TALVORAN_TEST_VAR", bad);
        EXPECT_EQ(platform::read_env("TALVORAN_TEST_VAR").state, State::not_unicode);
    }
}

// Asks the shell directly and gives an empty path on failure. The buffer is freed whether or not
// the call succeeded.
std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
    wchar_t *path = nullptr;
    std::filesystem::path result;
    if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK)
        result = path;
    CoTaskMemFree(path);
    return result;
}

// Each platform folder must be absolute and equal to the shell's own answer. The Desktop and
// Roaming checks keep the two lookups from being swapped.
TEST(Folders, KnownFoldersAreTheUsers) {
    const auto roaming = platform::roaming_app_data_folder();
    ASSERT_TRUE(roaming);
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_EQ(*roaming, known_folder(FOLDERID_RoamingAppData));
    EXPECT_EQ(roaming->filename(), "Roaming");

    const auto desktop = platform::desktop_folder();
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(desktop->is_absolute());
    EXPECT_EQ(*desktop, known_folder(FOLDERID_Desktop));
    EXPECT_NE(*desktop, *roaming);
}

TEST(Folders, TemporaryFolderFollowsTmp) {
    const auto temp = platform::temp_folder();
    EXPECT_TRUE(temp.is_absolute()) << temp.string();
    EXPECT_TRUE(std::filesystem::is_directory(temp));

    TempDir dir;
    const auto mine = dir / "my temp";
    std::filesystem::create_directories(mine);
    // TMP points at a new folder whose name holds a space. temp_folder may return it with a
    // trailing separator, so both sides are normalised with an empty component appended before
    // they are compared.
    ScopedEnv tmp(L"TMP", mine.wstring());
    EXPECT_EQ(std::filesystem::path(platform::temp_folder()).lexically_normal(),
              (mine / "").lexically_normal());
    // Appending a name must give the same path whether or not a trailing separator is present.
    EXPECT_EQ(platform::temp_folder() / "TalvoranSetup", mine / "TalvoranSetup");
}

TEST(Machine, ArchitectureIsTheNativeOne) {
    // Wine runs this 64-bit program natively on an x86-64 machine.
    EXPECT_EQ(platform::native_arch(), "x64");
}

// Sleeping 30 ms must move the clock at least 25 ms, which leaves slack for timer resolution. The
// 10 s ceiling catches a wrong unit. After that, 10000 reads in a row must never go backwards.
TEST(Clock, MonotonicAndInStepWithSleeping) {
    const auto start = platform::monotonic_now();
    platform::sleep_for(std::chrono::milliseconds(30));
    const auto end = platform::monotonic_now();
    EXPECT_GE(end - start, std::chrono::milliseconds(25));
    EXPECT_LT(end - start, std::chrono::seconds(10));
    auto last = platform::monotonic_now();
    for (int i = 0; i < 10000; ++i) {
        const auto now = platform::monotonic_now();
        ASSERT_GE(now, last);
        last = now;
    }
}

// The lambda only fits because of the requested 8 MiB stack. It writes one byte every 4096, so
// every page is touched. big[4096] holds 4096 cast to char, whose low byte is 0, so touched
// becomes 1.
TEST(Threads, RunWithTheirStackSize) {
    // 6 MiB of locals: more than a default 1 MiB stack holds.
    std::atomic<int> touched{0};
    auto ran = platform::run_thread_and_wait(8 * 1024 * 1024, [&] {
        volatile char big[6 * 1024 * 1024];
        for (std::size_t i = 0; i < sizeof big; i += 4096)
            big[i] = static_cast<char>(i);
        touched = big[4096] + 1;
    });
    ASSERT_TRUE(ran) << ran.error().text;
    EXPECT_EQ(touched, 1);

    // The detached thread reports back through a promise. GetCurrentThreadStackLimits gives the
    // reserved range, so high minus low must equal the requested 2 MiB exactly.
    ULONG_PTR low = 0, high = 0;
    std::promise<std::size_t> reserved;
    ASSERT_TRUE(platform::start_detached_thread(2 * 1024 * 1024, [&] {
        GetCurrentThreadStackLimits(&low, &high);
        reserved.set_value(high - low);
    }));
    EXPECT_EQ(reserved.get_future().get(), 2u * 1024 * 1024);
}

} // namespace
