// What the tests see of the program's window on their X server: the window's
// life (created, mapped, first painted frame, unmapped) recorded as it happens
// by a watcher thread, and a client that reads the window's geometry and
// properties, takes screenshots and clicks into it like a user.
#pragma once

#include "e2e/process.hpp"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using WindowId = unsigned long;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // three bytes per pixel, rows top to bottom

    std::array<std::uint8_t, 3> at(int x, int y) const;
};

// Writes a PNG; throws when it cannot.
void save_png(const Image &image, const std::filesystem::path &path);

// Watches the top-level windows of one X server from its own connection and
// thread, so that every event is timed when it happens, whatever the test does.
class WindowWatcher {
  public:
    static constexpr std::size_t kFramesKept = 3;

    struct Life {
        pid_t pid = 0; // _NET_WM_PID, read when the window maps
        std::string title;
        bool override_redirect = false; // a menu or tooltip, not a window of its own
        std::optional<Clock::time_point> mapped;
        std::optional<std::chrono::system_clock::time_point>
            mapped_wall; // the same, by the wall clock
        std::optional<Clock::time_point> unmapped;
        std::optional<std::chrono::system_clock::time_point> unmapped_wall;
        // The window after each of the first frames its program completed
        // once it mapped (kFramesKept of them).
        std::vector<Image> first_frames;
    };

    explicit WindowWatcher(const std::string &display);
    ~WindowWatcher();
    WindowWatcher(const WindowWatcher &) = delete;
    WindowWatcher &operator=(const WindowWatcher &) = delete;

    // The first window of `pid` that maps (menus and tooltips aside), or
    // nullopt at the deadline.
    std::optional<WindowId> wait_mapped(pid_t pid, Clock::time_point deadline);
    // Its first frames after the map; fewer when the deadline comes first.
    std::vector<Image> wait_first_frames(WindowId window, Clock::time_point deadline);
    std::optional<Clock::time_point> wait_unmapped(WindowId window, Clock::time_point deadline);
    Life life(WindowId window);

  private:
    void run();

    struct Connection;
    std::unique_ptr<Connection> x_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<WindowId, Life> windows_;
    bool stopping_ = false;
    std::thread thread_;
};

struct Geometry {
    int x = 0; // of the window's inside, on the screen
    int y = 0;
    int width = 0;
    int height = 0;
    int border = 0;
    bool viewable = false;
    bool override_redirect = false;
};

class Screen {
  public:
    explicit Screen(const std::string &display);
    ~Screen();
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    Geometry geometry(WindowId window);
    // A property of 32-bit items (CARDINAL, ATOM, WM_SIZE_HINTS, ...); nullopt
    // when the window has none of that name.
    std::optional<std::vector<long>> property(WindowId window, const std::string &name);
    // The window's _NET_WM_NAME, else its WM_NAME.
    std::string title(WindowId window);
    Image capture(WindowId window);
    // A left click at a point of the window's inside (window coordinates),
    // through the XTEST extension: pointer there, press, release.
    void click(WindowId window, int x, int y);

  private:
    struct Connection;
    std::unique_ptr<Connection> x_;
};

} // namespace e2e
