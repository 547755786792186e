// A streaming JSON writer for the fixed-order documents of tarn/json.hpp.
//
// Whole-card schedules hold hundreds of thousands of records; building a document tree
// first would double the memory and the time, and a tree keyed by name would not keep
// the field order the files promise. The writer appends straight to one growing buffer:
// numbers are formatted in place and text is copied in runs, never through a string of
// its own.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::json_detail {

// The characters of a document being written. The string's size is its capacity; only
// the first `size_` characters are written, so growing never fills the rest first.
class JsonBuffer {
  public:
    // Returns room for at least `count` more characters at the end of the written part.
    char* room(std::size_t count) {
        if (text_.size() - size_ < count) {
            grow(count);
        }
        return text_.data() + size_;
    }
    // Marks everything up to `end` (inside the last room) as written.
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - text_.data()); }

    void put(char c) {
        *room(1) = c;
        ++size_;
    }
    void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        size_ += text.size();
    }
    void put(std::uint64_t number) {
        char* at = room(20);  // the digits of 2^64 - 1
        commit(std::to_chars(at, at + 20, number).ptr);
    }

    // Makes room for `capacity` characters in all. A room made once is cheaper than
    // doubling: each growth copies everything written so far into fresh pages. Room never
    // written is never touched, so a generous bound costs address space, not memory.
    void reserve(std::size_t capacity);

    // Returns the written characters and leaves the buffer empty.
    [[nodiscard]] std::string take();

  private:
    void grow(std::size_t count);

    std::string text_;
    std::size_t size_{0};
};

// One of the format's own keys, written as it is: the check that it needs no escaping is
// made when the program is compiled, so writing it is a copy of known length.
class Key {
  public:
    template <std::size_t N>
    consteval Key(const char (&name)[N])  // NOLINT(google-explicit-constructor)
        : text_(name, N - 1) {
        for (const char c : text_) {
            if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
                throw "a key must be printable ASCII without quotes or backslashes";
            }
        }
    }
    [[nodiscard]] constexpr std::string_view text() const { return text_; }

  private:
    std::string_view text_;
};

class JsonWriter {
  public:
    // Makes room for `capacity` characters at once (see JsonBuffer::reserve).
    explicit JsonWriter(std::size_t capacity = 0) { out_.reserve(capacity); }

    // Opens an object or array; with `item_per_line` each element starts on a new line.
    void begin_object(bool item_per_line = false);
    void end_object();
    void begin_array(bool item_per_line = false);
    void end_array();

    // Writes the key of the next member of the open object.
    void key(Key name) {
        before_value();
        const std::string_view text = name.text();
        char* at = out_.room(text.size() + 3);
        *at++ = '"';
        std::memcpy(at, text.data(), text.size());
        at += text.size();
        *at++ = '"';
        *at++ = ':';
        out_.commit(at);
        after_key_ = true;
    }
    // Writes a key that is not one of the format's own, escaped as text is.
    void text_key(std::string_view name);
    void value(std::uint64_t number) {
        before_value();
        out_.put(number);
    }
    void value(std::string_view text);
    void null();

    template <class T>
    void field(Key name, const T& v) {
        key(name);
        value(v);
    }
    // Writes an array of unsigned integers on one line.
    template <class Range>
    void numbers(Key name, const Range& range) {
        key(name);
        before_value();
        out_.put('[');
        bool first = true;
        for (const auto& number : range) {
            if (!first) {
                out_.put(',');
            }
            first = false;
            out_.put(static_cast<std::uint64_t>(number));
        }
        out_.put(']');
    }

    // Returns the document, ending in a newline, and leaves the writer empty.
    [[nodiscard]] std::string take();

  private:
    struct Level {
        bool first{true};
        bool item_per_line{false};
    };
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        separate();
    }
    void separate();

    JsonBuffer out_;
    std::vector<Level> levels_;
    bool after_key_{false};
};

// Appends `text` as a quoted JSON string, replacing each byte that is not part of valid
// UTF-8 with U+FFFD so the document always parses.
void append_quoted(JsonBuffer& out, std::string_view text);

}  // namespace tarn::json_detail
