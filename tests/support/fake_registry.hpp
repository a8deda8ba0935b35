// An in-memory registry for tests. Keys are found by root and path, values by
// name, both without regard to ASCII case as on Windows. Every open() is
// recorded in order, found or not, so tests can tell which keys were consulted.
//
//   FakeRegistry registry;
//   registry.set(RegRoot::current_user, kInternetSettings, "ProxyEnable", reg_dword(1));
//   registry.add_key(RegRoot::local_machine, "SOFTWARE\\Empty");
#pragma once

#include "platform/platform.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Value builders: texts are stored as UTF-16LE with their terminating NUL.
platform::RegValue reg_sz(std::string_view utf8);
platform::RegValue reg_expand_sz(std::string_view utf8);
// Each string with its NUL, then the list's closing NUL.
platform::RegValue reg_multi_sz(const std::vector<std::string> &strings);
platform::RegValue reg_dword(std::uint32_t value);
platform::RegValue reg_dword_big_endian(std::uint32_t value);
platform::RegValue reg_qword(std::uint64_t value);
platform::RegValue reg_raw(std::uint32_t type, std::vector<std::uint8_t> bytes);

class FakeRegistry final : public platform::Registry {
  public:
    struct Opened {
        platform::RegRoot root;
        std::string path;
        bool found;
    };

    // Makes the key (empty) when it does not exist yet.
    void add_key(platform::RegRoot root, std::string_view path);
    // Makes the key when needed and sets the value.
    void set(platform::RegRoot root, std::string_view path, std::string_view name,
             platform::RegValue value);

    std::unique_ptr<platform::RegistryKey> open(platform::RegRoot root,
                                                std::string_view path) const override;

    std::vector<Opened> opened() const;

  private:
    using Values = std::map<std::string, platform::RegValue>;
    static std::string fold(std::string_view text);

    mutable std::mutex mutex_;
    std::map<std::pair<platform::RegRoot, std::string>, std::shared_ptr<Values>> keys_;
    mutable std::vector<Opened> opened_;
};

} // namespace testing_support
