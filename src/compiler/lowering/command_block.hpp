// The lowered commands of a whole lowering, in one block.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "compiler/model/fresh_memory.hpp"
#include "tarn/lowering.hpp"

namespace tarn::lowering {

// Every lowered command of a lowering in one block, each compute phase in a stretch of its
// own: the phases fill their stretches side by side, and a whole-card lowering's hundreds
// of megabytes of commands are faulted in as a few large pages rather than thousands of
// small blocks. Only the commands built are destroyed, so a phase that fails part way
// leaves nothing behind.
class CommandBlock {
  public:
    // Stretch c holds `counts[c]` commands.
    explicit CommandBlock(std::span<const std::size_t> counts)
        : begin_(counts.size() + 1, 0), built_(counts.size(), 0) {
        for (std::size_t c = 0; c < counts.size(); ++c) {
            begin_[c + 1] = begin_[c] + counts[c];
        }
        if (begin_.back() != 0) {
            commands_ = std::allocator<LoweredComputeCommand>().allocate(begin_.back());
            detail::prepare_for_writing(commands_, begin_.back() * sizeof(LoweredComputeCommand));
        }
    }
    CommandBlock(const CommandBlock&) = delete;
    CommandBlock& operator=(const CommandBlock&) = delete;
    ~CommandBlock() {
        // Stretches are destroyed side by side: millions of commands each drop their
        // references. A worker that cannot be started leaves the rest to this thread.
        const auto destroy = [this](std::size_t c) {
            std::destroy_n(commands_ + begin_[c], built_[c]);
            built_[c] = 0;
        };
        try {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, built_.size(), STRETCH_GRAIN),
                              [&](const tbb::blocked_range<std::size_t>& stretches) {
                                  for (std::size_t c = stretches.begin(); c != stretches.end();
                                       ++c) {
                                      destroy(c);
                                  }
                              });
        } catch (...) {
        }
        for (std::size_t c = 0; c < built_.size(); ++c) {
            destroy(c);
        }
        if (commands_ != nullptr) {
            std::allocator<LoweredComputeCommand>().deallocate(commands_, begin_.back());
        }
    }

    // Builds the next command of stretch `c`; one thread fills each stretch, in order.
    void append(std::size_t c, LoweredComputeCommand command) {
        std::construct_at(commands_ + begin_[c] + built_[c], std::move(command));
        ++built_[c];
    }
    // Returns the first command of stretch `c`.
    [[nodiscard]] const LoweredComputeCommand* stretch(std::size_t c) const {
        return commands_ + begin_[c];
    }

  private:
    // Stretches per task when the block is destroyed.
    static constexpr std::size_t STRETCH_GRAIN = 16;

    std::vector<std::size_t> begin_;
    std::vector<std::size_t> built_;
    LoweredComputeCommand* commands_ = nullptr;
};

}  // namespace tarn::lowering
