// The one interface between the engine and the operating system. Every backend
// (linux/ here) implements exactly these declarations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A failed OS call. `os_code` is the system's error number when the failure has
// one; `text` is "<system message> (os error N)" then, or a message of our own.
struct IoError {
    std::optional<int> os_code;
    std::string text;
};

template <class T> using IoResult = std::expected<T, IoError>;

// The error of the last failed call (errno here), in the form above.
IoError last_os_error();
IoError os_error(int code);
IoError io_error_message(std::string text);

// True for the system's disk-full codes.
bool is_disk_full_code(int code);

// ---- environment -------------------------------------------------------------

struct EnvVar {
    enum class State { absent, not_unicode, present };
    State state = State::absent;
    std::string text; // only when present (may be empty)
};

EnvVar read_env(const char *name);

// ---- registry ----------------------------------------------------------------

enum class RegRoot { local_machine, current_user };

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// A value as the registry stores it: its type number and its raw bytes
// (UTF-16LE for texts). Decoding is the engine's job.
struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

class RegistryKey {
  public:
    virtual ~RegistryKey() = default;
    virtual IoResult<RegValue> query(std::string_view value_name) const = 0;
};

class Registry {
  public:
    virtual ~Registry() = default;
    // Opens a key for reading; nullptr when it cannot be opened.
    virtual std::unique_ptr<RegistryKey> open(RegRoot root, std::string_view path) const = 0;
};

// The registry of this machine.
const Registry &system_registry();

// ---- paths -------------------------------------------------------------------

// The engine's text is UTF-8; a path holds the system's own form of a name:
// bytes here, UTF-16 on Windows, where path(std::string) does not read UTF-8.
// Every path made from outside text (a feed's names) and every text made from a
// path goes through these; the program's own ASCII names join as they stand.
// On Windows, text that is not UTF-8 and a name with an unpaired surrogate
// convert with U+FFFD in place of the bad part; here bytes pass unchanged.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path &path);

// ---- folders -----------------------------------------------------------------

std::filesystem::path temp_folder();
std::optional<std::filesystem::path> roaming_app_data_folder();
std::optional<std::filesystem::path> desktop_folder();

// ---- files -------------------------------------------------------------------

// An open file, closed when the value goes away.
class File {
  public:
    // append opens an existing file only; write_truncate creates one when needed.
    enum class Mode { read, write_truncate, append };

    File() = default;
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File();

    static IoResult<File> open(const std::filesystem::path &path, Mode mode);

    // Reads up to buffer.size() bytes; 0 at the end of the file.
    IoResult<std::size_t> read(std::span<char> buffer);
    // Writes every byte or fails.
    IoResult<void> write_all(std::span<const char> bytes);
    IoResult<std::uint64_t> size() const;
    IoResult<void> close();

  private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

IoResult<void> create_directories(const std::filesystem::path &path);
// Replaces `to` in one step when it exists.
IoResult<void> rename_replace(const std::filesystem::path &from, const std::filesystem::path &to);
// Deletes a file, read-only or not.
IoResult<void> delete_file(const std::filesystem::path &path);
IoResult<void> remove_tree(const std::filesystem::path &path);
// Size of a regular file; nullopt when there is none.
std::optional<std::uint64_t> file_size(const std::filesystem::path &path);
IoResult<std::string> read_whole_file(const std::filesystem::path &path);

// ---- processes ---------------------------------------------------------------

// Starts `program` with `args` (an argument vector; no shell), inheriting the
// environment, current folder and standard handles, and waits for it. The
// result is its 32-bit exit code.
IoResult<std::uint32_t> run_and_wait(const std::filesystem::path &program,
                                     const std::vector<std::string> &args);

// ---- threads -----------------------------------------------------------------

// Starts a detached thread with the given stack size.
IoResult<void> start_detached_thread(std::size_t stack_size, std::function<void()> body);
// Runs body on a new thread with the given stack size and waits for its end.
IoResult<void> run_thread_and_wait(std::size_t stack_size, std::function<void()> body);

// ---- time ----------------------------------------------------------------------

using MonotonicTime = std::chrono::steady_clock::time_point;
MonotonicTime monotonic_now();
void sleep_for(std::chrono::milliseconds duration);

// ---- machine -------------------------------------------------------------------

// "arm64" on an ARM64 machine, else "x64".
std::string_view native_arch();

// ---- message box -----------------------------------------------------------------

// An error message with one OK button; returns when the user has dismissed it.
void show_error_message(std::string_view caption, std::string_view text);

} // namespace platform
