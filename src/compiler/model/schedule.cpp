/*
 * Checks a list of exchange transfers for invalid entries and repeated (destination, tensor)
 * pairs. It also prints each schedule structure in a nested, readable form. validate_transfers
 * stands alone. The printers call one another from Schedule down through layouts, phases,
 * commands, transfers and allocations, sharing two local helpers for lists and lifetimes.
 */
#include "tarn/schedule.hpp"

#include <algorithm>
#include <compare>
#include <vector>

namespace tarn {

Result<void> validate_transfers(std::span<const Transfer> transfers) {
    // Duplicates are found by sorting (destination, tensor, position) keys rather than with
    // a hash set: one flat array instead of a heap node per transfer. Within a run of equal
    // (destination, tensor) every key after the first is a repeat; the first offender in
    // transfer order decides which error is reported, as a single forward scan would.
    std::size_t first_invalid = transfers.size();
    // Finds the first transfer that sends to its own tile or carries zero bytes. Only transfers
    // before it are keyed, since only a repeat earlier than it can be reported ahead of it.
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (transfers[i].source_tile == transfers[i].destination_tile || transfers[i].bytes == 0) {
            first_invalid = i;
            break;
        }
    }
    struct Key {
        std::uint16_t destination;
        std::size_t tensor;
        std::size_t position;
        // The defaulted comparison orders by destination, then tensor, then position, so equal
        // pairs sit together with positions ascending.
        auto operator<=>(const Key&) const = default;
    };
    std::vector<Key> keys;
    keys.reserve(first_invalid);
    for (std::size_t i = 0; i < first_invalid; ++i) {
        keys.push_back(Key{transfers[i].destination_tile, transfers[i].tensor.value, i});
    }
    std::sort(keys.begin(), keys.end());
    std::size_t first_repeat = transfers.size();
    for (std::size_t k = 1; k < keys.size(); ++k) {
        if (keys[k].destination == keys[k - 1].destination &&
            keys[k].tensor == keys[k - 1].tensor) {
            // Positions ascend within a run, so each key after a run's first is a later transfer.
            // The minimum across runs is the earliest repeat.
            first_repeat = std::min(first_repeat, keys[k].position);
        }
    }
    // Example: transfers 0 and 1 share destination 3 and tensor 7, and transfer 2 is invalid. The
    // keys cover 0 and 1, first_repeat is 1, and 1 is below 2, so the repeat error wins.
    if (first_repeat < first_invalid) {
        return graph_error("multiple sends target one tensor region in an epoch");
    }
    if (first_invalid < transfers.size()) {
        return graph_error("invalid exchange transfer");
    }
    return {};
}

namespace {

template <class Items>
void print_list(std::ostream& out, const Items& items) {
    using T = typename Items::value_type;
    out << '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        out << (i == 0 ? "" : ", ");
        // TensorIds print as their bare number rather than through their own operator.
        if constexpr (std::is_same_v<T, TensorId>) {
            out << items[i].value;
        } else if constexpr (std::is_integral_v<T>) {
            // Unary plus promotes small integer types such as uint8_t, so they print as numbers
            // rather than characters.
            out << +items[i];
        } else {
            out << items[i];
        }
    }
    out << ']';
}

void print_until(std::ostream& out, std::size_t live_until) {
    // The LIVE_FOREVER sentinel prints as "forever" instead of its raw value.
    if (live_until == LIVE_FOREVER) {
        out << "forever";
    } else {
        out << live_until;
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Label& label) {
    return out << label.view();
}

std::ostream& operator<<(std::ostream& out, Sharding sharding) {
    // Indexed by the enum's underlying value, so this order must follow Sharding's enumerator
    // values.
    constexpr const char* names[] = {"Replicated", "Rows", "Columns", "Heads"};
    return out << names[static_cast<std::size_t>(sharding)];
}

std::ostream& operator<<(std::ostream& out, const Layout& layout) {
    out << "Layout{tensor: " << layout.tensor.value << ", tiles: ";
    print_list(out, layout.tiles);
    return out << ", sharding: " << layout.sharding << ", alignment: " << layout.alignment << "}";
}

std::ostream& operator<<(std::ostream& out, const Transfer& t) {
    return out << "Transfer{" << t.source_tile << " -> " << t.destination_tile
               << ", tensor: " << t.tensor.value << ", bytes: " << t.bytes << "}";
}

std::ostream& operator<<(std::ostream& out, const SpecializationKey& key) {
    out << "SpecializationKey{operation: \"" << key.operation << "\", shape: ";
    print_list(out, key.shape);
    // Unary plus makes worker_count print as a number even if it is a character-sized integer.
    return out << ", worker_count: " << +key.worker_count << ", role: \"" << key.role
               << "\", alignment: " << key.alignment << "}";
}

std::ostream& operator<<(std::ostream& out, const KernelCommand& c) {
    out << "KernelCommand{tile: " << c.tile << ", output: " << c.output.value << ", inputs: ";
    print_list(out, c.inputs);
    out << ", arguments: ";
    print_list(out, c.arguments);
    out << ", specialization: " << c.specialization << ", metadata: {";
    bool first = true;
    for (const auto& [key, value] : c.metadata) {
        out << (first ? "" : ", ") << key.view() << ": " << value;
        first = false;
    }
    return out << "}}";
}

std::ostream& operator<<(std::ostream& out, const Phase& phase) {
    // A phase that is not compute is treated as exchange, and exchange() is dereferenced without a
    // check.
    if (const auto* compute = phase.compute()) {
        out << "Compute{op: " << compute->op.value << ", commands: [";
        for (const KernelCommand& command : compute->commands) {
            out << "\n    " << command;
        }
        return out << "]}";
    }
    out << "Exchange{transfers: [";
    for (const Transfer& transfer : phase.exchange()->transfers) {
        out << "\n    " << transfer;
    }
    return out << "]}";
}

std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) {
    // Any kind that is not staging prints as Home.
    if (const auto* staging = kind.staging()) {
        return out << "ExchangeStaging{phase: " << staging->phase << "}";
    }
    return out << "Home";
}

std::ostream& operator<<(std::ostream& out, const Allocation& a) {
    // The address prints in hex, and std::dec is restored right after so that size and lifetimes
    // print in decimal.
    out << "Allocation{tensor: " << a.tensor.value << ", tile: " << a.tile << ", address: 0x"
        << std::hex << a.address << std::dec << ", size: " << a.size << ", live: " << a.live_from
        << "..";
    print_until(out, a.live_until);
    return out << ", kind: " << a.kind << "}";
}

std::ostream& operator<<(std::ostream& out, const Schedule& s) {
    out << "Schedule{tile_count: " << s.tile_count << "\n  layouts: [";
    for (const Layout& layout : s.layouts) {
        out << "\n    " << layout;
    }
    out << "]\n  phases: [";
    for (std::size_t i = 0; i < s.phases.size(); ++i) {
        // Phases are prefixed with their index, the number allocation lifetimes and staging kinds
        // refer to.
        out << "\n    " << i << ": " << s.phases[i];
    }
    out << "]\n  allocations: [";
    for (const Allocation& allocation : s.allocations) {
        out << "\n    " << allocation;
    }
    out << "]\n  peak_sram: {";
    bool first = true;
    for (const auto& [tile, bytes] : s.peak_sram) {
        out << (first ? "" : ", ") << tile << ": " << bytes;
        first = false;
    }
    return out << "}}";
}

}  // namespace tarn
