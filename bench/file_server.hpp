// A loopback HTTP server for the benchmarks: it serves the files of one folder
// straight from the disk with sendfile, so that a 1 GiB body costs it no
// memory and little time. GET only, one request per connection,
// "Range: bytes=N-" answered with 206 (416 at or past the end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

class FileServer {
  public:
    explicit FileServer(std::filesystem::path root);
    ~FileServer();
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;

    // False when no socket could be bound; `error()` says why.
    bool running() const { return port_ != 0; }
    const std::string &error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/" followed by `path`.
    std::string url(std::string_view path = "") const;

  private:
    void accept_loop();
    void serve(int client);

    std::filesystem::path root_;
    int listener_ = -1;
    int stop_event_ = -1;
    std::uint16_t port_ = 0;
    std::string error_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::set<int> open_clients_;
    std::vector<std::thread> workers_;
};

} // namespace bench
