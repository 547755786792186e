// Reading and writing the files the program is asked for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarn::tool {

// Returns the whole file, or "cannot read FILE: reason".
std::expected<std::string, std::string> read_file(const std::string& path);
// Writes `contents` to `path`, or returns "cannot write FILE: reason".
std::expected<void, std::string> write_file(const std::string& path, std::string_view contents);

}  // namespace tarn::tool
