// A vector that keeps up to N elements inside itself, for the short lists of every command
// (inputs, arguments, input addresses).
//
// A whole-card plan holds millions of commands, each with three such lists, so their size
// is most of a command's. The elements share their bytes with the heap pointer of a longer
// list, and size and capacity are 32 bits: a list of two tensor ids is 24 bytes, a list of
// up to three words 24 bytes. Only trivially copyable elements are allowed, so copies are
// plain byte copies and the inline bytes need no destruction.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarn {

template <class T, std::size_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "InlineVector holds trivially copyable elements only");
    static_assert(N > 0 && N <= std::numeric_limits<std::uint32_t>::max());

  public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    InlineVector() noexcept = default;
    explicit InlineVector(size_type count) { resize(count); }
    InlineVector(size_type count, const T& value) { assign(count, value); }
    InlineVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    template <std::input_iterator It>
    InlineVector(It first, It last) {
        assign(first, last);
    }
    InlineVector(const InlineVector& other) { copy_from(other); }
    InlineVector(InlineVector&& other) noexcept { take(other); }
    InlineVector& operator=(const InlineVector& other) {
        if (this != &other) {
            clear();
            copy_from(other);
        }
        return *this;
    }
    InlineVector& operator=(InlineVector&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    InlineVector& operator=(std::initializer_list<T> values) {
        assign(values.begin(), values.end());
        return *this;
    }
    ~InlineVector() { release(); }

    void assign(size_type count, const T& value) {
        const T fill = value;  // `value` may be an element
        clear();
        reserve(count);
        std::uninitialized_fill_n(data(), count, fill);
        size_ = static_cast<std::uint32_t>(count);  // reserve checked the bound
    }
    template <std::input_iterator It>
    void assign(It first, It last) {
        clear();
        if constexpr (std::forward_iterator<It>) {
            reserve(static_cast<size_type>(std::distance(first, last)));
        }
        for (; first != last; ++first) {
            emplace_back(*first);
        }
    }
    void assign(std::initializer_list<T> values) { assign(values.begin(), values.end()); }

    [[nodiscard]] size_type size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] size_type capacity() const noexcept { return capacity_; }
    [[nodiscard]] static constexpr size_type max_size() noexcept {
        return std::numeric_limits<std::uint32_t>::max();
    }

    [[nodiscard]] T* data() noexcept {
        return on_heap() ? storage_.heap : std::launder(reinterpret_cast<T*>(storage_.bytes));
    }
    [[nodiscard]] const T* data() const noexcept {
        return on_heap() ? storage_.heap : std::launder(reinterpret_cast<const T*>(storage_.bytes));
    }
    [[nodiscard]] iterator begin() noexcept { return data(); }
    [[nodiscard]] iterator end() noexcept { return data() + size_; }
    [[nodiscard]] const_iterator begin() const noexcept { return data(); }
    [[nodiscard]] const_iterator end() const noexcept { return data() + size_; }
    [[nodiscard]] const_iterator cbegin() const noexcept { return begin(); }
    [[nodiscard]] const_iterator cend() const noexcept { return end(); }

    [[nodiscard]] T& operator[](size_type i) noexcept { return data()[i]; }
    [[nodiscard]] const T& operator[](size_type i) const noexcept { return data()[i]; }
    [[nodiscard]] T& front() noexcept { return data()[0]; }
    [[nodiscard]] const T& front() const noexcept { return data()[0]; }
    [[nodiscard]] T& back() noexcept { return data()[size_ - 1]; }
    [[nodiscard]] const T& back() const noexcept { return data()[size_ - 1]; }

    // Like std::vector, a size past max_size() throws std::length_error.
    void reserve(size_type count) {
        if (count <= capacity_) {
            return;
        }
        if (count > max_size()) {
            throw std::length_error("InlineVector::reserve");
        }
        T* grown = static_cast<T*>(::operator new(count * sizeof(T)));
        const std::uint32_t kept = size_;
        if (kept > 0) {
            std::memcpy(static_cast<void*>(grown), data(), kept * sizeof(T));
        }
        release();
        storage_.heap = grown;
        capacity_ = static_cast<std::uint32_t>(count);
        size_ = kept;
    }

    template <class... Args>
    T& emplace_back(Args&&... args) {
        // Made before growing, since the arguments may refer to an element.
        const T value(std::forward<Args>(args)...);
        if (size_ == capacity_) {
            reserve(std::max<size_type>(size_type{capacity_} * 2, size_type{size_} + 1));
        }
        T* slot = ::new (static_cast<void*>(data() + size_)) T(value);
        ++size_;
        return *slot;
    }
    void push_back(const T& value) { emplace_back(value); }
    // Inserts [first, last), which must not point into this list, before `position`.
    template <std::forward_iterator It>
    iterator insert(const_iterator position, It first, It last) {
        const auto at = static_cast<size_type>(position - begin());
        const auto count = static_cast<size_type>(std::distance(first, last));
        if (size_type{size_} + count > capacity_) {
            reserve(std::max<size_type>(size_type{size_} + count, size_type{capacity_} * 2));
        }
        T* const place = data() + at;
        std::memmove(static_cast<void*>(place + count), place, (size_ - at) * sizeof(T));
        for (T* out = place; first != last; ++first, ++out) {
            ::new (static_cast<void*>(out)) T(*first);
        }
        size_ = static_cast<std::uint32_t>(size_ + count);  // reserve checked the bound
        return place;
    }
    void pop_back() noexcept { --size_; }
    void clear() noexcept { size_ = 0; }
    void resize(size_type count) { resize(count, T{}); }
    void resize(size_type count, const T& value) {
        if (count > size_) {
            const T fill = value;  // `value` may be an element
            reserve(count);
            std::uninitialized_fill_n(data() + size_, count - size_, fill);
        }
        size_ = static_cast<std::uint32_t>(count);  // reserve checked the bound
    }

    friend bool operator==(const InlineVector& a, const InlineVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend auto operator<=>(const InlineVector& a,
                            const InlineVector& b) requires std::three_way_comparable<T> {
        return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    [[nodiscard]] bool on_heap() const noexcept { return capacity_ > N; }

    void release() noexcept {
        if (on_heap()) {
            ::operator delete(storage_.heap);
            capacity_ = N;
        }
        size_ = 0;
    }
    // Into an empty inline list.
    void copy_from(const InlineVector& other) {
        reserve(other.size_);
        if (other.size_ > 0) {
            std::memcpy(static_cast<void*>(data()), other.data(), other.size_ * sizeof(T));
        }
        size_ = other.size_;
    }
    // Into an empty inline list; leaves `other` empty and inline.
    void take(InlineVector& other) noexcept {
        if (other.on_heap()) {
            storage_.heap = other.storage_.heap;
            capacity_ = other.capacity_;
            other.capacity_ = N;
        } else if (other.size_ > 0) {
            std::memcpy(storage_.bytes, other.storage_.bytes, other.size_ * sizeof(T));
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    union Storage {
        alignas(T) unsigned char bytes[N * sizeof(T)];
        T* heap;
    } storage_{};
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = N;
};

}  // namespace tarn
