#include "output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace tarn::tool {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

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
    if (!file || std::fwrite(contents.data(), 1, contents.size(), file.get()) != contents.size() ||
        std::fflush(file.get()) != 0) {
        return std::unexpected(failure("write", path));
    }
    return {};
}

std::string with_top_level_member(std::string document, std::string_view name,
                                  std::string_view value) {
    const std::size_t close = document.rfind("\n}");
    if (close != std::string::npos) {
        document.insert(close, fmt::format(",\n\"{}\":{}", name, value));
    }
    return document;
}

std::optional<std::string> top_level_member(std::string_view document, std::string_view name) {
    // Ordered, so the member's own members keep their order.
    using Json = nlohmann::ordered_json;
    // Only the member is kept: a schedule's other members would build a large tree for
    // nothing.
    const Json::parser_callback_t keep_member = [name](int depth, Json::parse_event_t event,
                                                       Json& parsed) {
        return !(depth == 1 && event == Json::parse_event_t::key && parsed != name);
    };
    const Json root = Json::parse(document, keep_member, /*allow_exceptions=*/false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    const auto member = root.find(name);
    if (member == root.end()) {
        return std::nullopt;
    }
    return member->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarn::tool
