/*
 * Talks to an X server through Xlib in two roles. WindowWatcher opens its own connection, takes
 * SubstructureRedirect on the root, and runs a thread that grants map and configure requests,
 * records each top-level window's map and unmap times in windows_, and uses DAMAGE together with
 * the SYNC frame counter to grab the first kFramesKept complete frames after a window maps. The
 * wait_ methods block on changed_ under mutex_ until that thread has recorded what they need.
 * Screen uses a separate connection to read geometry, properties and titles, capture windows and
 * inject clicks through XTEST. Helpers in the anonymous namespace read properties and titles and
 * turn an XImage into packed RGB.
 */
#include "e2e/x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/sync.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>

#include <bit>
#include <stdexcept>

namespace e2e {
namespace {

// Windows come and go under the tests' feet (a request about a window that was
// just destroyed fails); such errors are answers, not faults.
int ignore_errors(Display *, XErrorEvent *) {
    // Returning is enough: Xlib's default handler would end the process on such an error.
    return 0;
}

Display *open_display(const std::string &name) {
    // The handler is process-wide, so both connections share it.
    XSetErrorHandler(ignore_errors);
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        throw std::runtime_error("cannot open display " + name);
    return display;
}

std::optional<std::vector<long>> read_property(Display *display, Window window,
                                               const std::string &name) {
    const Atom atom = XInternAtom(display, name.c_str(), False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    // Reads up to 1024 32-bit units from offset 0; a type of None means the window has no such
    // property.
    if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success ||
        type == None) {
        if (data)
            XFree(data);
        return std::nullopt;
    }
    std::vector<long> items;
    // Formats other than 32 give an empty vector, not nullopt: the property exists but is not read
    // as items.
    if (format == 32) {
        // Xlib hands 32-bit items over as longs.
        const long *values = reinterpret_cast<const long *>(data);
        // count is in items, so a _NET_WM_PID property yields one long.
        items.assign(values, values + count);
    }
    XFree(data);
    return items;
}

std::string read_title(Display *display, Window window) {
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    std::string title;
    // Only a _NET_WM_NAME of type UTF8_STRING is taken; for 8-bit data count is the length in
    // bytes.
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        type == utf8 && data)
        title.assign(reinterpret_cast<char *>(data), count);
    if (data)
        XFree(data);
    // An absent or empty _NET_WM_NAME falls back to WM_NAME through XFetchName.
    if (title.empty()) {
        char *name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    return title;
}

int shift_of(unsigned long mask) {
    // The position of the mask's lowest set bit, e.g. 8 for 0xff00; a zero mask gives 0.
    return mask == 0 ? 0 : std::countr_zero(mask);
}

Image grab(Display *display, Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes))
        return {};
    // The whole window from its own origin; a failed request yields null, answered with an empty
    // image.
    XImage *shot = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                             static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!shot)
        return {};
    Image image;
    image.width = shot->width;
    image.height = shot->height;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    const unsigned long masks[3] = {shot->red_mask, shot->green_mask, shot->blue_mask};
    std::size_t i = 0;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const unsigned long pixel = XGetPixel(shot, x, y);
            for (unsigned long mask : masks) {
                // Each channel is scaled to 0..255: with red mask 0xf800, pixel 0x8000 gives value
                // 16 and top 31, so 16 * 255 / 31 = 131.
                const unsigned long value = (pixel & mask) >> shift_of(mask);
                const unsigned long top = mask >> shift_of(mask);
                // A channel with a zero mask gives 0 instead of dividing by zero.
                image.rgb[i++] = static_cast<std::uint8_t>(top ? value * 255 / top : 0);
            }
        }
    }
    XDestroyImage(shot);
    return image;
}

} // namespace

std::array<std::uint8_t, 3> Image::at(int x, int y) const {
    // No bounds check: in an image 4 pixels wide, pixel (2, 1) starts at (1 * 4 + 2) * 3 = 18.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void save_png(const Image &image, const std::filesystem::path &path) {
    // The pixbuf borrows the image's bytes (no destroy function), so image must outlive it; the
    // rowstride is width * 3, matching rows without padding.
    GdkPixbuf *pixbuf =
        gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                                 image.height, image.width * 3, nullptr, nullptr);
    GError *error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        // The message is copied before g_clear_error frees the error.
        std::string why = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("cannot write " + path.string() + ": " + why);
    }
}

// The X side of the watcher: its connection, the DAMAGE event base and per-window watch data;
// watched is used only by the watcher thread, without mutex_.
struct WindowWatcher::Connection {
    struct Watched {
        Damage damage = 0;
        // The window's frame counter (the extended _NET_WM_SYNC_REQUEST_COUNTER):
        // odd while the program draws a frame, even once the frame is complete.
        XSyncCounter frames = 0;
        bool watching = false; // mapped, and not all its first frames taken
        bool damaged = false;  // drawn into since the last frame taken
        // The counter value of the last frame taken, so one completed frame is never taken twice.
        std::optional<std::uint32_t> last_frame;
    };

    Display *display = nullptr;
    int damage_event = 0;
    std::map<Window, Watched> watched;

    // A frame taken under a server grab, so that no drawing can come between
    // the look at the counter and the picture: nullopt while the program is in
    // the middle of a frame, or has not finished one since the last taken.
    std::optional<Image> complete_frame(Window window, Watched &w) {
        // The grab holds off every other client's requests until the ungrab, so the counter value
        // and the picture belong together.
        XGrabServer(display);
        std::optional<Image> frame;
        XSyncValue value{};
        // A window without a counter, or whose counter cannot be queried, is grabbed as soon as it
        // has been drawn into.
        if (!w.frames || !XSyncQueryCounter(display, w.frames, &value)) {
            frame = grab(display, window);
        } else if (const std::uint32_t count = XSyncValueLow32(value);
                   count % 2 == 0 && count != w.last_frame) {
            // Taken only when the count is even and new: after last_frame 4, a count of 6 is
            // taken, while 7 (mid-frame) or 4 again is not.
            frame = grab(display, window);
            w.last_frame = count;
        }
        XUngrabServer(display);
        // The flush sends the ungrab now rather than with the next request.
        XFlush(display);
        return frame;
    }
};

WindowWatcher::WindowWatcher(const std::string &display) : x_(std::make_unique<Connection>()) {
    x_->display = open_display(display);
    int damage_error = 0;
    // damage_event is the extension's event base; run matches damage_event + XDamageNotify.
    if (!XDamageQueryExtension(x_->display, &x_->damage_event, &damage_error))
        throw std::runtime_error("the X server has no DAMAGE extension");
    int sync_event = 0;
    int sync_error = 0;
    // XSyncInitialize is needed before the counter queries made from the watcher thread.
    if (!XSyncQueryExtension(x_->display, &sync_event, &sync_error) ||
        !XSyncInitialize(x_->display, &sync_event, &sync_error))
        throw std::runtime_error("the X server has no SYNC extension");
    // Top-level windows are the root's children: their creation, mapping and
    // end all reach the root's substructure. Their maps and moves come here
    // to be made, as they would to a window manager (one that adds nothing).
    XSelectInput(x_->display, DefaultRootWindow(x_->display),
                 SubstructureNotifyMask | SubstructureRedirectMask);
    // The round trip puts the root selection in force before the thread starts.
    XSync(x_->display, False);
    // Started last, as run reads x_ and windows_, which are set up by this point.
    thread_ = std::thread([this] { run(); });
}

WindowWatcher::~WindowWatcher() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_; run sees it at its next pass, within about one poll timeout.
        stopping_ = true;
    }
    thread_.join();
    // Closed only after the join, since the thread uses this connection without a lock.
    XCloseDisplay(x_->display);
}

void WindowWatcher::run() {
    Display *display = x_->display;
    const Window root = DefaultRootWindow(display);
    // Polling the connection's descriptor wakes the loop when the server sends anything.
    pollfd readable{ConnectionNumber(display), POLLIN, 0};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        // XPending flushes and counts queued events; each event is handled under mutex_, and
        // waiters are woken after each.
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            const auto now = Clock::now();
            std::lock_guard lock(mutex_);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // Watched from before it can map, so that its first paint is
                // seen. A new window may reuse the number of one that has gone.
                const Window window = event.xcreatewindow.window;
                // Both maps are reset, so a reused window number starts with a fresh damage object
                // and Life.
                x_->watched[window] = {};
                x_->watched[window].damage = XDamageCreate(display, window, XDamageReportNonEmpty);
                windows_[window] = Life{};
                windows_[window].override_redirect = event.xcreatewindow.override_redirect;
            } else if (event.type == MapRequest) {
                // Without a compositor the X server fills a window with its
                // background colour the moment it maps, before its program
                // has drawn anything (a compositing desktop never shows that
                // fill). Mapped without a background, the window's first
                // paint is its program's own.
                XSetWindowBackgroundPixmap(display, event.xmaprequest.window, None);
                // The window is mapped only after its background is cleared, so no server fill
                // comes first.
                XMapWindow(display, event.xmaprequest.window);
                XFlush(display);
            } else if (event.type == ConfigureRequest) {
                // Moves and resizes as asked: the program decides its geometry.
                const XConfigureRequestEvent &request = event.xconfigurerequest;
                XWindowChanges changes{};
                changes.x = request.x;
                changes.y = request.y;
                changes.width = request.width;
                changes.height = request.height;
                changes.border_width = request.border_width;
                changes.sibling = request.above;
                // All fields are copied; value_mask tells XConfigureWindow which of them to apply.
                changes.stack_mode = request.detail;
                XConfigureWindow(display, request.window, static_cast<unsigned>(request.value_mask),
                                 &changes);
                XFlush(display);
            } else if (event.type == MapNotify && event.xmap.event == root) {
                const Window window = event.xmap.window;
                Life &life = windows_[window];
                // Only the first map is recorded; a window mapped again keeps its first times and
                // properties.
                if (!life.mapped) {
                    life.mapped = now;
                    life.mapped_wall = std::chrono::system_clock::now();
                    const auto pid = read_property(display, window, "_NET_WM_PID");
                    // 0 when the property is missing or empty.
                    life.pid = pid && !pid->empty() ? static_cast<pid_t>((*pid)[0]) : 0;
                    life.title = read_title(display, window);
                    if (auto it = x_->watched.find(window); it != x_->watched.end()) {
                        // Damage from before the map is discarded, so only drawing after the map
                        // counts toward first frames.
                        XDamageSubtract(display, it->second.damage, None, None);
                        const auto counters =
                            read_property(display, window, "_NET_WM_SYNC_REQUEST_COUNTER");
                        // The extended form lists two counters; the second is the frame counter,
                        // and with one counter frames stays 0.
                        if (counters && counters->size() == 2)
                            it->second.frames = static_cast<XSyncCounter>((*counters)[1]);
                        it->second.watching = true;
                    }
                }
            } else if (event.type == x_->damage_event + XDamageNotify) {
                const auto &damage = reinterpret_cast<const XDamageNotifyEvent &>(event);
                const Window window = damage.drawable;
                // Subtracting empties the damage region, so the next drawing raises a new event.
                XDamageSubtract(display, damage.damage, None, None);
                if (auto it = x_->watched.find(window); it != x_->watched.end())
                    it->second.damaged = true;
            } else if ((event.type == UnmapNotify && event.xunmap.event == root) ||
                       (event.type == DestroyNotify && event.xdestroywindow.event == root)) {
                const Window window =
                    event.type == UnmapNotify ? event.xunmap.window : event.xdestroywindow.window;
                Life &life = windows_[window];
                // Only the first unmap after a map is kept: an unmap followed by a destroy records
                // once, and a window never mapped records nothing.
                if (life.mapped && !life.unmapped) {
                    life.unmapped = now;
                    life.unmapped_wall = std::chrono::system_clock::now();
                }
                // A destroyed window is no longer watched, while its Life stays in windows_.
                if (event.type == DestroyNotify)
                    x_->watched.erase(window);
            }
            changed_.notify_all();
        }
        // A frame under way is looked at again very soon.
        bool drawing = false;
        // Frames are taken without mutex_, since the server grab can take a while; the lock is
        // held only to store a frame.
        for (auto &[window, w] : x_->watched) {
            if (!w.watching || !w.damaged)
                continue;
            if (auto frame = x_->complete_frame(window, w)) {
                w.damaged = false;
                std::lock_guard lock(mutex_);
                auto &frames = windows_[window].first_frames;
                frames.push_back(std::move(*frame));
                // Watching stops once kFramesKept (3) frames are stored.
                w.watching = frames.size() < kFramesKept;
                changed_.notify_all();
            } else {
                drawing = true;
            }
        }
        // 1 ms while a frame is under way, otherwise 10 ms; an event on the connection ends the
        // wait sooner.
        poll(&readable, 1, drawing ? 1 : 10);
    }
}

std::optional<WindowId> WindowWatcher::wait_mapped(pid_t pid, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    std::optional<WindowId> found;
    // The predicate is rechecked on each notify; the match found is the lowest window id in
    // windows_, not necessarily the first mapped.
    changed_.wait_until(lock, deadline, [&] {
        for (const auto &[window, life] : windows_)
            if (life.mapped && life.pid == pid && !life.override_redirect) {
                found = window;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<Image> WindowWatcher::wait_first_frames(WindowId window, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // operator[] creates an empty entry for an unknown window, so waiting on one simply runs to
    // the deadline.
    changed_.wait_until(lock, deadline,
                        [&] { return windows_[window].first_frames.size() == kFramesKept; });
    return windows_[window].first_frames;
}

std::optional<Clock::time_point> WindowWatcher::wait_unmapped(WindowId window,
                                                              Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // As above, an unknown window gets an empty entry and the wait ends at the deadline with
    // nullopt.
    changed_.wait_until(lock, deadline, [&] { return windows_[window].unmapped.has_value(); });
    return windows_[window].unmapped;
}

WindowWatcher::Life WindowWatcher::life(WindowId window) {
    std::lock_guard lock(mutex_);
    // A copy, frames included, taken under the lock.
    return windows_[window];
}

struct Screen::Connection {
    Display *display = nullptr;
};

Screen::Screen(const std::string &display) : x_(std::make_unique<Connection>()) {
    x_->display = open_display(display);
    int event = 0;
    int error = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(x_->display, &event, &error, &major, &minor))
        throw std::runtime_error("the X server has no XTEST extension");
}

Screen::~Screen() {
    XCloseDisplay(x_->display);
}

Geometry Screen::geometry(WindowId window) {
    Display *display = x_->display;
    XWindowAttributes attributes{};
    Geometry geometry;
    if (!XGetWindowAttributes(display, window, &attributes))
        return geometry;
    Window child = 0;
    // Translating the window's (0, 0) to the root gives the screen position of its inside, past
    // the border.
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &geometry.x,
                          &geometry.y, &child);
    geometry.width = attributes.width;
    geometry.height = attributes.height;
    geometry.border = attributes.border_width;
    // IsViewable holds only when the window and all its ancestors are mapped.
    geometry.viewable = attributes.map_state == IsViewable;
    geometry.override_redirect = attributes.override_redirect;
    return geometry;
}

std::optional<std::vector<long>> Screen::property(WindowId window, const std::string &name) {
    return read_property(x_->display, window, name);
}

std::string Screen::title(WindowId window) {
    return read_title(x_->display, window);
}

Image Screen::capture(WindowId window) {
    return grab(x_->display, window);
}

void Screen::click(WindowId window, int x, int y) {
    Display *display = x_->display;
    const Geometry where = geometry(window);
    // Screen -1 means the current screen; for a window that is gone the geometry is all zeros, so
    // the pointer goes to (x, y) on the root.
    XTestFakeMotionEvent(display, -1, where.x + x, where.y + y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    // XSync sends the fake events and waits until the server has processed them.
    XSync(display, False);
}

} // namespace e2e
