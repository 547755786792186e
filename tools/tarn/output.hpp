// Reading and writing the files the program is asked for.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::tool {

// Returns the whole file, or "cannot read FILE: reason".
std::expected<std::string, std::string> read_file(const std::string& path);
// Writes `contents` to `path`, or returns "cannot write FILE: reason".
std::expected<void, std::string> write_file(const std::string& path, std::string_view contents);

// Returns `document`, a JSON object as the library's schedule export writes it (one
// top-level member per line, the closing brace alone on the last line), with the member
// `name` (plain ASCII): `value` (JSON text) added last.
std::string with_top_level_member(std::string document, std::string_view name,
                                  std::string_view value);

// Returns the JSON text of the top-level member `name` of `document`, or nothing when the
// document is not a JSON object or has no such member.
std::optional<std::string> top_level_member(std::string_view document, std::string_view name);

}  // namespace tarn::tool
