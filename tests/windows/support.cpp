/*
 * Helpers shared by the Windows tests find the test program's folder, read and write files as raw
 * bytes, and give each test a fresh temporary folder. They also change environment variables and
 * registry values for a test and put back what was there before. ScopedEnv and ScopedKey record
 * the earlier state before each change, so their destructors can restore it when they leave scope.
 * ScopedKey deletes the whole key only when it created that key itself. utf16_bytes gives the
 * little-endian byte form in which the registry stores text.
 */
#include "support.hpp"

#include "platform/platform.hpp"

#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

namespace windows_test {

std::filesystem::path program_folder() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::filesystem::path(std::wstring(buffer, length)).parent_path();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path &path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The process ID and a process-wide counter make each folder name unique. Removing first clears
// anything left by an earlier run that had the same ID.
TempDir::TempDir() {
    static std::atomic<int> counter{0};
    path_ = platform::temp_folder() / ("talvoran-test-" + std::to_string(GetCurrentProcessId()) +
                                       "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Read-only files would stop remove_all; the layer's own removal copes.
    if (!platform::remove_tree(path_))
        std::filesystem::remove_all(path_, ignored);
}

// Names are taken as UTF-8 and converted, so non-ASCII names reach the file system intact.
std::filesystem::path TempDir::operator/(std::string_view name) const {
    return path_ / platform::path_from_utf8(name);
}

// GetEnvironmentVariableW returns 0 both for an unset variable and for an empty one. Clearing the
// last error first lets ERROR_ENVVAR_NOT_FOUND alone mark the unset case, so an empty value is
// restored as empty rather than removed.
ScopedEnv::ScopedEnv(const wchar_t *name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buffer[32768];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        old_ = std::wstring(buffer, length);
    // A nullopt value removes the variable for the object's lifetime.
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr);
}

ScopedKey::ScopedKey(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
    DWORD disposition = 0;
    const LSTATUS status = RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key_, &disposition);
    EXPECT_EQ(status, ERROR_SUCCESS) << "cannot create the test key";
    // created_ is true only when this call made the key; a key that already existed is kept and
    // only its values are restored.
    created_ = disposition == REG_CREATED_NEW_KEY;
}

ScopedKey::~ScopedKey() {
    if (!key_)
        return;
    if (!created_) {
        // Undoing the changes newest first returns a value changed twice to its state before the
        // first change; a value that was absent before is deleted.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->value)
                RegSetValueExW(key_, it->name.c_str(), 0, it->value->first,
                               it->value->second.data(),
                               static_cast<DWORD>(it->value->second.size()));
            else
                RegDeleteValueW(key_, it->name.c_str());
        }
    }
    RegCloseKey(key_);
    // A key this object created is closed first and then deleted with all its contents.
    if (created_)
        RegDeleteTreeW(root_, path_.c_str());
}

void ScopedKey::save(const std::wstring &name) {
    Saved saved{name, std::nullopt};
    DWORD type = 0;
    DWORD size = 0;
    // The first call only learns the size; the second reads the data, and the buffer is cut to the
    // size it reports. An absent value stays nullopt, which tells the destructor to delete it.
    if (RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        std::vector<std::uint8_t> data(size);
        RegQueryValueExW(key_, name.c_str(), nullptr, &type, data.data(), &size);
        data.resize(size);
        saved.value.emplace(type, std::move(data));
    }
    saved_.push_back(std::move(saved));
}

void ScopedKey::set(const std::wstring &name, DWORD type, std::span<const std::uint8_t> data) {
    save(name);
    // The system counts a text's terminator the caller "forgot" when one
    // follows the data; a guard after it keeps the value exactly as given.
    std::vector<std::uint8_t> guarded(data.begin(), data.end());
    // The guard bytes follow the data, but the size passed leaves them out. A value written
    // without a terminator therefore keeps exactly the given length, and the tests can check exact
    // bytes.
    guarded.insert(guarded.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    const LSTATUS status = RegSetValueExW(key_, name.c_str(), 0, type, guarded.data(),
                                          static_cast<DWORD>(data.size()));
    ASSERT_EQ(status, ERROR_SUCCESS);
}

void ScopedKey::set_text(const std::wstring &name, DWORD type, std::wstring_view text_with_nuls) {
    set(name, type, utf16_bytes(text_with_nuls));
}

void ScopedKey::remove(const std::wstring &name) {
    // The earlier value is saved first, so the destructor can put back a value the test removed.
    save(name);
    RegDeleteValueW(key_, name.c_str());
}

// Low byte first for each 16-bit unit: L"A" gives 0x41, 0x00.
std::vector<std::uint8_t> utf16_bytes(std::wstring_view text) {
    std::vector<std::uint8_t> bytes;
    for (const wchar_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

} // namespace windows_test
