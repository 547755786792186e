// Labels formatted straight into their own storage.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "tarn/label.hpp"

namespace tarn::detail {

// Returns the formatted text as an owned label. Planners name every command of a
// whole-card plan this way: formatting on the stack and copying once into the label saves
// the heap string fmt::format would make and drop for each.
template <class... Args>
Label format_label(fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer text;
    fmt::format_to(fmt::appender(text), format, std::forward<Args>(args)...);
    return Label::copy(std::string_view(text.data(), text.size()));
}

}  // namespace tarn::detail
