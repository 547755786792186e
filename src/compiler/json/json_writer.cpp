#include "compiler/json/json_writer.hpp"

#include <charconv>
#include <cstddef>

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
    if (text.size() - i < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0u) != 0x80u) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (overlong || surrogate || code > 0x10ffff) {
        return 0;
    }
    return length;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xfu]);
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(text, i); length != 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out.append("\\ufffd");
            ++i;
        }
    }
    out.push_back('"');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    if (!level.first) {
        out_.push_back(',');
    }
    if (level.item_per_line) {
        out_.push_back('\n');
    }
    level.first = false;
}

void JsonWriter::begin_object(bool item_per_line) {
    before_value();
    out_.push_back('{');
    levels_.push_back(Level{.first = true, .item_per_line = item_per_line});
}

void JsonWriter::end_object() {
    if (levels_.back().item_per_line && !levels_.back().first) {
        out_.push_back('\n');
    }
    levels_.pop_back();
    out_.push_back('}');
}

void JsonWriter::begin_array(bool item_per_line) {
    before_value();
    out_.push_back('[');
    levels_.push_back(Level{.first = true, .item_per_line = item_per_line});
}

void JsonWriter::end_array() {
    if (levels_.back().item_per_line && !levels_.back().first) {
        out_.push_back('\n');
    }
    levels_.pop_back();
    out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_.push_back(':');
    after_key_ = true;
}

void JsonWriter::value(std::uint64_t number) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
}

void JsonWriter::value(std::string_view text) {
    before_value();
    append_quoted(out_, text);
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

std::string JsonWriter::take() {
    out_.push_back('\n');
    std::string result = std::move(out_);
    out_.clear();
    levels_.clear();
    after_key_ = false;
    return result;
}

}  // namespace tarn::json_detail
