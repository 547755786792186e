/*
 * Forwards events to an spdlog logger, falling back to spdlog's default logger when given null.
 * Both accepts() and write() map Info to spdlog's info level and every other level to debug, so
 * the logger's own level filter decides which events pass.
 */
#include "tarn/log_spdlog.hpp"

#include <spdlog/spdlog.h>

#include <string>

namespace tarn::log {

SpdlogSink::SpdlogSink(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()) {}

bool SpdlogSink::accepts(Level level) const {
    return logger_->should_log(level == Level::Info ? spdlog::level::info : spdlog::level::debug);
}

void SpdlogSink::write(const Event& event) {
    std::string line = event.target + ": " + event.message;
    for (const Field& field : event.fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += field.value;
    }
    logger_->log(event.level == Level::Info ? spdlog::level::info : spdlog::level::debug, line);
}

}  // namespace tarn::log
