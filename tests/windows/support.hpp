// Helpers of the Windows tests: a fresh folder per test, files, environment
// variables and registry keys that put everything back when they go away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

namespace windows_test {

// Compiled in from the source tree (embed.cmake).
std::span<const std::uint8_t> icon_file();
std::span<const std::uint8_t> manifest_file();

// The folder of the test program, where its child and fixtures lie.
std::filesystem::path program_folder();

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, std::string_view content);

// A new folder in the temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const;

  private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) a variable of this process for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const wchar_t *name, std::optional<std::wstring> value);
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    ~ScopedEnv();

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// A registry key made for one scope; it and everything below it is deleted
// afterwards, unless it existed before, in which case the values it wrote are
// put back as they were.
class ScopedKey {
  public:
    ScopedKey(HKEY root, std::wstring path);
    ScopedKey(const ScopedKey &) = delete;
    ScopedKey &operator=(const ScopedKey &) = delete;
    ~ScopedKey();

    void set(const std::wstring &name, DWORD type, std::span<const std::uint8_t> data);
    void set_text(const std::wstring &name, DWORD type, std::wstring_view text_with_nuls);
    void remove(const std::wstring &name);

  private:
    struct Saved {
        std::wstring name;
        std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> value;
    };
    void save(const std::wstring &name);

    HKEY root_;
    std::wstring path_;
    HKEY key_ = nullptr;
    bool created_ = false;
    std::vector<Saved> saved_;
};

std::vector<std::uint8_t> utf16_bytes(std::wstring_view text);

} // namespace windows_test
