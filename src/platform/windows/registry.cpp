// Registry reads: each key opened with KEY_READ alone, so that the path itself
// names the view (WOW6432Node for the 32-bit one), and each value read whole.
#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace platform {
namespace {

class WindowsKey final : public RegistryKey {
  public:
    explicit WindowsKey(HKEY key) : key_(key) {}
    WindowsKey(const WindowsKey &) = delete;
    WindowsKey &operator=(const WindowsKey &) = delete;
    ~WindowsKey() override { RegCloseKey(key_); }

    IoResult<RegValue> query(std::string_view value_name) const override {
        const std::wstring name = windows::to_wide(value_name);
        RegValue value;
        DWORD type = 0;
        DWORD size = 0;
        LSTATUS status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, nullptr, &size);
        // The value may grow between the two calls; ask again until it fits.
        while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
            value.data.resize(size);
            DWORD got = size;
            status = RegQueryValueExW(key_, name.c_str(), nullptr, &type, value.data.data(), &got);
            if (status == ERROR_SUCCESS) {
                value.data.resize(got);
                value.type = type;
                return value;
            }
            size = got;
        }
        return std::unexpected(os_error(static_cast<int>(status)));
    }

  private:
    HKEY key_;
};

class WindowsRegistry final : public Registry {
  public:
    std::unique_ptr<RegistryKey> open(RegRoot root, std::string_view path) const override {
        const HKEY base = root == RegRoot::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        HKEY key = nullptr;
        if (RegOpenKeyExW(base, windows::to_wide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return nullptr;
        return std::make_unique<WindowsKey>(key);
    }
};

} // namespace

const Registry &system_registry() {
    static const WindowsRegistry registry;
    return registry;
}

} // namespace platform
