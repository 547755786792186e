/*
 * Emulates each tile's SRAM as a zeroed host buffer created the first time it is needed. sram
 * returns a tile's image and creates it if absent; existing_sram and touched_tiles only look at
 * images that already exist; write and read copy bytes after a bounds check. Each slot is an
 * atomic pointer, so threads can create and use different tiles' images at once, and one mutex
 * serializes creation.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tarn/emulate.hpp"

namespace tarn {

// Every slot starts null because make_unique value-initializes the array. A moved-from card has a
// null images_, which the destructor checks.
EmulatedCard::EmulatedCard(std::uint16_t tile_count)
    : tile_count_(tile_count),
      images_(std::make_unique<std::atomic<std::uint8_t*>[]>(tile_count)),
      create_(std::make_unique<std::mutex>()) {}

EmulatedCard::~EmulatedCard() {
    if (images_ == nullptr) {
        return;  // moved from
    }
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
        std::free(images_[tile].load(std::memory_order_relaxed));
    }
}

EmulationResult<std::span<std::uint8_t>> EmulatedCard::sram(std::uint16_t tile) {
    if (tile >= tile_count_) {
        return emulation_error(
            fmt::format("tile {} is not on a card of {} tiles", tile, tile_count_));
    }
    std::atomic<std::uint8_t*>& slot = images_[tile];
    // Double-checked creation. The acquire load pairs with the release store below, so a thread
    // that sees the pointer also sees the zeroed bytes. Under the lock a relaxed reload is enough,
    // because the mutex orders it after any earlier creator's store.
    std::uint8_t* image = slot.load(std::memory_order_acquire);
    if (image == nullptr) {
        const std::lock_guard lock(*create_);
        image = slot.load(std::memory_order_relaxed);
        if (image == nullptr) {
            // Zeroed pages come from the system untouched: an image costs only what a
            // program writes, which keeps whole-card runs within host memory.
            image = static_cast<std::uint8_t*>(std::calloc(EMULATED_TILE_SRAM_BYTES, 1));
            if (image == nullptr) {
                return emulation_error(
                    fmt::format("no host memory for the image of tile {}", tile));
            }
            slot.store(image, std::memory_order_release);
        }
    }
    return std::span<std::uint8_t>(image, EMULATED_TILE_SRAM_BYTES);
}

std::span<const std::uint8_t> EmulatedCard::existing_sram(std::uint16_t tile) const noexcept {
    if (tile >= tile_count_) {
        return {};
    }
    const std::uint8_t* image = images_[tile].load(std::memory_order_acquire);
    if (image == nullptr) {
        return {};
    }
    return {image, EMULATED_TILE_SRAM_BYTES};
}

// Counts the tiles whose image exists. While other threads are creating images, the count is only
// a snapshot.
std::size_t EmulatedCard::touched_tiles() const noexcept {
    std::size_t touched = 0;
    for (std::size_t tile = 0; tile < tile_count_; ++tile) {
        touched += images_[tile].load(std::memory_order_acquire) != nullptr ? 1U : 0U;
    }
    return touched;
}

namespace {

EmulationResult<void> check_range(std::uint16_t tile, std::uint32_t address, std::size_t bytes) {
    // Testing the address first keeps the subtraction from wrapping. With S the SRAM size: address
    // S with 0 bytes passes, address S with 1 byte fails, and address S+1 fails whatever the
    // count.
    if (address > EMULATED_TILE_SRAM_BYTES || bytes > EMULATED_TILE_SRAM_BYTES - address) {
        return emulation_error(
            fmt::format("tile {}: {} bytes at 0x{:x} pass the end of tile "
                        "SRAM at 0x{:x}",
                        tile, bytes, address, EMULATED_TILE_SRAM_BYTES));
    }
    return {};
}

}  // namespace

EmulationResult<void> EmulatedCard::write(std::uint16_t tile, std::uint32_t address,
                                          std::span<const std::uint8_t> bytes) {
    // The range is checked before sram, so a bad address never creates an image; sram reports a
    // bad tile. An empty write still creates the tile's image.
    if (auto checked = check_range(tile, address, bytes.size()); !checked) {
        return checked;
    }
    auto image = sram(tile);
    if (!image) {
        return std::unexpected(image.error());
    }
    // memcpy is skipped for an empty span, whose data pointer may be null.
    if (!bytes.empty()) {
        std::memcpy(image->data() + address, bytes.data(), bytes.size());
    }
    return {};
}

EmulationResult<void> EmulatedCard::read(std::uint16_t tile, std::uint32_t address,
                                         std::span<std::uint8_t> bytes) const {
    // The tile is checked here because existing_sram returns an empty span both for a bad tile and
    // for a tile never written.
    if (tile >= tile_count_) {
        return emulation_error(
            fmt::format("tile {} is not on a card of {} tiles", tile, tile_count_));
    }
    if (auto checked = check_range(tile, address, bytes.size()); !checked) {
        return checked;
    }
    const std::span<const std::uint8_t> image = existing_sram(tile);
    // An untouched tile reads as zeros, as its calloc'd image would, without the image being
    // created.
    if (image.empty()) {
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    } else if (!bytes.empty()) {
        std::memcpy(bytes.data(), image.data() + address, bytes.size());
    }
    return {};
}

}  // namespace tarn
