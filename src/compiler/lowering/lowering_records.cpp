/*
 * Gives lowered records their value semantics and text forms. SharedSpecialization always holds a
 * key, falling back to one shared empty key, and extend_storage chains extra owners onto existing
 * program storage. Tile steps compare equal only when their heads match and then by the
 * kind-specific view or the raw body, so compute steps compare their commands by value. The stream
 * operators nest: a phase prints its epochs, an epoch its groups, tile rows and cost, and a tile
 * program its steps, with exchange rows rendered through exchange::format_words.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarn/exchange/words.hpp"
#include "tarn/lowering.hpp"

namespace tarn {

namespace {

// Returns true when both pointers are empty or both point at equal values.
template <class T>
bool same_value(const T* a, const T* b) {
    // Equal pointers, including two nulls or the same object, match without dereferencing.
    if (a == b) {
        return true;
    }
    return a != nullptr && b != nullptr && *a == *b;
}

// The one empty selection every default-constructed command shares.
const std::shared_ptr<const SpecializationKey>& empty_specialization() {
    // A function-local static is initialised once, thread-safely, so every caller gets the same
    // shared key.
    static const auto empty = std::make_shared<const SpecializationKey>();
    return empty;
}

}  // namespace

SharedSpecialization::SharedSpecialization() : key_(empty_specialization()) {}

SharedSpecialization::SharedSpecialization(SpecializationKey key)
    : key_(std::make_shared<const SpecializationKey>(std::move(key))) {}

// A null pointer is replaced by the shared empty key, so none of these constructors leaves key_
// null.
SharedSpecialization::SharedSpecialization(std::shared_ptr<const SpecializationKey> key)
    : key_(key != nullptr ? std::move(key) : empty_specialization()) {}

std::shared_ptr<const LoweredProgramStorage> extend_storage(
    std::shared_ptr<const LoweredProgramStorage> base,
    std::vector<std::shared_ptr<const void>> owners) {
    // The result owns the base storage and the extra owners, keeping all of them alive for as long
    // as it lives.
    return std::make_shared<const LoweredProgramStorage>(
        LoweredProgramStorage{std::move(base), std::move(owners)});
}

bool LoweredTileStep::Compute::operator==(const Compute& other) const {
    // Commands are compared by value, so two steps pointing at distinct but equal commands match,
    // and two null commands also match.
    return same_value(command, other.command);
}

// A whole-card lowering writes tens of millions of steps.
static_assert(sizeof(LoweredTileStep) == 16);

bool LoweredTileStep::operator==(const LoweredTileStep& other) const {
    // Steps with different heads never compare equal, so the branches below only compare steps of
    // the same head.
    if (head_ != other.head_) {
        return false;
    }
    // An exchange or compute step compares its view, which for compute goes through
    // Compute::operator== and so by command value; any other step falls through to comparing the
    // raw body.
    if (const auto step = exchange()) {
        return step == other.exchange();
    }
    if (const auto step = compute()) {
        return step == other.compute();
    }
    return body_ == other.body_;
}

std::ostream& operator<<(std::ostream& out, const TensorLocation& location) {
    return out << "tensor " << location.tensor.value << " on tile " << location.tile;
}

std::ostream& operator<<(std::ostream& out, ExchangeAddressing addressing) {
    return out << (addressing == ExchangeAddressing::Absolute ? "Absolute" : "Relative");
}

std::ostream& operator<<(std::ostream& out, const ExchangeCost& cost) {
    return out << fmt::format(
               "ExchangeCost{{launches: {}, estimated_cycles: {}, payload_words: {}}}",
               cost.launches, cost.estimated_cycles, cost.payload_words);
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeGroup& group) {
    out << fmt::format(
        "LoweredExchangeGroup{{source_tile: {}, destination_tiles: {}, tensor: {}, "
        "bytes: {}, addressing: ",
        group.source_tile, group.destination_tiles, group.tensor.value, group.bytes);
    // The addressing mode goes through its own operator above, printing Absolute or Relative.
    out << group.addressing << ", sender: " << exchange::format_words(group.sender)
        << ", receivers: [";
    for (std::size_t r = 0; r < group.receivers.size(); ++r) {
        out << (r == 0 ? "" : ", ") << exchange::format_words(group.receivers[r]);
    }
    return out << "], slot: " << group.slot << '}';
}

std::ostream& operator<<(std::ostream& out, const TileStream& stream) {
    out << stream.tile << ": ";
    // A stream without words prints "none" instead of an empty word list.
    if (!stream.words) {
        return out << "none";
    }
    return out << exchange::format_words(stream.words.span());
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangeEpoch& epoch) {
    out << "LoweredExchangeEpoch{groups: [";
    for (std::size_t g = 0; g < epoch.groups.size(); ++g) {
        out << (g == 0 ? "" : ", ") << epoch.groups[g];
    }
    out << "], tile_rows: {";
    for (std::size_t r = 0; r < epoch.tile_rows.size(); ++r) {
        out << (r == 0 ? "" : ", ") << epoch.tile_rows[r];
    }
    return out << "}, cost: " << epoch.cost << '}';
}

std::ostream& operator<<(std::ostream& out, const LoweredExchangePhase& phase) {
    out << "LoweredExchangePhase{phase: " << phase.phase << ", epochs: [";
    for (std::size_t e = 0; e < phase.epochs.size(); ++e) {
        out << (e == 0 ? "" : ", ") << phase.epochs[e];
    }
    return out << "], cost: " << phase.cost << '}';
}

std::ostream& operator<<(std::ostream& out, const LoweredComputeCommand& command) {
    // Inputs are copied out as raw values so fmt can print them as one list.
    std::vector<std::size_t> inputs;
    inputs.reserve(command.inputs.size());
    for (TensorId input : command.inputs) {
        inputs.push_back(input.value);
    }
    out << fmt::format(
        "LoweredComputeCommand{{op: {}, phase: {}, output: {}, inputs: {}, "
        "output_address: {:#x}, input_addresses: {::#x}, arguments: {}, "
        "specialization: ",
        command.op.value, command.phase, command.output.value, inputs, command.output_address,
        command.input_addresses, command.arguments);
    return out << *command.specialization << ", metadata: " << format_metadata(command.metadata)
               << "}";
}

std::ostream& operator<<(std::ostream& out, const LoweredTileStep& step) {
    if (const auto exchange = step.exchange()) {
        out << "Exchange{phase: " << exchange->phase << ", epoch: " << exchange->epoch << ", row: ";
        // An exchange step without a row prints "none" for it.
        if (!exchange->row) {
            return out << "none}";
        }
        return out << exchange::format_words(exchange->row.span()) << '}';
    }
    if (const auto compute = step.compute()) {
        // A compute step with no command prints Compute{none} rather than dereferencing null.
        if (compute->command == nullptr) {
            return out << "Compute{none}";
        }
        return out << "Compute{" << *compute->command << '}';
    }
    // A step that is neither exchange nor compute is printed as idle compute.
    const auto idle = step.idle_compute();
    return out << "IdleCompute{op: " << idle->op.value << ", phase: " << idle->phase << '}';
}

std::ostream& operator<<(std::ostream& out, const LoweredTileProgram& program) {
    out << "LoweredTileProgram{tile: " << program.tile << ", steps: [";
    for (std::size_t s = 0; s < program.steps.size(); ++s) {
        out << (s == 0 ? "" : ", ") << program.steps[s];
    }
    return out << "]}";
}

}  // namespace tarn
