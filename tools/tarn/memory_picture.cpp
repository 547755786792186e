/*
 * Renders one picture onto a cairo surface: a tiles-by-phases heat map of live bytes from
 * LiveBytes, with one tile's address-against-phase map of its allocations from the Schedule below
 * it. draw_memory_picture creates an SVG or image surface, paints the page and the title, then
 * runs Painter's heat_map before memory_map. Both plots share the layout constants below and the
 * phase_axis helper, so their phase numbers sit at the same x positions. For PNG the finished
 * image surface is written out after drawing; for SVG cairo writes the file itself.
 * release_picture_caches frees cairo's and fontconfig's static data once no more pictures will be
 * drawn.
 */
#include "memory_picture.hpp"

#include <cairo-svg.h>
#include <cairo.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "tarn/memory.hpp"

namespace tarn::tool {

namespace {

// Page size and plot rectangles in surface units, which are pixels for PNG. The heat map spans y
// 60 to 460 and the memory map y 540 to 880, both over x 90 to 1070. The space to the right holds
// markers, region names and the colour bar.
constexpr double WIDTH = 1200;
constexpr double HEIGHT = 940;
constexpr double PLOT_X = 90;
constexpr double PLOT_W = 980;
constexpr double HEAT_Y = 60;
constexpr double HEAT_H = 400;
constexpr double MAP_Y = 540;
constexpr double MAP_H = 340;

struct Rgb {
    double r, g, b;
};

// A perceptually even dark-to-bright scale, so equal steps of bytes read as equal steps.
Rgb heat_colour(double t) {
    static constexpr std::array<Rgb, 5> STOPS{{{0.267, 0.005, 0.329},
                                               {0.231, 0.322, 0.545},
                                               {0.129, 0.569, 0.549},
                                               {0.369, 0.788, 0.384},
                                               {0.992, 0.906, 0.145}}};
    // Scales t onto the four segments between the five stops. For t = 0.6, t becomes 2.4, i = 2
    // and f = 0.4, mixing 40% of the way from stop 2 to stop 3. The min keeps t = 1 at i = 3 with
    // f = 1, landing exactly on the last stop instead of indexing past the array.
    t = std::clamp(t, 0.0, 1.0) * (STOPS.size() - 1);
    const auto i = std::min(static_cast<std::size_t>(t), STOPS.size() - 2);
    const double f = t - static_cast<double>(i);
    return {STOPS[i].r + (STOPS[i + 1].r - STOPS[i].r) * f,
            STOPS[i].g + (STOPS[i + 1].g - STOPS[i].g) * f,
            STOPS[i].b + (STOPS[i + 1].b - STOPS[i].b) * f};
}

// Fill colours that tell home allocations apart from exchange staging, in the memory map and in
// its legend.
constexpr Rgb HOME_COLOUR{0.298, 0.471, 0.659};
constexpr Rgb STAGING_COLOUR{0.961, 0.522, 0.094};

// Switches unit at each binary threshold and keeps one decimal: 1536 gives "1.5 KiB", 3 * 1048576
// gives "3.0 MiB", and anything under 1024 stays in whole bytes.
std::string format_bytes(std::uint64_t bytes) {
    if (bytes >= 1024 * 1024) {
        return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    if (bytes >= 1024) {
        return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / 1024.0);
    }
    return fmt::format("{} B", bytes);
}

// Returns a step of 1, 2 or 5 times a power of ten giving at most `ticks` ticks over `span`.
std::uint64_t tick_step(std::uint64_t span, std::uint64_t ticks) {
    // Tries 1, 2, 5, 10, 20, 50 and so on in turn, and keeps the first that splits span into fewer
    // than ticks steps. For span 37 and ticks 9, steps of 1 and 2 give too many ticks, while 37 /
    // 5 = 7 fits, so the step is 5. A span of 0 gives a step of 1.
    std::uint64_t power = 1;
    while (true) {
        for (const std::uint64_t m : {1ull, 2ull, 5ull}) {
            if (span / (m * power) < ticks) {
                return m * power;
            }
        }
        power *= 10;
    }
}

void set(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Draws s with its baseline at y. align shifts the text left by that fraction of its advance
// width: 0 starts at x, 0.5 centres on x and 1 ends at x.
void text(cairo_t* cr, double x, double y, const std::string& s, double align = 0.0,
          double size = 12) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, s.c_str(), &extents);
    cairo_move_to(cr, x - extents.x_advance * align, y);
    cairo_show_text(cr, s.c_str());
}

// Draws the two plots onto an existing context. It keeps references to the schedule and the live
// bytes, so it must not outlive either of them.
class Painter {
  public:
    Painter(cairo_t* cr, const Schedule& schedule, const LiveBytes& live)
        : cr_(cr), schedule_(schedule), live_(live) {}

    void heat_map(std::uint16_t tile) {
        const std::size_t phases = live_.phases;
        const std::size_t tiles = live_.tiles;
        text(cr_, PLOT_X, HEAT_Y - 12, "live SRAM bytes per tile and phase", 0.0, 14);
        if (phases == 0 || tiles == 0) {
            text(cr_, PLOT_X, HEAT_Y + 20, "no phases");
            return;
        }
        // Caps the raster at one pixel per unit of plot area. For example, 1472 tiles fold into
        // 400 rows, while 50 phases keep 50 columns and are stretched when drawn.
        const auto rows = static_cast<int>(std::min<std::size_t>(tiles, HEAT_H));
        const auto cols = static_cast<int>(std::min<std::size_t>(phases, PLOT_W));
        std::vector<std::uint64_t> bins(
            static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols), 0);
        std::uint64_t top = 0;
        for (std::size_t t = 0; t < tiles; ++t) {
            // Integer scaling maps each tile and phase onto its bin. With 1472 tiles and 400 rows,
            // tile 1471 gives 1471 * 400 / 1472 = 399, the last row. Each bin keeps the largest
            // value that lands in it, and top tracks the largest value over all bins, which the
            // colours are normalised to.
            const std::size_t row = t * static_cast<std::size_t>(rows) / tiles;
            for (std::size_t p = 0; p < phases; ++p) {
                const std::size_t col = p * static_cast<std::size_t>(cols) / phases;
                std::uint64_t& bin = bins[row * static_cast<std::size_t>(cols) + col];
                bin = std::max(bin, live_.at(t, p));
                top = std::max(top, bin);
            }
        }
        // RGB24 pixels are 32-bit words with red, green and blue in the low three bytes, and they
        // are written directly below. cairo requires the flush before its data is touched and
        // mark_dirty afterwards.
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cols, rows);
        cairo_surface_flush(image);
        unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int r = 0; r < rows; ++r) {
            auto* pixel =
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(r) * stride);
            for (int c = 0; c < cols; ++c) {
                const std::uint64_t value = bins[static_cast<std::size_t>(r * cols + c)];
                // Colours are relative to the busiest bin. When every value is zero, top stays 0
                // and the whole map takes the lowest colour instead of dividing by zero.
                const Rgb colour = heat_colour(
                    top == 0 ? 0.0 : static_cast<double>(value) / static_cast<double>(top));
                pixel[c] = (static_cast<std::uint32_t>(colour.r * 255) << 16) |
                           (static_cast<std::uint32_t>(colour.g * 255) << 8) |
                           static_cast<std::uint32_t>(colour.b * 255);
            }
        }
        cairo_surface_mark_dirty(image);
        cairo_save(cr_);
        cairo_translate(cr_, PLOT_X, HEAT_Y);
        // Stretches the small raster over the full plot rectangle. Nearest filtering keeps each
        // bin a sharp block instead of blending it into its neighbours.
        cairo_scale(cr_, PLOT_W / cols, HEAT_H / rows);
        cairo_set_source_surface(cr_, image, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
        cairo_rectangle(cr_, 0, 0, cols, rows);
        cairo_fill(cr_);
        cairo_restore(cr_);
        cairo_surface_destroy(image);

        // Tile axis, tile 0 at the top.
        set(cr_, {0, 0, 0});
        // About nine tile numbers, each centred on the middle of its tile's row.
        const std::uint64_t step = tick_step(tiles, 9);
        for (std::uint64_t t = 0; t < tiles; t += step) {
            const double y =
                HEAT_Y + (static_cast<double>(t) + 0.5) * HEAT_H / static_cast<double>(tiles);
            text(cr_, PLOT_X - 6, y + 4, fmt::format("{}", t), 1.0);
        }
        cairo_save(cr_);
        cairo_translate(cr_, 24, HEAT_Y + HEAT_H / 2);
        cairo_rotate(cr_, -M_PI / 2);
        // The label mentions binning only when folding happened, that is, when the raster has
        // fewer cells than tiles times phases.
        text(cr_, 0, 0, bins.size() == tiles * phases ? "tile" : "tile (max per bin)", 0.5);
        cairo_restore(cr_);
        phase_axis(HEAT_Y + HEAT_H);

        // The tile whose memory map is drawn below.
        const double marker = HEAT_Y + (tile + 0.5) * HEAT_H / static_cast<double>(tiles);
        set(cr_, {0.85, 0.1, 0.1});
        // A red triangle just right of the plot points at the centre of the chosen tile's row,
        // with the tile's number beside it.
        cairo_move_to(cr_, PLOT_X + PLOT_W + 2, marker);
        cairo_line_to(cr_, PLOT_X + PLOT_W + 10, marker - 5);
        cairo_line_to(cr_, PLOT_X + PLOT_W + 10, marker + 5);
        cairo_close_path(cr_);
        cairo_fill(cr_);
        text(cr_, PLOT_X + PLOT_W + 13, marker + 4, fmt::format("tile {}", tile));

        // Colour scale.
        const double bar_x = PLOT_X + PLOT_W + 60;
        // Draws a hundred strips from the top colour down to the bottom one. Each strip is half a
        // unit taller than its step, so antialiased edges leave no gaps. The ends are labelled
        // with top and 0.
        for (int i = 0; i < 100; ++i) {
            set(cr_, heat_colour(1.0 - i / 99.0));
            cairo_rectangle(cr_, bar_x, HEAT_Y + i * HEAT_H / 100.0, 14, HEAT_H / 100.0 + 0.5);
            cairo_fill(cr_);
        }
        set(cr_, {0, 0, 0});
        text(cr_, bar_x + 7, HEAT_Y - 4, format_bytes(top), 0.5, 10);
        text(cr_, bar_x + 7, HEAT_Y + HEAT_H + 12, "0", 0.5, 10);
    }

    void memory_map(std::uint16_t tile) {
        set(cr_, {0, 0, 0});
        text(cr_, PLOT_X, MAP_Y - 12,
             fmt::format("tile {} memory map: address against phase", tile), 0.0, 14);
        // Finds the tile's address range from its allocations. low starts at the largest value so
        // that any allocation replaces it; if high <= low afterwards, nothing is drawn for this
        // tile.
        std::uint64_t low = UINT64_MAX;
        std::uint64_t high = 0;
        for (const Allocation& a : schedule_.allocations) {
            if (a.tile == tile) {
                low = std::min<std::uint64_t>(low, a.address);
                high = std::max(high, a.end());
            }
        }
        const std::size_t phases = live_.phases;
        if (high <= low || phases == 0) {
            text(cr_, PLOT_X, MAP_Y + 20, "no allocations on this tile");
            return;
        }
        // Widens the range outward to 4 KiB boundaries: a low of 0x1234 and a high of 0x5678
        // become 0x1000 and 0x6000.
        low = low / 0x1000 * 0x1000;
        high = (high + 0xfff) / 0x1000 * 0x1000;
        const double span = static_cast<double>(high - low);
        // Maps an address to a y position, with low at the bottom edge and high at the top. x_of
        // maps a phase to the left edge of its column.
        const auto y_of = [&](std::uint64_t address) {
            return MAP_Y + MAP_H - static_cast<double>(address - low) / span * MAP_H;
        };
        const auto x_of = [&](std::size_t phase) {
            return PLOT_X + static_cast<double>(phase) * PLOT_W / static_cast<double>(phases);
        };
        set(cr_, {0.96, 0.96, 0.96});
        cairo_rectangle(cr_, PLOT_X, MAP_Y, PLOT_W, MAP_H);
        cairo_fill(cr_);
        cairo_set_line_width(cr_, 0.6);
        for (const Allocation& a : schedule_.allocations) {
            // An allocation occupies phases from live_from up to, but not including, live_until,
            // clipped to the phases plotted. The loop skips other tiles' allocations and any
            // allocation left empty by clipping.
            const std::size_t until = std::min(a.live_until, phases);
            if (a.tile != tile || a.live_from >= until) {
                continue;
            }
            const double x0 = x_of(a.live_from);
            // Every rectangle is at least one unit wide and tall, so very short-lived or very
            // small allocations stay visible.
            const double width = std::max(1.0, x_of(until) - x0);
            const double y1 = y_of(a.end());
            const double height = std::max(1.0, y_of(a.address) - y1);
            const Rgb colour = a.kind.is_home() ? HOME_COLOUR : STAGING_COLOUR;
            set(cr_, colour, 0.85);
            cairo_rectangle(cr_, x0, y1, width, height);
            // Fills translucently and keeps the path, then strokes it in a darker shade of the
            // same colour so adjacent allocations stay distinct.
            cairo_fill_preserve(cr_);
            set(cr_, {colour.r * 0.6, colour.g * 0.6, colour.b * 0.6});
            cairo_stroke(cr_);
        }
        // The boundaries of the TARN21 memory regions the planners place around.
        const std::array<std::pair<std::uint32_t, const char*>, 4> regions{{
            {TARN21_EXCHANGE_WINDOW_BASE, "exchange window"},
            {TARN21_EXCHANGE_WINDOW_LIMIT, "end of exchange window"},
            {TARN21_INTERLEAVED_MEMORY_BASE, "interleaved"},
            {TARN21_INTERLEAVED_MEMORY_LIMIT, "end of interleaved"},
        }};
        const double dash = 4;
        // Draws a dashed line only for boundaries strictly inside the plotted range. The dash is
        // cleared after each stroke so that later strokes are solid.
        for (const auto& [address, name] : regions) {
            if (address <= low || address >= high) {
                continue;
            }
            set(cr_, {0.3, 0.3, 0.3});
            cairo_set_dash(cr_, &dash, 1, 0);
            cairo_move_to(cr_, PLOT_X, y_of(address));
            cairo_line_to(cr_, PLOT_X + PLOT_W, y_of(address));
            cairo_stroke(cr_);
            cairo_set_dash(cr_, nullptr, 0, 0);
            text(cr_, PLOT_X + PLOT_W + 4, y_of(address) + 4, name, 0.0, 10);
        }
        set(cr_, {0, 0, 0});
        // Chooses the tick step in whole 4 KiB pages. A range of 0x40000 is 64 pages, and
        // tick_step(64, 7) gives 10, so ticks fall every 0xa000, starting from the first multiple
        // of the step at or above low.
        const std::uint64_t step =
            std::max<std::uint64_t>(0x1000, tick_step((high - low) / 0x1000, 7) * 0x1000);
        for (std::uint64_t address = (low + step - 1) / step * step; address <= high;
             address += step) {
            text(cr_, PLOT_X - 6, y_of(address) + 4, fmt::format("{:#x}", address), 1.0, 11);
        }
        cairo_save(cr_);
        cairo_translate(cr_, 18, MAP_Y + MAP_H / 2);
        cairo_rotate(cr_, -M_PI / 2);
        text(cr_, 0, 0, "SRAM address", 0.5);
        cairo_restore(cr_);
        phase_axis(MAP_Y + MAP_H);
        // Legend.
        const double legend_y = MAP_Y + MAP_H + 42;
        set(cr_, HOME_COLOUR);
        cairo_rectangle(cr_, PLOT_X, legend_y - 10, 14, 10);
        cairo_fill(cr_);
        set(cr_, {0, 0, 0});
        text(cr_, PLOT_X + 20, legend_y, "home");
        set(cr_, STAGING_COLOUR);
        cairo_rectangle(cr_, PLOT_X + 80, legend_y - 10, 14, 10);
        cairo_fill(cr_);
        set(cr_, {0, 0, 0});
        text(cr_, PLOT_X + 100, legend_y, "exchange staging");
    }

  private:
    void phase_axis(double y) {
        set(cr_, {0, 0, 0});
        const std::size_t phases = live_.phases;
        const std::uint64_t step = tick_step(phases, 12);
        for (std::uint64_t p = 0; p < phases; p += step) {
            // Each phase tick is centred on its column, which lines up with the heat map's columns
            // whenever the phases fit without binning.
            const double x =
                PLOT_X + (static_cast<double>(p) + 0.5) * PLOT_W / static_cast<double>(phases);
            text(cr_, x, y + 14, fmt::format("{}", p), 0.5, 11);
        }
        text(cr_, PLOT_X + PLOT_W / 2, y + 30, "phase", 0.5);
    }

    cairo_t* cr_;
    const Schedule& schedule_;
    const LiveBytes& live_;
};

}  // namespace

std::expected<PictureFormat, std::string> picture_format(const std::string& path) {
    // Compares the suffix with the path's end, character by character from the back. Only the
    // path's characters are lowered, so "PLOT.SVG" and "plot.svg" both match.
    const auto ends_with = [&path](std::string_view suffix) {
        return path.size() >= suffix.size() &&
               std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    };
    if (ends_with(".svg")) {
        return PictureFormat::Svg;
    }
    if (ends_with(".png")) {
        return PictureFormat::Png;
    }
    return std::unexpected(fmt::format("--plot: {} must end in .svg or .png", path));
}

std::expected<void, std::string> draw_memory_picture(const std::string& path, PictureFormat format,
                                                     const Schedule& schedule,
                                                     const LiveBytes& live, std::uint16_t tile,
                                                     const std::string& title) {
    // An SVG surface writes to path itself. A PNG is drawn on an in-memory image surface and
    // written out after drawing.
    cairo_surface_t* surface =
        format == PictureFormat::Svg
            ? cairo_svg_surface_create(path.c_str(), WIDTH, HEIGHT)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(WIDTH),
                                         static_cast<int>(HEIGHT));
    // Destroys the surface on every return, including the early error return just below.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(
        surface, &cairo_surface_destroy);
    // A failure to create the surface shows up as a status on the returned surface, so the status
    // is checked before any drawing.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(fmt::format("cannot write {}: {}", path,
                                           cairo_status_to_string(cairo_surface_status(surface))));
    }
    cairo_t* cr = cairo_create(surface);
    // Paints the whole page white before anything else is drawn, so both formats get the same
    // background.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, PLOT_X, 26, title, 0.0, 16);
    Painter painter(cr, schedule, live);
    painter.heat_map(tile);
    painter.memory_map(tile);
    // The context's status is read before the context is destroyed. It records the first failure
    // of any drawing call.
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    cairo_status_t status = drawn;
    // The PNG is written only when drawing succeeded, and finish completes the surface's output.
    // The surface's own status is consulted only if nothing failed earlier, so the error reported
    // is always the first one.
    if (status == CAIRO_STATUS_SUCCESS && format == PictureFormat::Png) {
        status = cairo_surface_write_to_png(surface, path.c_str());
    }
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_status(surface);
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        return std::unexpected(
            fmt::format("cannot write {}: {}", path, cairo_status_to_string(status)));
    }
    return {};
}

// Frees cairo's static caches first, then shuts down fontconfig. Every surface and context must
// already be destroyed.
void release_picture_caches() {
    cairo_debug_reset_static_data();
    FcFini();
}

}  // namespace tarn::tool
