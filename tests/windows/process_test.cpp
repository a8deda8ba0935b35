// Real child processes: the arguments arrive whole whatever they hold, the
// child inherits environment and current folder, and the 32-bit exit code
// comes back as it is.
#include "engine/error.hpp"
#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using windows_test::read_file;
using windows_test::ScopedEnv;
using windows_test::TempDir;

// The child's record: its current folder, then its arguments.
std::vector<std::string> split_record(const std::string &record) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Each piece must end in a NUL: "a\0b\0" gives {"a", "b"}, and any text after the last NUL is
    // dropped, so an empty record gives no parts.
    for (std::size_t end; (end = record.find('\0', start)) != std::string::npos; start = end + 1)
        parts.push_back(record.substr(start, end - start));
    return parts;
}

class Processes : public ::testing::Test {
  protected:
    // Both the folder and the file name contain blanks, and the folder also contains an
    // apostrophe, so the program path itself has to be quoted to start.
    void SetUp() override {
        // A folder with a blank in its name, as a user folder may have.
        child_ = dir_ / "Jane Doe's Temp/echo args.exe";
        std::filesystem::create_directories(child_.parent_path());
        std::filesystem::copy_file(windows_test::program_folder() / "echo_args.exe", child_);
    }

    // Runs the copied child with args and checks that it exits with expected_exit. It returns what
    // the child wrote to its record, without the leading folder entry.
    std::vector<std::string> run(const std::vector<std::string> &args,
                                 std::uint32_t expected_exit = 0) {
        // The variable names the record file; ScopedEnv restores the earlier value when run
        // returns.
        ScopedEnv file(L"TALVORAN_ECHO_FILE", (dir_ / "record").wstring());
        // Removing the record first stops a record from the previous case from passing this one.
        std::filesystem::remove(dir_ / "record");
        auto result = platform::run_and_wait(child_, args);
        EXPECT_TRUE(result) << result.error().text;
        if (result) {
            EXPECT_EQ(*result, expected_exit);
        }
        auto parts = split_record(read_file(dir_ / "record"));
        EXPECT_FALSE(parts.empty());
        if (!parts.empty()) {
            parts.erase(parts.begin());
        }
        return parts;
    }

    TempDir dir_;
    std::filesystem::path child_;
};

TEST_F(Processes, ArgumentsArriveWhole) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"/S", "/currentuser", "--force-run"},
        {"--package-file=C:\\Users\\Jane Doe\\AppData\\Local\\Temp\\TalvoranSetup\\1.2.3\\app.zip"},
        {"with blank", "tab\there", "new\nline"},
        {"quote\"inside", "\"", "\"\"", "ends with quote\""},
        {"trailing\\", "trailing blank\\ ", "blank then backslash \\", "\\\\server\\share\\"},
        {"back\\\"slash quote", "two\\\\\"", "C:\\path with blank\\"},
        {"", "empty before", ""},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "\xE2\x98\x83 snow", "\xF0\x9F\x98\x80"},
        {"$HOME;ls", "%PATH%", "a&b|c>d", "^caret"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run(args), args);
    }
}

// The child's exit code is set through an environment variable. exit_code_text shows it as a
// signed 32-bit number: 0xFFFFFFFF comes out as "-1", and 0x80000000 as "-2147483648".
TEST_F(Processes, ExitCodesComeBackAs32Bits) {
    struct Case {
        const wchar_t *code;
        std::uint32_t exit;
        std::string text;
    };
    for (const Case &c : {Case{L"0", 0, "0"}, Case{L"1", 1, "1"}, Case{L"3010", 3010, "3010"},
                          Case{L"2147483648", 0x80000000u, "-2147483648"},
                          Case{L"4294967295", 0xFFFFFFFFu, "-1"}}) {
        SCOPED_TRACE(c.text);
        ScopedEnv exit(L"TALVORAN_ECHO_EXIT", c.code);
        run({"/S"}, c.exit);
        EXPECT_EQ(engine::exit_code_text(c.exit), c.text);
    }
}

TEST_F(Processes, ChildInheritsTheCurrentFolder) {
    wchar_t before[MAX_PATH + 1];
    GetCurrentDirectoryW(MAX_PATH + 1, before);
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.path().c_str()));
    ScopedEnv file(L"TALVORAN_ECHO_FILE", (dir_ / "record").wstring());
    auto result = platform::run_and_wait(child_, {});
    // The folder is restored before any assertion can end the test, so the process does not stay
    // inside the temporary folder that TempDir later removes.
    SetCurrentDirectoryW(before);
    ASSERT_TRUE(result) << result.error().text;
    const auto parts = split_record(read_file(dir_ / "record"));
    ASSERT_FALSE(parts.empty());
    // The first record part is the child's current folder, compared after conversion from UTF-8.
    EXPECT_EQ(platform::path_from_utf8(parts[0]), dir_.path());
}

TEST_F(Processes, AMissingProgramIsAnErrorWithItsCode) {
    auto result = platform::run_and_wait(dir_ / "missing.exe", {"/S"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().os_code, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(result.error().text.ends_with(" (os error 2)")) << result.error().text;

    // A file that is no program does not start either.
    windows_test::write_file(dir_ / "not-a-program.exe", "plain text");
    auto bad = platform::run_and_wait(dir_ / "not-a-program.exe", {});
    ASSERT_FALSE(bad);
    // Only a nonzero code is required here, not any particular one.
    EXPECT_TRUE(bad.error().os_code);
}

// The quoting rule itself, where the line it makes is worth seeing.
TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    using platform::windows::quote_argument;
    // Quoting follows the usual rule. An argument is quoted only when it is empty or holds a blank
    // or quote. Backslashes are doubled only where they come before a quote. In `a b\` the last
    // backslash is followed by the closing quote, so it doubles. In `a\\"b` two backslashes before
    // a quote become five.
    EXPECT_EQ(quote_argument(L"/S"), L"/S");
    EXPECT_EQ(quote_argument(L"C:\\no\\blank\\"), L"C:\\no\\blank\\");
    EXPECT_EQ(quote_argument(L""), L"\"\"");
    EXPECT_EQ(quote_argument(L"a b"), L"\"a b\"");
    EXPECT_EQ(quote_argument(L"a b\\"), L"\"a b\\\\\"");
    EXPECT_EQ(quote_argument(L"q\"x"), L"\"q\\\"x\"");
    EXPECT_EQ(quote_argument(L"a\\\\\"b"), L"\"a\\\\\\\\\\\"b\"");
    // This backslash is not followed by a quote, so it stays single even inside quotes.
    EXPECT_EQ(quote_argument(L"a\\b c"), L"\"a\\b c\"");
}

} // namespace
