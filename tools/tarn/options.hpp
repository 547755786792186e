// Flags shared by the subcommands: sizes in decimal or hex, and the output flags.
#pragma once

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::tool {

// Returns `text` as an unsigned number ("4096" or "0x1000"), or nullopt when it is not one
// or exceeds `max`. A leading 0 means decimal, never octal.
inline std::optional<std::uint64_t> parse_size(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

// Adds `--name SIZE` storing into `target`, whose current value is shown as the default
// (in hex when `hex`).
template <class T>
CLI::Option* add_size_option(CLI::App& app, const std::string& name, T& target,
                             const std::string& description, bool hex = false) {
    static constexpr std::uint64_t max = std::numeric_limits<T>::max();
    CLI::Option* option = app.add_option_function<std::string>(
        name,
        [&target, name](const std::string& text) {
            const auto value = parse_size(text, max);
            if (!value) {
                throw CLI::ValidationError(
                    name,
                    fmt::format("{} is not a number from 0 to {} (decimal or 0x hex)", text, max));
            }
            target = static_cast<T>(*value);
        },
        description);
    option->type_name(hex ? "ADDRESS" : "N");
    option->default_str(hex ? fmt::format("{:#x}", target) : fmt::format("{}", target));
    return option;
}

// The outputs every subcommand can write.
struct OutputOptions {
    std::string json;
    bool lowered{};
    std::string plot;
    std::optional<std::uint16_t> tile;
    std::string trace;
    std::string tiles_shown;
};

inline void add_output_options(CLI::App& app, OutputOptions& options) {
    app.add_option("--json", options.json, "write the schedule as JSON to FILE")->type_name("FILE");
    app.add_flag("--lowered", options.lowered,
                 "with --json, also write the lowered exchange phases and tile programs");
    app.add_option("--plot", options.plot,
                   "draw the live-SRAM heat map and one tile's memory map (FILE.svg or FILE.png)")
        ->type_name("FILE");
    app.add_option_function<std::string>(
           "--tile",
           [&options](const std::string& text) {
               const auto value = parse_size(text, std::numeric_limits<std::uint16_t>::max());
               if (!value) {
                   throw CLI::ValidationError("--tile", text + " is not a tile number");
               }
               options.tile = static_cast<std::uint16_t>(*value);
           },
           "the tile whose memory map --plot draws (default: the tile with the highest peak)")
        ->type_name("TILE");
    app.add_option("--trace", options.trace,
                   "write the exchange timeline in Chrome trace event format to FILE")
        ->type_name("FILE");
    app.add_option("--tiles-shown", options.tiles_shown,
                   "tiles given a track in --trace, e.g. 0-7,100 (default: every tile)")
        ->type_name("TILES");
}

}  // namespace tarn::tool
