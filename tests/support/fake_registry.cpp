/*
 * Builds registry values as byte arrays in the registry's layouts (UTF-16LE text with NULs,
 * little- or big-endian integers) and serves them from an in-memory FakeRegistry. Keys are stored
 * per root and ASCII-folded path as shared maps of folded value names to values. open hands out a
 * FakeKey over a copy of one map, and that key folds names the same way when queried. A mutex
 * guards the key map and the log of opens that tests read back.
 */
#include "support/fake_registry.hpp"

#include <stdexcept>

namespace testing_support {
namespace {

void append_unit(std::vector<std::uint8_t> &out, char16_t unit) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
}

// Valid UTF-8 as UTF-16LE units; a test fixture with broken UTF-8 is a bug.
void append_utf16(std::vector<std::uint8_t> &out, std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The sequence length comes from the lead byte. Continuation bytes are only masked, and
        // the only input rejected is a sequence that runs past the end.
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + length > utf8.size())
            throw std::invalid_argument("fake registry: broken UTF-8 in a fixture");
        // The lead byte keeps its low 7 - length bits: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For "é" (C3 A9), this gives (0x03 << 6) | 0x29 = 0xE9.
        char32_t code = length == 1 ? c : c & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        // Code points above the BMP become a surrogate pair: for U+1F600, 0xF600 gives D83D and
        // DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            append_unit(out, static_cast<char16_t>(0xD800 + (code >> 10)));
            append_unit(out, static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            append_unit(out, static_cast<char16_t>(code));
        }
        i += length;
    }
}

platform::RegValue text_value(std::uint32_t type, std::string_view utf8) {
    platform::RegValue value{type, {}};
    append_utf16(value.data, utf8);
    // The terminating NUL is one UTF-16 unit, so two zero bytes.
    append_unit(value.data, 0);
    return value;
}

class FakeKey final : public platform::RegistryKey {
  public:
    using Values = std::map<std::string, platform::RegValue>;
    FakeKey(std::shared_ptr<const Values> values, std::string (*fold)(std::string_view))
        : values_(std::move(values)), fold_(fold) {}

    platform::IoResult<platform::RegValue> query(std::string_view name) const override {
        const auto it = values_->find(fold_(name));
        if (it == values_->end())
            return std::unexpected(platform::os_error(2)); // not found, as the registry says
        return it->second;
    }

  private:
    std::shared_ptr<const Values> values_;
    std::string (*fold_)(std::string_view);
};

} // namespace

platform::RegValue reg_sz(std::string_view utf8) {
    return text_value(platform::kRegSz, utf8);
}

platform::RegValue reg_expand_sz(std::string_view utf8) {
    return text_value(platform::kRegExpandSz, utf8);
}

platform::RegValue reg_multi_sz(const std::vector<std::string> &strings) {
    platform::RegValue value{platform::kRegMultiSz, {}};
    for (const auto &s : strings) {
        append_utf16(value.data, s);
        append_unit(value.data, 0);
    }
    // The list's closing NUL: {"a"} gives 61 00 00 00 00 00, and an empty list gives just 00 00.
    append_unit(value.data, 0);
    return value;
}

platform::RegValue reg_dword(std::uint32_t v) {
    // Little-endian: 0x12345678 is stored as 78 56 34 12; the big-endian form below gives 12 34 56
    // 78.
    return {platform::kRegDword,
            {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}

platform::RegValue reg_dword_big_endian(std::uint32_t v) {
    return {platform::kRegDwordBigEndian,
            {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}};
}

platform::RegValue reg_qword(std::uint64_t v) {
    platform::RegValue value{platform::kRegQword, {}};
    for (int i = 0; i < 8; ++i)
        value.data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return value;
}

platform::RegValue reg_raw(std::uint32_t type, std::vector<std::uint8_t> bytes) {
    return {type, std::move(bytes)};
}

// Only A to Z are lowered, so non-ASCII letters such as "É" and "é" stay distinct.
std::string FakeRegistry::fold(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void FakeRegistry::add_key(platform::RegRoot root, std::string_view path) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a null pointer for a new key, so the map is only made when missing, and
    // an existing key keeps its values.
    auto &values = keys_[{root, fold(path)}];
    if (!values)
        values = std::make_shared<Values>();
}

void FakeRegistry::set(platform::RegRoot root, std::string_view path, std::string_view name,
                       platform::RegValue value) {
    std::lock_guard lock(mutex_);
    auto &values = keys_[{root, fold(path)}];
    if (!values)
        values = std::make_shared<Values>();
    (*values)[fold(name)] = std::move(value);
}

std::unique_ptr<platform::RegistryKey> FakeRegistry::open(platform::RegRoot root,
                                                          std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find({root, fold(path)});
    // The path is recorded as the caller wrote it, not folded, together with whether it was found.
    opened_.push_back({root, std::string(path), it != keys_.end()});
    if (it == keys_.end())
        return nullptr;
    // The key sees the values as they are now; later changes do not reach it.
    return std::make_unique<FakeKey>(std::make_shared<const Values>(*it->second), &fold);
}

std::vector<FakeRegistry::Opened> FakeRegistry::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

} // namespace testing_support
