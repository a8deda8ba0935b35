/*
 * Implements the Linux file layer over POSIX descriptors and std::filesystem. File owns one
 * descriptor, with -1 meaning none. A move hands the descriptor over and leaves the source at -1;
 * the destructor or close gives it back. Each failing errno or std::error_code becomes an IoError,
 * so callers see the system's message together with its code.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

IoError from_error_code(const std::error_code &error) {
    // Errors in the system or generic category carry errno values and keep their code; any other
    // category keeps only its message.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error(error.value());
    return io_error_message(error.message());
}

} // namespace

File::File(File &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

File &File::operator=(File &&other) noexcept {
    // The self-move check stops a File from closing the very descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0)
        ::close(fd_);
}

IoResult<File> File::open(const std::filesystem::path &path, Mode mode) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts, such as
    // those run through posix_spawn.
    int flags = O_CLOEXEC;
    switch (mode) {
    case Mode::read:
        flags |= O_RDONLY;
        break;
    case Mode::write_truncate:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case Mode::append:
        // Appending continues a file; it never makes one.
        flags |= O_WRONLY | O_APPEND;
        break;
    }
    // The mode 0644 applies only when O_CREAT makes a new file, and the process umask still
    // narrows it.
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0)
        return std::unexpected(last_os_error());
    return File(fd);
}

IoResult<std::size_t> File::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        // A read interrupted by a signal (EINTR) is retried; any other failure is returned.
        if (errno != EINTR)
            return std::unexpected(last_os_error());
    }
}

IoResult<void> File::write_all(std::span<const char> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_os_error());
        }
        // A target that accepts nothing would be asked again for ever. Like the
        // Windows backend, fail as an I/O error rather than a full disk.
        if (n == 0)
            return std::unexpected(os_error(EIO));
        // A partial write leaves the rest of the span to send: if 10 bytes are asked for and 4 are
        // written, the loop goes on with the last 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

IoResult<std::uint64_t> File::size() const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(info.st_size);
}

IoResult<void> File::close() {
    int fd = fd_;
    // The descriptor is marked closed before the call, so neither a second close nor the
    // destructor closes it again, even when this close fails; EINTR is taken as success.
    fd_ = -1;
    // A delayed write error (a full disk on some file systems) shows up here.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> create_directories(const std::filesystem::path &path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return std::unexpected(from_error_code(error));
    return {};
}

IoResult<void> rename_replace(const std::filesystem::path &from, const std::filesystem::path &to) {
    // On POSIX, std::rename replaces an existing target in one step.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> delete_file(const std::filesystem::path &path) {
    // Unlinking ignores the file's own permission bits, read-only included.
    if (::unlink(path.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

IoResult<void> remove_tree(const std::filesystem::path &path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        return std::unexpected(from_error_code(error));
    return {};
}

std::optional<std::uint64_t> file_size(const std::filesystem::path &path) {
    struct stat info {};
    // Anything that is not a regular file, a directory included, reports no size.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

} // namespace platform
