#include "config/windows/window_icon.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace config {
namespace {

constexpr int kFallbackSize = 32;

// The handles an icon brings along; all released whatever ends the loading.
struct IconParts {
    HICON icon = nullptr;
    ICONINFO info{};

    IconParts() = default;
    IconParts(const IconParts &) = delete;
    IconParts &operator=(const IconParts &) = delete;
    ~IconParts() {
        if (info.hbmColor)
            DeleteObject(info.hbmColor);
        if (info.hbmMask)
            DeleteObject(info.hbmMask);
        if (icon)
            DestroyIcon(icon);
    }
};

// A bitmap's pixels as 32-bit BGRA rows from the top, read on a memory device
// context compatible with the screen. Counts only when every line was copied.
bool read_pixels(HBITMAP bitmap, int width, int height, std::vector<std::uint8_t> &pixels) {
    pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc)
        return false;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const int lines =
        GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
    DeleteDC(dc);
    return lines == height;
}

} // namespace

std::optional<shell::Icon> load_default_window_icon() {
    int width = GetSystemMetrics(SM_CXICON);
    int height = GetSystemMetrics(SM_CYICON);
    if (width <= 0)
        width = kFallbackSize;
    if (height <= 0)
        height = kFallbackSize;
    const HMODULE module = GetModuleHandleW(nullptr);
    if (!module)
        return std::nullopt;
    return load_window_icon_resource(module, width, height);
}

std::optional<shell::Icon> load_window_icon_resource(HMODULE module, int width, int height) {
    if (width <= 0 || height <= 0)
        return std::nullopt;
    IconParts parts;
    parts.icon = static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(kWindowIconResource), IMAGE_ICON, width, height, 0));
    if (!parts.icon)
        return std::nullopt;
    if (!GetIconInfo(parts.icon, &parts.info))
        return std::nullopt;
    // A monochrome icon has no colour bitmap.
    if (!parts.info.hbmColor)
        return std::nullopt;

    std::vector<std::uint8_t> pixels;
    if (!read_pixels(parts.info.hbmColor, width, height, pixels))
        return std::nullopt;

    // No alpha at all: the transparency is the mask's (0 opaque, else clear).
    bool any_alpha = false;
    for (std::size_t i = 3; i < pixels.size(); i += 4)
        any_alpha = any_alpha || pixels[i] != 0;
    if (!any_alpha) {
        std::vector<std::uint8_t> mask;
        if (!read_pixels(parts.info.hbmMask, width, height, mask))
            return std::nullopt;
        const std::size_t count = std::min(pixels.size(), mask.size()) / 4;
        for (std::size_t i = 0; i < count; ++i)
            pixels[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
    }

    for (std::size_t i = 0; i < pixels.size(); i += 4)
        std::swap(pixels[i], pixels[i + 2]);
    return shell::Icon{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                       std::move(pixels)};
}

} // namespace config
