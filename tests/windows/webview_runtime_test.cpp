// The web view runtime's presence check over the real registry: the three
// client keys as the runtime's installer writes them, in the 64-bit process's
// views, and the bootstrap's silent failure when nothing can be downloaded.
#include "main/webview_runtime.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using windows_test::ScopedKey;
using windows_test::utf16_bytes;

// The runtime's client ID. It is looked for under HKLM in both the 32-bit (WOW6432Node) view and
// the native view, and under HKCU.
const std::wstring kClient = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::wstring kWow = L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + kClient;
const std::wstring kNative = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + kClient;
const std::wstring kUser = L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + kClient;

// One key's `pv`: absent (no key at all), or a type and its data.
using Pv = std::optional<std::pair<DWORD, std::vector<std::uint8_t>>>;

// Stores the value as UTF-16 bytes. Callers use std::wstring literals ("..."s) so that embedded
// and trailing NULs are kept and are not cut off at the first one.
Pv text(std::wstring value, DWORD type = REG_SZ) {
    return std::make_pair(type, utf16_bytes(value));
}

TEST(WebViewRuntime, PresenceFromTheClientKeys) {
    using namespace std::string_literals;
    struct Case {
        const char *what;
        Pv wow, native, user;
        bool installed;
    };
    // The number 1 as four little-endian bytes.
    const Pv dword = std::make_pair(DWORD{REG_DWORD}, std::vector<std::uint8_t>{1, 0, 0, 0});
    const std::vector<Case> cases = {
        {"no keys", {}, {}, {}, false},
        {"32-bit view", text(L"120.0.2210.91\0"s), {}, {}, true},
        {"native view", {}, text(L"120.0.2210.91\0"s), {}, true},
        {"user only", {}, {}, text(L"121.0.1.0\0"s), true},
        {"machine keys 0.0.0.0, user real", text(L"0.0.0.0\0"s), text(L"0.0.0.0\0"s),
         text(L"121.0.1.0\0"s), true},
        {"all 0.0.0.0", text(L"0.0.0.0\0"s), text(L"0.0.0.0\0"s), text(L"0.0.0.0\0"s), false},
        {"NUL-padded 0.0.0.0", text(L"0.0.0.0\0\0\0\0"s), {}, text(L"0.0.0.0\0\0"s), false},
        {"NUL-only", text(L"\0\0\0"s), text(L"\0"s), text(L"\0\0"s), false},
        {"empty data", std::make_pair(DWORD{REG_SZ}, std::vector<std::uint8_t>{}), {}, {}, false},
        {"numbers everywhere", dword, dword, dword, false},
        {"leading blank is a version", {}, {}, text(L" 0.0.0.0\0"s), true},
        {"not expanded but a version", {}, text(L"%VERSION%\0"s, REG_EXPAND_SZ), {}, true},
        {"multi-string", {}, {}, text(L"120.0\0\0"s, REG_MULTI_SZ), true},
    };
    // Only the keys whose Pv is set are created. Each ScopedKey lives in a unique_ptr, because the
    // type cannot be copied, and all of them are destroyed at the end of the iteration, so no key
    // leaks into the next case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<ScopedKey>> keys;
        const std::pair<HKEY, std::wstring> where[] = {
            {HKEY_LOCAL_MACHINE, kWow}, {HKEY_LOCAL_MACHINE, kNative}, {HKEY_CURRENT_USER, kUser}};
        const Pv *values[] = {&c.wow, &c.native, &c.user};
        for (int i = 0; i < 3; ++i) {
            if (!*values[i])
                continue;
            keys.push_back(std::make_unique<ScopedKey>(where[i].first, where[i].second));
            keys.back()->set(L"pv", (*values[i])->first, (*values[i])->second);
        }
        // Reads the real registry, so the keys made above are what the check sees.
        EXPECT_EQ(setup::webview2_installed(platform::system_registry()), c.installed);
    }
}

// A client key that exists but has no pv leaves the result false. The native key stays alive, so
// the later true comes from the user key's pv alone.
TEST(WebViewRuntime, AKeyWithoutPvDoesNotCount) {
    ScopedKey native(HKEY_LOCAL_MACHINE, kNative);
    native.set_text(L"name", REG_SZ, std::wstring(L"Microsoft Edge WebView2 Runtime") + L'\0');
    EXPECT_FALSE(setup::webview2_installed(platform::system_registry()));
    ScopedKey user(HKEY_CURRENT_USER, kUser);
    user.set_text(L"pv", REG_SZ, std::wstring(L"121.0.1.0") + L'\0');
    EXPECT_TRUE(setup::webview2_installed(platform::system_registry()));
}

// TMP is redirected to a fresh folder, so the bootstrap's TalvoranSetup folder, which is placed
// under the temporary folder, can be inspected and is removed afterwards.
TEST(WebViewRuntime, BootstrapFailsSilentlyWithoutADownload) {
    windows_test::TempDir dir;
    windows_test::ScopedEnv tmp(L"TMP", dir.path().wstring());
    setup::bootstrap_webview2();
    // The folder is made first; with no body nothing is written or started.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "TalvoranSetup"));
    EXPECT_FALSE(std::filesystem::exists(dir / "TalvoranSetup/MicrosoftEdgeWebview2Setup.exe"));
}

} // namespace
