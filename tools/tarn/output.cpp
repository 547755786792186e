#include "output.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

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

}  // namespace tarn::tool
