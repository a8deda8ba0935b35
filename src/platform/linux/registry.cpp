// This machine has no registry. The one key the program looks for, the web view
// runtime's client key, is presented with the version of the web view library
// the program was built against, so the presence check finds the runtime.
#include "platform/platform.hpp"

namespace platform {
namespace {

constexpr std::string_view kRuntimeClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

#ifdef TALVORAN_WEBVIEW_VERSION
constexpr std::string_view kWebViewVersion = TALVORAN_WEBVIEW_VERSION;
#else
constexpr std::string_view kWebViewVersion = "";
#endif

class RuntimeKey final : public RegistryKey {
  public:
    IoResult<RegValue> query(std::string_view value_name) const override {
        if (value_name != "pv")
            return std::unexpected(os_error(2));
        RegValue value{kRegSz, {}};
        for (char c : kWebViewVersion) {
            value.data.push_back(static_cast<std::uint8_t>(c));
            value.data.push_back(0);
        }
        value.data.push_back(0);
        value.data.push_back(0);
        return value;
    }
};

class LinuxRegistry final : public Registry {
  public:
    std::unique_ptr<RegistryKey> open(RegRoot root, std::string_view path) const override {
        if (root == RegRoot::local_machine && path == kRuntimeClientKey && !kWebViewVersion.empty())
            return std::make_unique<RuntimeKey>();
        return nullptr;
    }
};

} // namespace

const Registry &system_registry() {
    static const LinuxRegistry registry;
    return registry;
}

} // namespace platform
