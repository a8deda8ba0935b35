// Sets or removes one environment variable for the life of the value, then
// puts back what was there.
#pragma once

#include <optional>
#include <string>

namespace testing_support {

class ScopedEnv {
  public:
    // nullopt removes the variable.
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

} // namespace testing_support
