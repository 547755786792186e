/*
 * Appends JSON text to one growing buffer whose string size is its capacity and whose `size_`
 * marks the written part: callers ask for room, write into it, then commit the new end.
 * append_quoted escapes text into a single room sized for the worst case and replaces broken
 * UTF-8, so the document always parses. The writer keeps one Level per open object or array to
 * know whether a comma is due and whether elements go on their own lines, and after_key_ lets the
 * value that follows a key skip that separator. take hands over the finished text and resets both.
 */
#include "compiler/json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "compiler/model/fresh_memory.hpp"

namespace tarn::json_detail {

namespace {

// Returns the length of the valid UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not form one (overlong forms, surrogates and values above U+10FFFF
// included, which strict JSON readers refuse).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t code = 0;
    // The lead byte fixes the length and gives the first payload bits. Leads 0xc0 and 0xc1 are
    // left out because they could only start overlong two-byte forms, and leads above 0xf4 could
    // only reach past U+10FFFF. Example: 0xc3 0xa9 gives code (0x03 << 6) | 0x29 = 0xe9, length 2.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // from reading past the end.
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    // Three- and four-byte forms can still encode values that a shorter form would hold, which the
    // lead-byte ranges alone cannot catch.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff) {
        return 0;
    }
    return length;
}

// Characters written as they are: printable ASCII other than the quote and the backslash.
constexpr std::array<bool, 256> PLAIN = [] {
    // Control bytes below 0x20 and every byte from 0x80 up stay false, so they take the slower
    // escaping and UTF-8 checks in append_quoted.
    std::array<bool, 256> plain{};
    for (std::size_t c = 0x20; c < 0x80; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}();

}  // namespace

void append_quoted(JsonBuffer& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    // No character becomes more than six ("\u00XX", "\ufffd"), so one room holds it all.
    char* at = out.room(text.size() * 6 + 2);
    *at++ = '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        // Copies the longest run of plain bytes with one memcpy, then handles the single byte that
        // ended the run.
        while (i < text.size() && PLAIN[static_cast<unsigned char>(text[i])]) {
            ++i;
        }
        if (i != run) {
            std::memcpy(at, text.data() + run, i - run);
            at += i - run;
        }
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            *at++ = '\\';
            *at++ = static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            std::memcpy(at, "\\u00", 4);
            at[4] = HEX[c >> 4];
            at[5] = HEX[c & 0xfu];
            at += 6;
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(text, i); length != 0) {
            std::memcpy(at, text.data() + i, length);
            at += length;
            i += length;
        } else {
            std::memcpy(at, "\\ufffd", 6);
            at += 6;
            ++i;
        }
    }
    *at++ = '"';
    out.commit(at);
}

void JsonBuffer::reserve(std::size_t capacity) {
    // The string's size is the capacity here, so a smaller request never shrinks it, and
    // reserve(0) from an unsized writer does nothing.
    if (capacity <= text_.size()) {
        return;
    }
    // The new tail is left unwritten rather than filled: every character of it is
    // written before it is read.
    text_.resize_and_overwrite(capacity, [](char*, std::size_t size) { return size; });
    detail::offer_huge_pages(text_.data(), capacity);
}

// Example: asking an empty buffer for 10 characters reserves 4096; with 4096 in all and 4000
// written, asking for 200 reserves 8192.
void JsonBuffer::grow(std::size_t count) {
    // Doubling keeps the copies linear in the document.
    reserve(std::max({text_.size() * 2, size_ + count, std::size_t{4096}}));
}

std::string JsonBuffer::take() {
    // Drops the unwritten tail so that the result holds exactly the committed characters.
    text_.resize(size_);
    std::string result = std::move(text_);
    // Puts the moved-from string into a known empty state so the buffer can be used again.
    text_.clear();
    size_ = 0;
    return result;
}

void JsonWriter::separate() {
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    // Every element but the first in a level is preceded by a comma. In an item-per-line level a
    // newline follows that comma.
    if (!level.first) {
        out_.put(',');
    }
    if (level.item_per_line) {
        out_.put('\n');
    }
    level.first = false;
}

void JsonWriter::begin_object(bool item_per_line) {
    before_value();
    out_.put('{');
    levels_.push_back(Level{.first = true, .item_per_line = item_per_line});
}

void JsonWriter::end_object() {
    // The closing newline is written only when some element was written, so an empty item-per-line
    // object stays {}.
    if (levels_.back().item_per_line && !levels_.back().first) {
        out_.put('\n');
    }
    levels_.pop_back();
    out_.put('}');
}

void JsonWriter::begin_array(bool item_per_line) {
    before_value();
    out_.put('[');
    levels_.push_back(Level{.first = true, .item_per_line = item_per_line});
}

void JsonWriter::end_array() {
    if (levels_.back().item_per_line && !levels_.back().first) {
        out_.put('\n');
    }
    levels_.pop_back();
    out_.put(']');
}

void JsonWriter::text_key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_.put(':');
    // Like key, this leaves after_key_ set, so the value that follows is written without a
    // separator.
    after_key_ = true;
}

void JsonWriter::value(std::string_view text) {
    before_value();
    append_quoted(out_, text);
}

void JsonWriter::null() {
    before_value();
    out_.put(std::string_view("null"));
}

std::string JsonWriter::take() {
    // Adds the final newline and drops any levels still open, so the writer starts afresh. Nothing
    // here closes those levels.
    out_.put('\n');
    levels_.clear();
    after_key_ = false;
    return out_.take();
}

}  // namespace tarn::json_detail
