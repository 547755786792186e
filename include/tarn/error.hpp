// The error value of every fallible operation of the compiler, and Result<T>.
//
// CompileError is one of three variants: Graph (malformed inputs and configurations,
// overflowing identifiers, phase numbers, tile numbers and sizes), Memory (exhausted or
// invalid SRAM, overflowing addresses) and Exchange (an ExchangeError passed on
// unchanged). to_string() gives the displayed text; nothing in tarn throws.
#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

#include "tarn/exchange/error.hpp"

namespace tarn {

class CompileError {
public:
    struct Graph {
        std::string message;
        bool operator==(const Graph&) const = default;
    };
    struct Memory {
        std::string message;
        bool operator==(const Memory&) const = default;
    };
    struct Exchange {
        exchange::ExchangeError error;
        bool operator==(const Exchange&) const = default;
    };
    using Variant = std::variant<Graph, Memory, Exchange>;

    CompileError(Graph v) : value_(std::move(v)) {}     // NOLINT(google-explicit-constructor)
    CompileError(Memory v) : value_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
    CompileError(Exchange v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
    // An exchange failure passed on by the compiler keeps its exact payload.
    CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
        : value_(Exchange{std::move(error)}) {}

    static CompileError graph(std::string message) { return Graph{std::move(message)}; }
    static CompileError memory(std::string message) { return Memory{std::move(message)}; }

    [[nodiscard]] const Variant& value() const { return value_; }
    template <class V>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<V>(value_);
    }
    // Returns the payload text of Graph and Memory, or the exchange error's own text.
    [[nodiscard]] std::string message() const;
    // Returns the displayed text: "invalid graph: …", "SRAM allocation failed: …" or
    // "exchange lowering failed: …".
    [[nodiscard]] std::string to_string() const;

    bool operator==(const CompileError&) const = default;

private:
    Variant value_;
};

// Prints the variant name and the displayed text, e.g. Graph("invalid graph: x").
std::ostream& operator<<(std::ostream& out, const CompileError& error);

template <class T>
using Result = std::expected<T, CompileError>;

// Returns an unexpected Graph error; reads well in `return graph_error("…");`.
inline std::unexpected<CompileError> graph_error(std::string message) {
    return std::unexpected(CompileError::graph(std::move(message)));
}
// Returns an unexpected Memory error.
inline std::unexpected<CompileError> memory_error(std::string message) {
    return std::unexpected(CompileError::memory(std::move(message)));
}
// Returns an unexpected Exchange error wrapping `error` unchanged.
inline std::unexpected<CompileError> exchange_error(exchange::ExchangeError error) {
    return std::unexpected(CompileError(std::move(error)));
}

// Converts an exchange result into a compiler result without losing the error.
template <class T>
Result<T> from_exchange(exchange::Result<T> result) {
    if (!result) {
        return exchange_error(std::move(result.error()));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace tarn
