// A streaming JSON writer for the fixed-order documents of tarn/json.hpp.
//
// Whole-card schedules hold hundreds of thousands of records; building a document tree
// first would double the memory and the time, and a tree keyed by name would not keep
// the field order the files promise. The writer appends straight to one string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::json_detail {

class JsonWriter {
  public:
    // Opens an object or array; with `item_per_line` each element starts on a new line.
    void begin_object(bool item_per_line = false);
    void end_object();
    void begin_array(bool item_per_line = false);
    void end_array();

    // Writes the key of the next member of the open object.
    void key(std::string_view name);
    void value(std::uint64_t number);
    void value(std::string_view text);
    void null();

    template <class T>
    void field(std::string_view name, const T& v) {
        key(name);
        value(v);
    }
    // Writes an array of unsigned integers on one line.
    template <class Range>
    void numbers(std::string_view name, const Range& range) {
        key(name);
        begin_array();
        for (const auto& number : range) {
            value(static_cast<std::uint64_t>(number));
        }
        end_array();
    }

    // Returns the document, ending in a newline, and leaves the writer empty.
    [[nodiscard]] std::string take();

  private:
    struct Level {
        bool first{true};
        bool item_per_line{false};
    };
    void before_value();

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_{false};
};

// Appends `text` as a quoted JSON string, replacing each byte that is not part of valid
// UTF-8 with U+FFFD so the document always parses.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tarn::json_detail
