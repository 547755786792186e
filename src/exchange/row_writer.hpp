// Appends words to a Row being assembled. The plan builders emit at most six words per
// row, so running out of room is a bug in this module, never a consequence of input.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "tarn/exchange/plans.hpp"

namespace tarn::exchange::detail {

class RowWriter {
  public:
    void push(std::uint32_t word) noexcept {
        assert(size_ < ROW_WORDS);
        if (size_ < ROW_WORDS) {
            row_[size_++] = word;
        }
    }
    [[nodiscard]] const Row& row() const noexcept { return row_; }

  private:
    Row row_{};
    std::size_t size_ = 0;
};

}  // namespace tarn::exchange::detail
