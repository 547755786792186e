#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "tarn/schedule.hpp"

namespace tarn {

namespace {

using References = std::atomic<std::size_t>;

// Owned text is one block: the reference count, then the characters. new[] aligns the
// block for any type, so the count at its start is aligned too.
constexpr std::size_t HEADER =
    sizeof(References) < alignof(std::max_align_t) ? alignof(std::max_align_t) : sizeof(References);

References& references_of(const char* text) {
    return *std::launder(reinterpret_cast<References*>(const_cast<char*>(text) - HEADER));
}

}  // namespace

Label::Label(std::string owned) : Label(copy(owned)) {}

Label Label::copy(std::string_view text) {
    char* block = new char[HEADER + text.size()];
    new (block) References(1);
    std::memcpy(block + HEADER, text.data(), text.size());
    Label label;
    label.data_ = block + HEADER;
    label.size_ = text.size() | OWNED;
    return label;
}

void Label::retain_owned() const noexcept {
    references_of(data_).fetch_add(1, std::memory_order_relaxed);
}

void Label::release_owned() noexcept {
    References& references = references_of(data_);
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        references.~References();
        delete[](const_cast<char*>(data_) - HEADER);
    }
    data_ = "";
    size_ = 0;
}

}  // namespace tarn
