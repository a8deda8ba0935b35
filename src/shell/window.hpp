// One window of the application as the built-in operations see it. Each
// backend (gtk/ here) implements it; every call comes on the UI thread.
#pragma once

#include "shell/context.hpp"

#include <optional>
#include <string>
#include <vector>

namespace shell {

// Physical pixels, as the page's window queries answer them.
struct PhysicalSize {
    int width = 0;
    int height = 0;
};

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct Monitor {
    std::string name; // empty when the system gives none
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalPosition work_position;
    PhysicalSize work_size;
    double scale_factor = 1;
};

class Window {
  public:
    virtual ~Window() = default;

    virtual const WindowSettings &settings() const = 0;

    virtual void show() = 0;
    virtual void close() = 0;
    virtual void minimize() = 0;
    // Moves the window with the pointer while the pressed button stays down.
    virtual void start_dragging() = 0;
    // Maximises or restores; a window that is not maximisable stays as it is.
    virtual void toggle_maximize() = 0;

    virtual PhysicalSize inner_size() const = 0;
    virtual PhysicalSize outer_size() const = 0;
    virtual PhysicalPosition inner_position() const = 0;
    virtual PhysicalPosition outer_position() const = 0;
    virtual double scale_factor() const = 0;
    virtual std::optional<Monitor> current_monitor() const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::vector<Monitor> available_monitors() const = 0;
    virtual std::optional<Monitor> monitor_from_point(double x, double y) const = 0;
    virtual PhysicalPosition cursor_position() const = 0;

    virtual bool is_visible() const = 0;
    virtual bool is_focused() const = 0;
    virtual bool is_enabled() const = 0;
    virtual bool is_minimized() const = 0;
    virtual bool is_maximized() const = 0;
    virtual bool is_fullscreen() const = 0;
    virtual bool is_decorated() const = 0;
    virtual bool is_resizable() const = 0;
    virtual bool is_always_on_top() const = 0;
    virtual Theme theme() const = 0;
    virtual std::string title() const = 0;
};

} // namespace shell
