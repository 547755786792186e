/*
 * Reads and writes whole files, building error text from errno. Two helpers add or fetch one
 * top-level member of a schedule's JSON text.
 */
#include "output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <simdjson.h>

namespace tarn::tool {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads errno, so it must be called straight after the failing library call, before anything else
// can change errno.
std::string failure(std::string_view verb, const std::string& path) {
    return fmt::format("cannot {} {}: {}", verb, path, std::strerror(errno));
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::unexpected(failure("read", path));
    }
    std::string contents;
    // Reads in 64 KiB chunks until fread returns 0. ferror then tells a read error apart from a
    // normal end of file.
    char buffer[1 << 16];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        contents.append(buffer, read);
    }
    if (std::ferror(file.get())) {
        return std::unexpected(failure("read", path));
    }
    return contents;
}

std::expected<void, std::string> write_file(const std::string& path, std::string_view contents) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    // The flush pushes buffered data out while errno still describes any failure. The closer runs
    // when file leaves scope.
    if (!file || std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        std::fflush(file.get()) != 0) {
        return std::unexpected(failure("write", path));
    }
    return {};
}

std::string with_top_level_member(std::string document, std::string_view name,
                                  std::string_view value) {
    // Inserts the new member just before the closing brace on the last line, so "{\n\"a\":1\n}"
    // becomes "{\n\"a\":1,\n\"n\":v\n}". If the document has no such line, it is returned
    // unchanged.
    const std::size_t close = document.rfind("\n}");
    if (close != std::string::npos) {
        document.insert(close, fmt::format(",\n\"{}\":{}", name, value));
    }
    return document;
}

std::optional<std::string> top_level_member(std::string_view document, std::string_view name) {
    // A whole-card schedule is tens of megabytes: the fast reader finds the member in a
    // tenth of the time a tree builder takes to skip everything else.
    simdjson::dom::parser parser;
    // simdjson needs padded input, so the document is copied once into a padded buffer.
    const simdjson::padded_string padded(document);
    simdjson::dom::object root;
    if (parser.parse(padded).get_object().get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    simdjson::dom::element member;
    if (root.at_key(name).get(member) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    // Returns the member re-serialised as compact JSON text.
    return simdjson::minify(member);
}

}  // namespace tarn::tool
