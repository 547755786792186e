// A stable sort by an unsigned integer key for the verifier's per-tile lists: thousands of
// records sorted once per tile, where comparing costs a dozen mispredicted branches a
// record and counting costs a few passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarn::detail {

// Sorts `values` by key(value) (an unsigned integer of up to 64 bits), keeping equal keys
// in their order: a byte at a time from the least significant, skipping the bytes in which
// every key agrees, so keys below 2^16 cost two passes whatever their type. `scratch` is
// working space the caller keeps from call to call.
template <class T, class Key>
void radix_sort(std::vector<T>& values, std::vector<T>& scratch, Key key) {
    std::uint64_t any = 0;
    std::uint64_t every = ~std::uint64_t{0};
    for (const T& value : values) {
        const std::uint64_t k = key(value);
        any |= k;
        every &= k;
    }
    const std::uint64_t varying = any ^ every;
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xFF) == 0) {
            continue;
        }
        std::array<std::size_t, 256> next{};
        for (const T& value : values) {
            ++next[(key(value) >> shift) & 0xFF];
        }
        std::size_t place = 0;
        for (std::size_t& slot : next) {
            place += std::exchange(slot, place);
        }
        scratch.resize(values.size());
        for (const T& value : values) {
            scratch[next[(key(value) >> shift) & 0xFF]++] = value;
        }
        values.swap(scratch);
    }
}

}  // namespace tarn::detail
