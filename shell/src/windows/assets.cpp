// Lookup in a compiled-in asset table.
#include <shell/shell.hpp>

namespace shell {

std::optional<std::span<const std::uint8_t>> find_asset(const AssetTable& table, std::string_view key) {
  // A handful of entries: a plain scan, which also holds for a table built out of order.
  for (const auto& entry : table.entries)
    if (entry.key == key) return entry.data;
  return std::nullopt;
}

}  // namespace shell
