// The Windows window icon loader against the icon file reader used elsewhere:
// for the program icon and for crafted icons, the system's pixels, read back
// step by step, give the very same RGBA record.
#include "config/windows/window_icon.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using windows_test::program_folder;
using windows_test::read_file;

// The fixture is raw RGBA bytes, width*height*4 of them, compared byte for byte in order.
std::vector<std::uint8_t> expected_pixels(const std::string &name) {
    const std::string bytes = read_file(program_folder() / "fixtures" / (name + ".rgba"));
    return {bytes.begin(), bytes.end()};
}

// The size is asserted before the loop, so indexing cannot overrun. Every mismatch is counted
// rather than stopping at the first, so a failure shows how far off the pixels are.
void expect_same(const std::optional<shell::Icon> &icon, std::uint32_t size,
                 const std::vector<std::uint8_t> &expected) {
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, size);
    EXPECT_EQ(icon->height, size);
    ASSERT_EQ(icon->rgba.size(), expected.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        differ += icon->rgba[i] != expected[i];
    EXPECT_EQ(differ, 0u) << "bytes that differ from the icon file reader's";
}

TEST(WindowIcon, DefaultIsTheProgramIconAtTheSystemSize) {
    // The system icon size, or 32 when the metric is not positive. Width and height must agree
    // because the fixtures are square.
    const int size = GetSystemMetrics(SM_CXICON) > 0 ? GetSystemMetrics(SM_CXICON) : 32;
    ASSERT_EQ(size, GetSystemMetrics(SM_CYICON) > 0 ? GetSystemMetrics(SM_CYICON) : 32);
    const auto icon = config::load_default_window_icon();
    expect_same(icon, static_cast<std::uint32_t>(size),
                expected_pixels("program_" + std::to_string(size)));
}

// Loads from the test program's own module at each size. A fixture program_<size>.rgba must exist
// for each of them.
TEST(WindowIcon, EveryBitmapSizeMatchesTheIconFileReader) {
    for (int size : {16, 24, 32, 48, 64, 128}) {
        SCOPED_TRACE(size);
        expect_same(config::load_window_icon_resource(GetModuleHandleW(nullptr), size, size),
                    static_cast<std::uint32_t>(size),
                    expected_pixels("program_" + std::to_string(size)));
    }
}

// Maps a fixture DLL as data only, so its icon resources can be read without running any of its
// code. The handle is null if loading failed and is freed on destruction.
class ResourceModule {
  public:
    explicit ResourceModule(const std::string &name)
        : module_(LoadLibraryExW((program_folder() / (name + ".dll")).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE)) {}
    ResourceModule(const ResourceModule &) = delete;
    ResourceModule &operator=(const ResourceModule &) = delete;
    ~ResourceModule() {
        if (module_)
            FreeLibrary(module_);
    }
    HMODULE get() const { return module_; }

  private:
    HMODULE module_;
};

// A "<name>.none" fixture marks a crafted icon for which the loader must return nothing. Otherwise
// its 32-pixel pixels must match "<name>.rgba".
TEST(WindowIcon, CraftedIconsMatchTheIconFileReader) {
    for (const char *name : {"masked32", "rgb24", "palette8", "palette4", "mono"}) {
        SCOPED_TRACE(name);
        const ResourceModule module(std::string("icon_") + name);
        ASSERT_NE(module.get(), nullptr) << GetLastError();
        const auto icon = config::load_window_icon_resource(module.get(), 32, 32);
        const auto fixtures = program_folder() / "fixtures";
        if (std::filesystem::exists(fixtures / (std::string(name) + ".none"))) {
            EXPECT_EQ(icon, std::nullopt);
        } else {
            expect_same(icon, 32, expected_pixels(name));
        }
    }
}

TEST(WindowIcon, NoIconResourceGivesNoIcon) {
    const ResourceModule module("icon_none");
    ASSERT_NE(module.get(), nullptr);
    EXPECT_EQ(config::load_window_icon_resource(module.get(), 32, 32), std::nullopt);
}

} // namespace
