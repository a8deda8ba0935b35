// The program's resources, read back from the built file that carries them
// (this test program links the same resource object as the program).
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

// Returns the running test program's path; the 32768-unit buffer covers long paths, and the
// returned length leaves out the terminator.
std::filesystem::path this_file() {
    wchar_t buffer[32768];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    return std::wstring(buffer, length);
}

// Gives an empty span when the resource is absent. Otherwise the span points into the loaded
// module's data and owns nothing.
std::span<const std::uint8_t> resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const std::uint8_t *>(LockResource(loaded)), SizeofResource(module, found)};
}

// Collects every language under which type and name exist. The captureless lambda turns into the
// callback function pointer, and the vector travels through the LONG_PTR argument.
std::vector<WORD> languages(HMODULE module, LPCWSTR type, LPCWSTR name) {
    std::vector<WORD> found;
    EnumResourceLanguagesW(
        module, type, name,
        [](HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) -> BOOL {
            reinterpret_cast<std::vector<WORD> *>(out)->push_back(language);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&found));
    return found;
}

// Reads size bytes at at as a little-endian number, building from the highest byte down: bytes
// 0x07, 0x00 give 7.
std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + i];
    return value;
}

class VersionBlock : public ::testing::Test {
  protected:
    // Loads the whole version block of this test program, which carries the same resource as the
    // program itself.
    void SetUp() override {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(this_file().c_str(), &ignored);
        ASSERT_GT(size, 0u);
        block_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(this_file().c_str(), 0, size, block_.data()));
    }

    // Looks up \StringFileInfo\<table>\<name>. The length is counted in characters and may include
    // terminators, so trailing NULs are trimmed; a missing entry gives nullopt.
    std::optional<std::wstring> string(const std::wstring &table, const std::wstring &name) {
        void *value = nullptr;
        UINT length = 0;
        const std::wstring path = L"\\StringFileInfo\\" + table + L"\\" + name;
        if (!VerQueryValueW(block_.data(), path.c_str(), &value, &length) || !value)
            return std::nullopt;
        std::wstring text(static_cast<const wchar_t *>(value), length);
        while (!text.empty() && text.back() == L'\0')
            text.pop_back();
        return text;
    }

    std::vector<std::uint8_t> block_;
};

TEST_F(VersionBlock, FixedPartIs1010ForAnApplication) {
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each version word pair holds two 16-bit parts, so 0x00010000 in both the MS and LS words is
    // 1.0.1.0. This matches the "1.0.1" strings and the manifest's assembly version.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);
    EXPECT_EQ(fixed->dwFileType, 1u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
}

TEST_F(VersionBlock, StringsAndTranslation) {
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"CompanyName", L"talvoran"}, {L"FileDescription", L"Talvoran Setup"},
        {L"FileVersion", L"1.0.1"},    {L"ProductName", L"Talvoran Setup"},
        {L"ProductVersion", L"1.0.1"},
    };
    for (const auto &[name, value] : expected)
        EXPECT_EQ(string(L"000004b0", name), value) << std::filesystem::path(name).string();
    // A table under any other language must not exist.
    EXPECT_EQ(string(L"040904b0", L"ProductName"), std::nullopt) << "one string table only";

    void *translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(
        VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &translation, &length));
    ASSERT_EQ(length, 4u);
    const auto *words = static_cast<const WORD *>(translation);
    EXPECT_EQ(words[0], 0x0000);
    EXPECT_EQ(words[1], 0x04B0);

    // Version resource 1 exists under one language only.
    EXPECT_EQ(languages(nullptr, RT_VERSION, MAKEINTRESOURCEW(1)), std::vector<WORD>{1033});
}

TEST(Manifest, IsTheSourceFileWithTheSettingsTheProgramNeeds) {
    const auto bytes = resource(nullptr, RT_MANIFEST, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(bytes.empty());
    const auto source = windows_test::manifest_file();
    // The embedded manifest must match the source file byte for byte; the pieces below then name
    // the settings that matter.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), source.begin(), source.end()));

    const std::string text(bytes.begin(), bytes.end());
    // The run-level piece includes its comment and the newline with eight spaces, so it also
    // checks that the comment sits right above the element.
    for (
        const char *piece : {
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)",
            R"(<assemblyIdentity type="win32" name="Talvoran.Setup" version="1.0.1.0" processorArchitecture="*"/>)",
            R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*")",
            R"(<!-- Per-user install: never ask for administrator rights. -->)"
            "\n        "
            R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
            R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",
            R"(<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>)",
            R"(<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>)",
            R"(<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>)",
        })
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    // No administrator request may appear anywhere in the text.
    EXPECT_EQ(text.find("requireAdministrator"), std::string::npos);
}

// The layout systems fill in today (the MinGW headers lack the last field).
struct CompatibilityElement {
    // The fields follow the order in which the system fills each element.
    GUID id;
    DWORD type;
    ULONGLONG max_version_tested;
};
struct CompatibilityInformation {
    DWORD count;
    // Room for four elements, while the test expects one.
    CompatibilityElement elements[4];
};

// Builds an activation context from manifest resource 1 of this module. The system parses the
// manifest as it would at launch, so a manifest it rejects fails here.
TEST(Manifest, TheSystemReadsItsIdentityRunLevelAndCompatibility) {
    const std::wstring path = this_file().wstring();
    ACTCTXW request{};
    request.cbSize = sizeof request;
    request.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    request.hModule = GetModuleHandleW(nullptr);
    request.lpResourceName = MAKEINTRESOURCEW(1);
    request.lpSource = path.c_str();
    HANDLE context = CreateActCtxW(&request);
    ASSERT_NE(context, INVALID_HANDLE_VALUE)
        << "the system refuses the manifest: " << GetLastError();

    std::vector<std::wstring> assemblies;
    // Assembly indexes start at 1, and the loop ends at the first index the query refuses, after
    // the last assembly.
    for (DWORD index = 1;; ++index) {
        alignas(8) char buffer[4096];
        SIZE_T needed = 0;
        if (!QueryActCtxW(0, context, &index, AssemblyDetailedInformationInActivationContext,
                          buffer, sizeof buffer, &needed))
            break;
        const auto *info =
            reinterpret_cast<const ACTIVATION_CONTEXT_ASSEMBLY_DETAILED_INFORMATION *>(buffer);
        assemblies.emplace_back(info->lpAssemblyEncodedAssemblyIdentity);
    }
    // Two assemblies are expected: the program's own identity and the common-controls dependency.
    ASSERT_EQ(assemblies.size(), 2u);
    // In the expected string the attributes follow the name in alphabetical order.
    EXPECT_EQ(assemblies[0],
              L"Talvoran.Setup,processorArchitecture=\"*\",type=\"win32\",version=\"1.0.1.0\"");
    EXPECT_TRUE(assemblies[1].starts_with(L"Microsoft.Windows.Common-Controls,"))
        << std::filesystem::path(assemblies[1]).string();

    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
    SIZE_T size = 0;
    ASSERT_TRUE(QueryActCtxW(0, context, nullptr, RunlevelInformationInActivationContext,
                             &run_level, sizeof run_level, &size));
    EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(run_level.UiAccess, 0u);

    CompatibilityInformation compatibility{};
    ASSERT_TRUE(QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext,
                             &compatibility, sizeof compatibility, &size));
    // One compatibility element is expected, for the one supportedOS entry.
    ASSERT_EQ(compatibility.count, 1u);
    const GUID windows10 = {
        0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
    EXPECT_TRUE(IsEqualGUID(compatibility.elements[0].id, windows10));
    EXPECT_EQ(compatibility.elements[0].type, ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS);
    ReleaseActCtx(context);
}

TEST(IconGroup, OneGroupOfSevenImagesLikeTheIconFile) {
    std::vector<ULONG_PTR> groups;
    // Integer resource IDs come through as pointer values, so the collected names compare directly
    // with 32512.
    EnumResourceNamesW(
        nullptr, RT_GROUP_ICON,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
            reinterpret_cast<std::vector<ULONG_PTR> *>(out)->push_back(
                reinterpret_cast<ULONG_PTR>(name));
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&groups));
    EXPECT_EQ(groups, std::vector<ULONG_PTR>{32512}) << "the file's only icon group";
    EXPECT_EQ(languages(nullptr, RT_GROUP_ICON, MAKEINTRESOURCEW(32512)), std::vector<WORD>{1033});

    const auto group = resource(nullptr, RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
    ASSERT_GE(group.size(), 6u);
    // The group header is three 16-bit words: reserved 0, type 1, and the image count.
    EXPECT_EQ(le(group, 0, 2), 0u);
    EXPECT_EQ(le(group, 2, 2), 1u);
    ASSERT_EQ(le(group, 4, 2), 7u);
    // Each group entry takes 14 bytes after the 6-byte header, so seven images give 104 bytes.
    ASSERT_EQ(group.size(), 6u + 7 * 14);

    const auto file = windows_test::icon_file();
    ASSERT_EQ(le(file, 4, 2), 7u);
    const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 128, 256};
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::size_t entry = 6 + 14 * i;
        // A width or height byte of 0 means 256.
        const std::uint32_t width = group[entry] ? group[entry] : 256;
        const std::uint32_t height = group[entry + 1] ? group[entry + 1] : 256;
        EXPECT_EQ(width, sizes[i]);
        EXPECT_EQ(height, sizes[i]);
        // In each entry the bit count sits at offset 6, the image size at 8, and the RT_ICON ID at
        // 12.
        EXPECT_EQ(le(group, entry + 6, 2), 32u) << "bits per pixel";
        const auto id = static_cast<WORD>(le(group, entry + 12, 2));
        const auto image = resource(nullptr, RT_ICON, MAKEINTRESOURCEW(id));
        ASSERT_EQ(image.size(), le(group, entry + 8, 4));

        // The same bytes as the icon file's image of that size.
        const std::size_t file_entry = 6 + 16 * i;
        // Icon file entries are 16 bytes, with the image length at 8 and its file offset at 12.
        // This assumes the file lists images in the same size order as the group.
        const std::uint32_t length = le(file, file_entry + 8, 4);
        const std::uint32_t offset = le(file, file_entry + 12, 4);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + offset,
                               file.begin() + offset + length));

        if (sizes[i] == 256) {
            // The 256-pixel image is stored as a PNG, whose IHDR chunk places bit depth at byte 24
            // and colour type at byte 25.
            const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
            ASSERT_GE(image.size(), 26u);
            EXPECT_TRUE(std::equal(std::begin(png), std::end(png), image.begin()));
            EXPECT_EQ(image[24], 8) << "8 bits per channel";
            EXPECT_EQ(image[25], 6) << "red, green, blue and alpha";
        } else {
            ASSERT_GE(image.size(), 40u);
            // Smaller images start with a 40-byte bitmap header, whose bit count is at offset 14.
            EXPECT_EQ(le(image, 0, 4), 40u) << "a device-independent bitmap";
            EXPECT_EQ(le(image, 14, 2), 32u);
        }
    }
}

} // namespace
