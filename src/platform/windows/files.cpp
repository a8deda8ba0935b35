// Files and folders. Files are opened sharing read, write and delete, so that
// another program holding one (the installed app, a scanner) neither blocks us
// nor is blocked. The File record keeps its HANDLE in its int: the system
// guarantees kernel handles fit in 32 bits, and -1 is INVALID_HANDLE_VALUE.
#include "platform/platform.hpp"

#include <algorithm>
#include <windows.h>

namespace platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FileDispositionInfoEx; the MinGW headers hide it behind a wrong version test.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

HANDLE as_handle(int fd) {
    return LongToHandle(fd);
}

bool is_folder(const std::filesystem::path &path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Marks an open file (never a folder) for deletion with the POSIX semantics
// that also ignore the read-only attribute. Systems without that form get the
// attribute cleared through the same handle and the classic disposition.
bool delete_by_handle(HANDLE file) {
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    FILE_DISPOSITION_INFO_EX ex{};
    ex.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
               FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
    if (SetFileInformationByHandle(file, kFileDispositionInfoEx, &ex, sizeof ex))
        return true;
    FILE_BASIC_INFO writable = basic;
    writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (writable.FileAttributes == 0)
        writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &writable, sizeof writable))
        return false;
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition))
        return true;
    // Not deleted after all: the file keeps its attribute.
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    return false;
}

IoResult<void> create_directory_tree(const std::filesystem::path &path) {
    if (path.empty())
        return {};
    if (CreateDirectoryW(path.c_str(), nullptr))
        return {};
    const DWORD error = GetLastError();
    if (error == ERROR_PATH_NOT_FOUND && path.has_relative_path() && path.parent_path() != path) {
        if (auto parent = create_directory_tree(path.parent_path()); !parent)
            return parent;
        if (CreateDirectoryW(path.c_str(), nullptr))
            return {};
        const DWORD again = GetLastError();
        if (is_folder(path))
            return {};
        return std::unexpected(os_error(static_cast<int>(again)));
    }
    // An existing folder is fine, a drive root included; anything else in the way is not.
    if (is_folder(path))
        return {};
    return std::unexpected(os_error(static_cast<int>(error)));
}

// Normal form without a trailing separator, so that joining adds exactly one.
std::filesystem::path normal_form(const std::filesystem::path &path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

IoResult<void> remove_tree_below(const std::wstring &folder) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return std::unexpected(last_os_error());
    IoResult<void> result;
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..")
            continue;
        const std::wstring child = folder + L"\\" + entry.cFileName;
        const bool folder_entry = entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // A linked folder is removed as a link; what it points to stays.
        const bool link = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if (folder_entry && !link) {
            result = remove_tree_below(child);
            if (result && !RemoveDirectoryW(child.c_str()))
                result = std::unexpected(last_os_error());
        } else if (folder_entry) {
            if (!RemoveDirectoryW(child.c_str()))
                result = std::unexpected(last_os_error());
        } else {
            result = delete_file(child);
        }
    } while (result && FindNextFileW(search, &entry));
    const DWORD error = GetLastError();
    FindClose(search);
    if (result && error != ERROR_NO_MORE_FILES)
        return std::unexpected(os_error(static_cast<int>(error)));
    return result;
}

} // namespace

File::File(File &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        if (fd_ != -1)
            CloseHandle(as_handle(fd_));
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ != -1)
        CloseHandle(as_handle(fd_));
}

IoResult<File> File::open(const std::filesystem::path &path, Mode mode) {
    DWORD access = 0;
    DWORD disposition = 0;
    switch (mode) {
    case Mode::read:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
    case Mode::write_truncate:
        access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
        disposition = CREATE_ALWAYS;
        break;
    case Mode::append:
        // Append-only access: every write lands at the end. The file must exist.
        access = (FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA)) | FILE_READ_ATTRIBUTES;
        disposition = OPEN_EXISTING;
        break;
    }
    HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::unexpected(last_os_error());
    return File(HandleToLong(handle));
}

IoResult<std::size_t> File::read(std::span<char> buffer) {
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    if (!ReadFile(as_handle(fd_), buffer.data(), wanted, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
            return 0;
        return std::unexpected(os_error(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

IoResult<void> File::write_all(std::span<const char> bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
        if (!WriteFile(as_handle(fd_), bytes.data(), chunk, &written, nullptr))
            return std::unexpected(last_os_error());
        if (written == 0)
            return std::unexpected(io_error_message("failed to write whole buffer"));
        bytes = bytes.subspan(written);
    }
    return {};
}

IoResult<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(fd_), &size))
        return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

IoResult<void> File::close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd != -1 && !CloseHandle(as_handle(fd)))
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> create_directories(const std::filesystem::path &path) {
    return create_directory_tree(normal_form(path));
}

IoResult<void> rename_replace(const std::filesystem::path &from, const std::filesystem::path &to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> delete_file(const std::filesystem::path &path) {
    if (DeleteFileW(path.c_str()))
        return {};
    const DWORD error = GetLastError();
    if (error != ERROR_ACCESS_DENIED)
        return std::unexpected(os_error(static_cast<int>(error)));
    // Refused: most often the read-only attribute. Open the file itself (not what
    // a link points to) for deletion and set a disposition that ignores it.
    HANDLE file = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::unexpected(os_error(static_cast<int>(error)));
    const bool deleted = delete_by_handle(file);
    CloseHandle(file);
    if (!deleted)
        return std::unexpected(os_error(static_cast<int>(error)));
    return {};
}

IoResult<void> remove_tree(const std::filesystem::path &path) {
    const std::wstring folder = normal_form(path).wstring();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return {};
        return std::unexpected(os_error(static_cast<int>(error)));
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return delete_file(path);
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        if (auto below = remove_tree_below(folder); !below)
            return below;
    if (!RemoveDirectoryW(folder.c_str()))
        return std::unexpected(last_os_error());
    return {};
}

std::optional<std::uint64_t> file_size(const std::filesystem::path &path) {
    // Opened without access rights, links followed: the size of what the path names.
    HANDLE file = CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

} // namespace platform
