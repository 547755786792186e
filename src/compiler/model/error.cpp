/*
 * Turns a compile error, a variant of Graph, Memory or Exchange, into text: the bare message, the
 * message with a kind-specific prefix, and a stream form naming the kind.
 */
#include "tarn/error.hpp"

namespace tarn {

std::string CompileError::message() const {
    if (const auto* graph = std::get_if<Graph>(&value_)) {
        return graph->message;
    }
    if (const auto* memory = std::get_if<Memory>(&value_)) {
        return memory->message;
    }
    return std::get<Exchange>(value_).error.to_string();
}

std::string CompileError::to_string() const {
    // This table and the names table are indexed by the variant's alternative index, so their
    // order must match Graph, Memory, Exchange.
    constexpr const char* prefixes[] = {"invalid graph: ", "SRAM allocation failed: ",
                                        "exchange lowering failed: "};
    return prefixes[value_.index()] + message();
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
    constexpr const char* names[] = {"Graph", "Memory", "Exchange"};
    return out << names[error.value().index()] << "(\"" << error.to_string() << "\")";
}

}  // namespace tarn
