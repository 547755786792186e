// Kernel and role names that cost nothing to copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

// A kernel or role name that is either a string literal (kept as a view, never copied) or
// an owned string (shared, so copying a command never copies its text). Planners emit
// thousands of commands with the same few literal names. Sixteen bytes: the characters
// and a length whose top bit marks owned text, whose reference count sits in the same
// block just before the characters.
class Label {
  public:
    Label() = default;
    template <std::size_t N>
    Label(const char (&literal)[N])  // NOLINT(google-explicit-constructor)
        : data_(literal), size_(N - 1) {}
    Label(std::string owned);  // NOLINT(google-explicit-constructor)
    // Copies and destruction are inline so that a literal label, by far the most common,
    // costs no call; only owned text goes out of line for its reference count.
    Label(const Label& other) noexcept : data_(other.data_), size_(other.size_) { retain(); }
    Label(Label&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = "";
        other.size_ = 0;
    }
    Label& operator=(const Label& other) noexcept {
        if (this != &other) {
            other.retain();
            release();
            data_ = other.data_;
            size_ = other.size_;
        }
        return *this;
    }
    Label& operator=(Label&& other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = "";
            other.size_ = 0;
        }
        return *this;
    }
    ~Label() { release(); }

    // Returns a label owning a copy of `text`, with no string in between.
    static Label copy(std::string_view text);

    // Returns a label viewing text with static storage duration, without copying it.
    static Label from_static(std::string_view text) {
        Label label;
        label.data_ = text.data();
        label.size_ = text.size() & ~OWNED;
        return label;
    }

    [[nodiscard]] std::string_view view() const { return {data_, size_ & ~OWNED}; }
    [[nodiscard]] std::string str() const { return std::string(view()); }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

    bool operator==(const Label& other) const { return view() == other.view(); }
    bool operator==(std::string_view other) const { return view() == other; }
    // An exact match for literals, which would otherwise convert to Label and to
    // string_view equally well.
    template <std::size_t N>
    bool operator==(const char (&literal)[N]) const {
        return view() == std::string_view(literal, N - 1);
    }
    auto operator<=>(const Label& other) const { return view() <=> other.view(); }

  private:
    static constexpr std::size_t OWNED = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

    // Takes one more reference to owned text, or drops one and frees the text with the last
    // (leaving the label empty).
    void retain() const noexcept {
        if ((size_ & OWNED) != 0) {
            retain_owned();
        }
    }
    void release() noexcept {
        if ((size_ & OWNED) != 0) {
            release_owned();
        }
    }
    void retain_owned() const noexcept;
    void release_owned() noexcept;

    const char* data_ = "";
    std::size_t size_ = 0;
};

}  // namespace tarn
