// The error message box, found on screen while it waits for the user: caption,
// text, the error icon, one OK button and no owner. Pressing OK ends the call.
#include "platform/platform.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <windows.h>

namespace {

struct Seen {
    std::wstring caption;
    std::wstring text;
    bool owned = true;
    std::vector<int> buttons;
    bool error_icon = false;
};

// Callback for EnumChildWindows, with raw carrying the Seen to fill, and it sorts each child by
// window class. Visible buttons add their control ID, an icon-style static has its icon compared,
// and any other static supplies text only if none was taken yet. Returning TRUE keeps the
// enumeration going over all children.
BOOL CALLBACK inspect_child(HWND child, LPARAM raw) {
    auto &seen = *reinterpret_cast<Seen *>(raw);
    wchar_t kind[64] = {};
    GetClassNameW(child, kind, 64);
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    // Only visible buttons count, so a hidden button does not break the check for exactly one
    // IDOK.
    if (std::wstring_view(kind) == L"Button" && (style & WS_VISIBLE)) {
        seen.buttons.push_back(GetDlgCtrlID(child));
    } else if (std::wstring_view(kind) == L"Static" && (style & SS_TYPEMASK) == SS_ICON) {
        const auto icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        // LoadIconW with a null module returns the shared system icon, so a handle comparison is
        // enough; the OR keeps a match once one is found.
        seen.error_icon = seen.error_icon || icon == LoadIconW(nullptr, IDI_ERROR);
    } else if (std::wstring_view(kind) == L"Static") {
        wchar_t text[512] = {};
        GetWindowTextW(child, text, 512);
        if (seen.text.empty())
            seen.text = text;
    }
    return TRUE;
}

TEST(ErrorMessage, ErrorWithOneOkButtonAndNoOwner) {
    const std::string text = "Talvoran needs Microsoft Edge WebView2, and it could not be "
                             "installed.\nDownload Talvoran again from https://example.test/d";
    Seen seen;
    std::atomic<bool> found{false};
    std::atomic<bool> returned{false};
    // show_error_message blocks until the dialog is closed, so this second thread must find it,
    // read it and press OK.
    std::thread user([&] {
        // Poll for the dialog, as a user would wait for it to appear.
        for (int i = 0; i < 1000 && !returned; ++i) {
            // "#32770" is the system dialog class, and the caption narrows the match to this
            // dialog.
            HWND dialog = FindWindowW(L"#32770", L"Talvoran");
            if (dialog) {
                wchar_t caption[64] = {};
                GetWindowTextW(dialog, caption, 64);
                seen.caption = caption;
                seen.owned = GetWindow(dialog, GW_OWNER) != nullptr;
                EnumChildWindows(dialog, inspect_child, reinterpret_cast<LPARAM>(&seen));
                found = true;
                // A posted WM_COMMAND with IDOK acts as a press on OK and ends the modal call on
                // the main thread.
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
                break;
            }
            Sleep(10);
        }
    });
    platform::show_error_message("Talvoran", text);
    // Set only after the call returns, so the polling thread gives up at once if no dialog was
    // ever shown.
    returned = true;
    // Joining before reading seen orders every write from the other thread before the checks
    // below.
    user.join();
    ASSERT_TRUE(found) << "no dialog appeared (it needs a display)";
    EXPECT_EQ(seen.caption, L"Talvoran");
    EXPECT_EQ(seen.text, L"Talvoran needs Microsoft Edge WebView2, and it could not be "
                         L"installed.\nDownload Talvoran again from https://example.test/d");
    EXPECT_FALSE(seen.owned);
    EXPECT_EQ(seen.buttons, std::vector<int>{IDOK});
    EXPECT_TRUE(seen.error_icon);
}

} // namespace
