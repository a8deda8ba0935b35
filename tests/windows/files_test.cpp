// Files and folders on the real file system, and the error texts and codes
// that their failures carry into the disk/io rule.
#include "engine/error.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

namespace {

using windows_test::read_file;
using windows_test::TempDir;
using windows_test::write_file;

// Sets the read-only attribute alone, replacing any others. An ASSERT failure here returns only
// from this helper, and the calling test carries on.
void make_read_only(const std::filesystem::path &path) {
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
}

TEST(Files, RenameReplacesTheTarget) {
    TempDir dir;
    write_file(dir / "settings.json.tmp", "new");
    // The old content is longer than the new, so a rename that wrote over it in place, leaving old
    // bytes behind, would fail the equality below.
    write_file(dir / "settings.json", "old and longer");
    ASSERT_TRUE(platform::rename_replace(dir / "settings.json.tmp", dir / "settings.json"));
    EXPECT_EQ(read_file(dir / "settings.json"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));

    // Into a missing target, and from a missing source.
    write_file(dir / "a.part", "part");
    ASSERT_TRUE(platform::rename_replace(dir / "a.part", dir / "a"));
    EXPECT_EQ(read_file(dir / "a"), "part");
    // a.part was already moved away, so the failure must carry the system's file-not-found code.
    const auto missing = platform::rename_replace(dir / "a.part", dir / "a");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ERROR_FILE_NOT_FOUND);
}

TEST(Files, DeleteRemovesReadOnlyFiles) {
    TempDir dir;
    write_file(dir / "installer.exe", "MZ");
    // delete_file has to clear or get past the read-only attribute itself.
    make_read_only(dir / "installer.exe");
    ASSERT_TRUE(platform::delete_file(dir / "installer.exe"));
    EXPECT_FALSE(std::filesystem::exists(dir / "installer.exe"));

    write_file(dir / "plain", "x");
    ASSERT_TRUE(platform::delete_file(dir / "plain"));
    EXPECT_FALSE(std::filesystem::exists(dir / "plain"));

    // A second delete of the same name reports file-not-found instead of succeeding.
    const auto missing = platform::delete_file(dir / "plain");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_code, ERROR_FILE_NOT_FOUND);

    // A folder is not a file: it stays.
    std::filesystem::create_directories(dir / "folder");
    EXPECT_FALSE(platform::delete_file(dir / "folder"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
}

TEST(Files, ModesAppendTruncateAndRead) {
    TempDir dir;
    const auto path = dir / "download.part";
    // Append and read both open only an existing file. Neither creates it, so both fail with the
    // not-found code before anything is written.
    EXPECT_EQ(platform::File::open(path, platform::File::Mode::append).error().os_code,
              ERROR_FILE_NOT_FOUND)
        << "appending never creates the file";
    EXPECT_EQ(platform::File::open(path, platform::File::Mode::read).error().os_code,
              ERROR_FILE_NOT_FOUND);
    {
        auto file = platform::File::open(path, platform::File::Mode::write_truncate);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(std::string_view("abc")));
        ASSERT_TRUE(file->close());
    }
    {
        auto file = platform::File::open(path, platform::File::Mode::append);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(std::string_view("def")));
        ASSERT_TRUE(file->write_all(std::string_view("g")));
        // size() counts the whole file: 3 bytes from the first open plus 4 appended gives 7.
        EXPECT_EQ(file->size(), 7u);
    }
    EXPECT_EQ(read_file(path), "abcdefg");
    EXPECT_EQ(platform::read_whole_file(path), "abcdefg");
    EXPECT_EQ(platform::file_size(path), 7u);
    {
        // Opening with write_truncate and closing without writing leaves the file at 0 bytes.
        auto file = platform::File::open(path, platform::File::Mode::write_truncate);
        ASSERT_TRUE(file);
    }
    EXPECT_EQ(platform::file_size(path), 0u);
    // file_size gives nullopt both for a missing path and for a folder.
    EXPECT_EQ(platform::file_size(dir / "missing"), std::nullopt);
    EXPECT_EQ(platform::file_size(dir.path()), std::nullopt);
}

TEST(Files, ReadsAndWritesLargeFilesWhole) {
    TempDir dir;
    // 3 MiB + 17 bytes is larger than the 1 MiB read buffer and not a multiple of it. The read
    // loop below therefore needs at least four reads, ending on a short tail.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    {
        auto file = platform::File::open(dir / "big", platform::File::Mode::write_truncate);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_all(content));
    }
    EXPECT_EQ(platform::read_whole_file(dir / "big"), content);
    auto file = platform::File::open(dir / "big", platform::File::Mode::read);
    ASSERT_TRUE(file);
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    // A read returning 0 marks the end. The summed counts must equal the written length.
    for (;;) {
        auto n = file->read(buffer);
        ASSERT_TRUE(n);
        if (*n == 0)
            break;
        total += *n;
    }
    EXPECT_EQ(total, content.size());
}

TEST(Files, OpenFilesLetOthersReadWriteAndDelete) {
    TempDir dir;
    write_file(dir / "hash-me", "data");
    auto ours = platform::File::open(dir / "hash-me", platform::File::Mode::read);
    ASSERT_TRUE(ours);
    // While our read handle is open, a second handle asking for read, write and delete access must
    // open. That holds only if File::open shares all three.
    HANDLE other = CreateFileW((dir / "hash-me").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(other);
    // The delete happens with our handle still open, which again needs delete sharing.
    EXPECT_TRUE(platform::delete_file(dir / "hash-me"));
}

// Names that are not ASCII, as the engine joins them from the feed: the file
// lies under the name's UTF-16 form, and what the system lists reads back as
// the same UTF-8 text.
TEST(Paths, NamesThatAreNotAsciiKeepTheirText) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    const Case cases[] = {
        {"Talvoran-Установка.exe", L"Talvoran-Установка.exe"},
        {"セットアップ📦.zip", L"セットアップ📦.zip"}, // a pair of surrogates in UTF-16
        {"café", L"caf\u00E9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        TempDir dir;
        // path_from_utf8 must produce exactly the UTF-16 literal as the file name, including the
        // surrogate pair.
        const auto path = dir.path() / platform::path_from_utf8(c.utf8);
        EXPECT_EQ(path.filename().native(), c.utf16);
        {
            auto file = platform::File::open(path, platform::File::Mode::write_truncate);
            ASSERT_TRUE(file) << file.error().text;
            ASSERT_TRUE(file->write_all(std::string_view("MZ")));
        }
        // The file is read back through the wide literal with plain system calls, not through the
        // platform layer, so this proves the bytes sit under that exact name.
        const std::wstring wide = dir.path().native() + L"\\" + c.utf16;
        EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES) << GetLastError();
        FILE *opened = _wfopen(wide.c_str(), L"rb");
        ASSERT_NE(opened, nullptr);
        char bytes[4] = {};
        EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, opened), 2u);
        std::fclose(opened);
        EXPECT_EQ(std::string_view(bytes, 2), "MZ");

        std::vector<std::string> listed;
        // Listing the folder and converting back must give exactly one name, equal to the original
        // UTF-8.
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            listed.push_back(platform::utf8_from_path(entry.path().filename()));
        EXPECT_EQ(listed, std::vector<std::string>{c.utf8});
        // For a whole path, utf8_from_path joins the parts with a backslash.
        EXPECT_EQ(platform::utf8_from_path(path),
                  platform::utf8_from_path(dir.path()) + "\\" + c.utf8);
        EXPECT_TRUE(platform::delete_file(path));
    }

    // Neither direction throws on what UTF-8 or UTF-16 cannot hold.
    EXPECT_EQ(platform::path_from_utf8("a\xFF").native(), L"a\uFFFD");
    EXPECT_EQ(platform::utf8_from_path(std::filesystem::path(std::wstring(L"a\xD800"))),
              "a\xEF\xBF\xBD");
}

TEST(Folders, CreatedWithMissingParents) {
    TempDir dir;
    const auto deep = dir / "TalvoranSetup/1.2.3/a b/c";
    // All missing levels are made, spaces included.
    ASSERT_TRUE(platform::create_directories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(platform::create_directories(deep)) << "an existing folder is fine";
    EXPECT_TRUE(platform::create_directories(deep.root_path())) << "so is a drive root";
    // A trailing separator is accepted, and the folder is still made.
    ASSERT_TRUE(platform::create_directories(dir / "trailing/separator/"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "trailing/separator"));

    write_file(dir / "file", "x");
    // A plain file in the path blocks creation below it. A path that names a file is itself a
    // failure, and the error must carry a non-zero os_code.
    const auto blocked = platform::create_directories(dir / "file" / "below");
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().os_code) << blocked.error().text;
    EXPECT_FALSE(platform::create_directories(dir / "file"));
}

TEST(Folders, TreeRemovalTakesReadOnlyFilesAndLeavesNothing) {
    TempDir dir;
    const auto work = dir / "TalvoranSetup/1.2.3";
    std::filesystem::create_directories(work / "nested/deeper");
    write_file(work / "Talvoran-Web-Setup.exe", "MZ");
    write_file(work / "nested/deeper/app.zip", "PK");
    make_read_only(work / "nested/deeper/app.zip");
    // work / "" ends in a separator. The tree, including a read-only file two levels down, must
    // still go while its parent stays.
    ASSERT_TRUE(platform::remove_tree(work / ""));
    EXPECT_FALSE(std::filesystem::exists(work));
    EXPECT_TRUE(std::filesystem::exists(dir / "TalvoranSetup"));
    // Removing the now-missing tree again still reports success.
    EXPECT_TRUE(platform::remove_tree(work)) << "nothing to remove is no failure";
}

TEST(Errors, TextsAreTheSystemMessageThenTheCode) {
    struct Case {
        int code;
        std::string_view rule; // the disk/io rule's code word
    };
    // Each system code is paired with the rule word that classify_io_error must give it, either io
    // or disk.
    for (const Case c :
         {Case{5, "io"}, Case{112, "disk"}, Case{39, "disk"}, Case{2, "io"}, Case{32, "io"}}) {
        SCOPED_TRACE(c.code);
        const auto error = platform::os_error(c.code);
        EXPECT_EQ(error.os_code, c.code);
        const std::string suffix = " (os error " + std::to_string(c.code) + ")";
        // Every text ends in " (os error N)" with N in decimal.
        ASSERT_TRUE(error.text.ends_with(suffix)) << error.text;

        // The message is the system table's (language 0) without its trailing white space.
        wchar_t buffer[1024];
        // Rebuilds the expected text independently. Language 0 lets the system choose the message
        // language, and the loop trims trailing spaces, tabs and line breaks.
        DWORD length =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(c.code), 0, buffer, 1024, nullptr);
        while (length > 0 &&
               std::wstring_view(L" \t\r\n").find(buffer[length - 1]) != std::wstring_view::npos)
            --length;
        ASSERT_GT(length, 0u);
        // 4096 bytes holds the UTF-8 form of the at most 1024 UTF-16 units, at no more than 3
        // bytes each.
        char utf8[4096];
        const int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), utf8,
                                             sizeof utf8, nullptr, nullptr);
        EXPECT_EQ(error.text, std::string(utf8, static_cast<std::size_t>(size)) + suffix);

        // Classification only chooses the rule word and keeps the full text as detail.
        const auto classified = engine::classify_io_error(error);
        EXPECT_EQ(classified.code, c.rule);
        EXPECT_EQ(classified.detail, error.text);
    }
    // A code far above the listed ones still gets its decimal suffix: 0x3FFFFFF0 is 1073741808.
    EXPECT_TRUE(platform::os_error(0x3FFF'FFF0).text.ends_with(" (os error 1073741808)"));
}

TEST(Errors, AccessDeniedFromARealCallIsIo) {
    TempDir dir;
    // A folder named settings.json stands where a file is expected. Opening it for writing fails
    // with ERROR_ACCESS_DENIED, code 5, which must classify as io.
    std::filesystem::create_directories(dir / "settings.json");
    // A folder where a file should be: the system refuses access.
    auto file = platform::File::open(dir / "settings.json", platform::File::Mode::write_truncate);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().os_code, ERROR_ACCESS_DENIED);
    const auto error = engine::classify_io_error(file.error());
    EXPECT_EQ(error.code, "io");
    EXPECT_TRUE(error.detail.ends_with(" (os error 5)")) << error.detail;
}

} // namespace
