// A private X server (Xvfb) for one test, 1280 × 1024 at 24 bits with a black
// root: the program's window, the pointer and the screenshots are the test's
// alone, and tests never fight over a shared display.
#pragma once

#include <string>
#include <sys/types.h>

namespace e2e {

class VirtualDisplay {
  public:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 1024;

    VirtualDisplay(); // throws when the server does not come up
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    // ":N", for DISPLAY.
    const std::string &name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace e2e
