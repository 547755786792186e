// The kind names shared by the JSON writer and reader, so the two cannot drift apart.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "tarn/schedule.hpp"

namespace tarn::json_detail {

inline constexpr std::string_view PHASE_COMPUTE = "compute";
inline constexpr std::string_view PHASE_EXCHANGE = "exchange";
inline constexpr std::string_view ALLOCATION_HOME = "home";
inline constexpr std::string_view ALLOCATION_STAGING = "exchange_staging";

// In the order of the Sharding enumerators.
inline constexpr std::array<std::string_view, 4> SHARDING_NAMES{"replicated", "rows", "columns",
                                                                "heads"};

constexpr std::string_view sharding_name(Sharding sharding) {
    return SHARDING_NAMES[static_cast<std::size_t>(sharding)];
}

constexpr std::optional<Sharding> sharding_from_name(std::string_view name) {
    for (std::size_t i = 0; i < SHARDING_NAMES.size(); ++i) {
        if (SHARDING_NAMES[i] == name) {
            return static_cast<Sharding>(i);
        }
    }
    return std::nullopt;
}

}  // namespace tarn::json_detail
