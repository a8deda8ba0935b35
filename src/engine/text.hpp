// Text decoding shared by the feed fetch, the registry readers and the agent.
#pragma once

#include "platform/platform.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace engine {

// Bytes as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// UTF-16LE bytes as UTF-8, every invalid unit replaced by U+FFFD (an odd last
// byte counts as an invalid unit).
std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes);

// A registry value read as text: REG_SZ, REG_EXPAND_SZ (not expanded) or
// REG_MULTI_SZ, decoded, trailing NULs removed, and in REG_MULTI_SZ every
// remaining NUL turned into a line feed. nullopt for any other type.
std::optional<std::string> registry_text(const platform::RegValue &value);

} // namespace engine
