// Forwards tarn's structured events to an spdlog logger (target tarn_log_spdlog).
// INFO maps to spdlog's info and DEBUG to debug; fields follow the message as name=value.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "tarn/log.hpp"

namespace tarn::log {

class SpdlogSink final : public Sink {
public:
    // Uses spdlog's default logger when `logger` is null.
    explicit SpdlogSink(std::shared_ptr<spdlog::logger> logger = nullptr);
    [[nodiscard]] bool accepts(Level level) const override;
    void write(const Event& event) override;

private:
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace tarn::log
