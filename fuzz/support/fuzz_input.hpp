// Decoding a fuzzer's bytes into structured inputs, and stopping loudly on a broken promise.
//
// The fuzz targets run in two builds: under libFuzzer with clang, and as a plain corpus
// replay built by the project's own compiler. Both must read a corpus file into exactly the
// same input, so the targets decode through this small reader rather than a decoder that
// ships with one toolchain only. Reading past the end yields zeros, so every byte string is
// a valid input and a shorter file is a prefix of a longer one's decoding. Targets read
// each value in its own statement: the order in which a call's arguments are evaluated
// differs between compilers, and with it the decoding.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>

namespace tarn::fuzz {

class FuzzInput {
  public:
    explicit FuzzInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Returns the next sizeof(T) bytes as a little-endian unsigned value (zeros past the end).
    template <std::unsigned_integral T>
    T next() {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value = static_cast<T>(value | static_cast<T>(T{byte()} << (8 * i)));
        }
        return value;
    }

    // Returns a value in [low, high], taking as few bytes as the span needs.
    template <std::unsigned_integral T>
    T in_range(T low, T high) {
        if (low >= high) {
            return low;
        }
        const std::uint64_t span = std::uint64_t{high} - low;
        std::uint64_t raw = 0;
        for (std::uint64_t covered = 0; covered < span; covered = (covered << 8) | 0xff) {
            raw = (raw << 8) | byte();
        }
        if (span == std::numeric_limits<std::uint64_t>::max()) {
            return static_cast<T>(raw);
        }
        return static_cast<T>(low + raw % (span + 1));
    }

    bool boolean() { return (byte() & 1) != 0; }

    // Returns true once in `n` draws on uniform bytes; used to sprinkle extreme values.
    bool one_in(std::uint8_t n) { return n <= 1 || byte() % n == 0; }

    [[nodiscard]] bool empty() const { return position_ >= bytes_.size(); }
    [[nodiscard]] std::size_t remaining() const { return empty() ? 0 : bytes_.size() - position_; }

  private:
    std::uint8_t byte() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// What the current input decoded to, printed with a broken invariant; targets set it where
// the raw bytes alone would not tell a reader what was called.
inline std::string& fuzz_context() {
    static std::string context;
    return context;
}

// Reports a broken invariant and aborts, which both libFuzzer and the replay test record as
// a failure with the input that caused it.
[[noreturn]] inline void invariant_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, condition);
    if (!fuzz_context().empty()) {
        std::fprintf(stderr, "input: %s\n", fuzz_context().c_str());
    }
    std::abort();
}

}  // namespace tarn::fuzz

#define FUZZ_CHECK(condition)                                               \
    do {                                                                    \
        if (!(condition)) {                                                 \
            ::tarn::fuzz::invariant_failed(#condition, __FILE__, __LINE__); \
        }                                                                   \
    } while (false)
