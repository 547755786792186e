// Writes schedules and lowered records in the fixed field order of tarn/json.hpp.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "compiler/json/json_names.hpp"
#include "compiler/json/json_writer.hpp"
#include "tarn/checked.hpp"
#include "tarn/json.hpp"

namespace tarn {

namespace {

using json_detail::JsonWriter;

// An upper bound of the length of a document, so that its buffer is made once (see
// JsonBuffer::reserve). Only the room written is ever touched, so the bound may be loose.
class SizeBound {
  public:
    // Characters of a record other than its numbers and text (keys, quotes, brackets,
    // commas, line breaks): fewer than this in every record written here.
    static constexpr std::size_t RECORD = 256;
    // A number at its widest, with the comma after it.
    static constexpr std::size_t NUMBER = 21;

    // Adds `count` items of `each` characters. If either the product or the sum overflows, the
    // total sticks at the largest size, which total() then reports as 0.
    void add(std::size_t count, std::size_t each) {
        const std::optional<std::size_t> product = checked_mul(count, each);
        const std::optional<std::size_t> sum =
            product ? checked_add(total_, *product) : std::nullopt;
        total_ = sum.value_or(std::numeric_limits<std::size_t>::max());
    }
    // Quoted text: no byte is written as more than six characters.
    void text(std::size_t bytes) {
        // Six characters per byte covers the escape of a control byte and the U+FFFD replacement.
        // The three more cover the two quotes and one separator.
        add(bytes, 6);
        add(1, 3);
    }
    // Returns the bound, or 0 (no room made in advance) when it does not fit a size.
    [[nodiscard]] std::size_t total() const {
        // A saturated bound gives 0, and reserving 0 makes no room in advance, so the buffer then
        // just grows by doubling.
        return total_ == std::numeric_limits<std::size_t>::max() ? 0 : total_;
    }

  private:
    std::size_t total_{0};
};

std::size_t schedule_size_bound(const Schedule& schedule) {
    SizeBound bound;
    // The top-level object itself and its fixed members, such as format, version and tile_count.
    bound.add(2, SizeBound::RECORD);
    for (const Layout& layout : schedule.layouts) {
        // Per layout: the tensor and alignment numbers, plus one number per tile below.
        bound.add(1, SizeBound::RECORD + 2 * SizeBound::NUMBER);
        bound.add(layout.tiles.size(), SizeBound::NUMBER);
    }
    for (const Phase& phase : schedule.phases) {
        // For a compute phase, the one number is its op; exchange phases are counted the same way.
        bound.add(1, SizeBound::RECORD + SizeBound::NUMBER);
        if (const Phase::Compute* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands) {
                // The four numbers are the tile, output, worker count and alignment. Inputs,
                // arguments and shape add one number each, and the operation, the role and every
                // metadata name and value count as quoted text.
                bound.add(1, SizeBound::RECORD + 4 * SizeBound::NUMBER);
                bound.add(command.inputs.size() + command.arguments.size() +
                              command.specialization.shape.size(),
                          SizeBound::NUMBER);
                bound.text(command.specialization.operation.view().size());
                bound.text(command.specialization.role.view().size());
                for (const auto& [name, value] : command.metadata) {
                    bound.text(name.view().size());
                    bound.text(value.text_size());
                }
            }
        } else {
            // Each transfer is a record of four numbers: source tile, destination tile, tensor and
            // bytes.
            bound.add(phase.exchange()->transfers.size(),
                      SizeBound::RECORD + 4 * SizeBound::NUMBER);
        }
    }
    // The seven numbers cover tensor, tile, address, size, live_from, live_until and
    // staging_phase, whether or not the last is written.
    bound.add(schedule.allocations.size(), SizeBound::RECORD + 7 * SizeBound::NUMBER);
    bound.add(schedule.peak_sram.size(), SizeBound::RECORD + 2 * SizeBound::NUMBER);
    return bound.total();
}

void write_specialization(JsonWriter& w, const SpecializationKey& key) {
    // value takes only 64-bit unsigned numbers or text. Narrower fields are widened with braces,
    // which also turns any narrowing into a compile error.
    w.key("specialization");
    w.begin_object();
    w.field("operation", key.operation.view());
    w.numbers("shape", key.shape);
    w.field("worker_count", std::uint64_t{key.worker_count});
    w.field("role", key.role.view());
    w.field("alignment", std::uint64_t{key.alignment});
    w.end_object();
}

void write_metadata(JsonWriter& w, const CommandMetadata& metadata) {
    w.key("metadata");
    w.begin_object();
    // One string is reused for every value and cleared before each, so rendering a value needs no
    // new string of its own.
    std::string text;
    for (const auto& [name, value] : metadata) {
        text.clear();
        value.append_to(text);
        // Metadata names come from the data, not the format, so they go through text_key and are
        // escaped. Every value is written as a string, which is what the reader requires.
        w.text_key(name.view());
        w.value(std::string_view(text));
    }
    w.end_object();
}

template <class Ids>
void write_ids(JsonWriter& w, json_detail::Key name, const Ids& ids) {
    w.key(name);
    w.begin_array();
    // Each TensorId is written as its bare number, in an array kept on one line.
    for (const TensorId id : ids) {
        w.value(std::uint64_t{id.value});
    }
    w.end_array();
}

void write_command(JsonWriter& w, const KernelCommand& command) {
    w.begin_object();
    w.field("tile", std::uint64_t{command.tile});
    w.field("output", std::uint64_t{command.output.value});
    write_ids(w, "inputs", command.inputs);
    w.numbers("arguments", command.arguments);
    write_specialization(w, command.specialization);
    write_metadata(w, command.metadata);
    w.end_object();
}

void write_phase(JsonWriter& w, const Phase& phase) {
    w.begin_object();
    // A phase that is not compute is taken to be an exchange, and its exchange() is used
    // unchecked. The kind string written first tells the reader which branch to take.
    if (const Phase::Compute* compute = phase.compute()) {
        w.field("kind", json_detail::PHASE_COMPUTE);
        w.field("op", std::uint64_t{compute->op.value});
        w.key("commands");
        // Commands and transfers are item-per-line, so each record starts a line of its own while
        // its fields stay on that line.
        w.begin_array(true);
        for (const KernelCommand& command : compute->commands) {
            write_command(w, command);
        }
        w.end_array();
    } else {
        w.field("kind", json_detail::PHASE_EXCHANGE);
        w.key("transfers");
        w.begin_array(true);
        for (const Transfer& transfer : phase.exchange()->transfers) {
            w.begin_object();
            w.field("source_tile", std::uint64_t{transfer.source_tile});
            w.field("destination_tile", std::uint64_t{transfer.destination_tile});
            w.field("tensor", std::uint64_t{transfer.tensor.value});
            w.field("bytes", std::uint64_t{transfer.bytes});
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
}

void write_allocation(JsonWriter& w, const Allocation& allocation) {
    w.begin_object();
    w.field("tensor", std::uint64_t{allocation.tensor.value});
    w.field("tile", std::uint64_t{allocation.tile});
    w.field("address", std::uint64_t{allocation.address});
    w.field("size", std::uint64_t{allocation.size});
    w.field("live_from", std::uint64_t{allocation.live_from});
    w.key("live_until");
    // LIVE_FOREVER is written as null rather than as its number; the reader turns null back into
    // LIVE_FOREVER.
    if (allocation.live_until == LIVE_FOREVER) {
        w.null();
    } else {
        w.value(std::uint64_t{allocation.live_until});
    }
    // staging_phase is written only for staging allocations, after kind. The reader reads it only
    // when kind says staging.
    if (const AllocationKind::ExchangeStaging* staging = allocation.kind.staging()) {
        w.field("kind", json_detail::ALLOCATION_STAGING);
        w.field("staging_phase", std::uint64_t{staging->phase});
    } else {
        w.field("kind", json_detail::ALLOCATION_HOME);
    }
    w.end_object();
}

// Writes the schedule's members into the already open top-level object.
void write_schedule_members(JsonWriter& w, const Schedule& schedule) {
    // format and version come first; the reader checks them before any other member.
    w.field("format", SCHEDULE_JSON_FORMAT);
    w.field("version", SCHEDULE_JSON_VERSION);
    w.field("tile_count", std::uint64_t{schedule.tile_count});
    w.key("layouts");
    w.begin_array(true);
    for (const Layout& layout : schedule.layouts) {
        w.begin_object();
        w.field("tensor", std::uint64_t{layout.tensor.value});
        w.numbers("tiles", layout.tiles);
        // The sharding name comes from the table shared with the reader, indexed by the
        // enumerator.
        w.field("sharding", json_detail::sharding_name(layout.sharding));
        w.field("alignment", std::uint64_t{layout.alignment});
        w.end_object();
    }
    w.end_array();
    w.key("phases");
    w.begin_array(true);
    for (const Phase& phase : schedule.phases) {
        write_phase(w, phase);
    }
    w.end_array();
    w.key("allocations");
    w.begin_array(true);
    for (const Allocation& allocation : schedule.allocations) {
        write_allocation(w, allocation);
    }
    w.end_array();
    w.key("peak_sram");
    w.begin_array(true);
    // peak_sram is written as a list of tile-and-bytes records; the reader refuses a tile listed
    // twice.
    for (const auto& [tile, bytes] : schedule.peak_sram) {
        w.begin_object();
        w.field("tile", std::uint64_t{tile});
        w.field("bytes", std::uint64_t{bytes});
        w.end_object();
    }
    w.end_array();
}

void write_cost(JsonWriter& w, const ExchangeCost& cost) {
    w.key("cost");
    w.begin_object();
    w.field("launches", std::uint64_t{cost.launches});
    w.field("estimated_cycles", cost.estimated_cycles);
    w.field("payload_words", cost.payload_words);
    w.end_object();
}

void write_group(JsonWriter& w, const LoweredExchangeGroup& group) {
    w.begin_object();
    w.field("source_tile", std::uint64_t{group.source_tile});
    w.numbers("destination_tiles", group.destination_tiles);
    w.field("tensor", std::uint64_t{group.tensor.value});
    w.field("bytes", std::uint64_t{group.bytes});
    // Any addressing other than Absolute is written as relative.
    w.field("addressing",
            group.addressing == ExchangeAddressing::Absolute ? "absolute" : "relative");
    w.field("slot", std::uint64_t{group.slot});
    w.numbers("sender", group.sender);
    w.key("receivers");
    w.begin_array();
    // receivers is an array of rows, each an inline array of words. The outer array is not
    // item-per-line either, so a whole group stays on one line.
    for (const exchange::Row& row : group.receivers) {
        w.begin_array();
        for (const std::uint32_t word : row) {
            w.value(std::uint64_t{word});
        }
        w.end_array();
    }
    w.end_array();
    w.end_object();
}

void write_exchange_phase(JsonWriter& w, const LoweredExchangePhase& phase) {
    w.begin_object();
    w.field("phase", std::uint64_t{phase.phase});
    write_cost(w, phase.cost);
    w.key("epochs");
    w.begin_array();
    // The epochs array is not item-per-line, but the groups and tile rows inside each epoch start
    // a line each.
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        w.begin_object();
        write_cost(w, epoch.cost);
        w.key("groups");
        w.begin_array(true);
        for (const LoweredExchangeGroup& group : epoch.groups) {
            write_group(w, group);
        }
        w.end_array();
        w.key("tile_rows");
        w.begin_array(true);
        for (const TileStream& stream : epoch.tile_rows) {
            w.begin_object();
            w.field("tile", std::uint64_t{stream.tile});
            w.numbers("words", stream.words.span());
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

void write_step(JsonWriter& w, const LoweredTileStep& step) {
    w.begin_object();
    // A step is tried as exchange, then as compute. Anything else is taken to be idle compute, and
    // its idle_compute() is used unchecked.
    if (const auto exchange = step.exchange()) {
        w.field("kind", json_detail::PHASE_EXCHANGE);
        w.field("phase", std::uint64_t{exchange->phase});
        w.field("epoch", std::uint64_t{exchange->epoch});
        w.key("words");
        w.begin_array();
        for (const std::uint32_t word : exchange->row.span()) {
            w.value(std::uint64_t{word});
        }
        w.end_array();
    } else if (const auto compute = step.compute()) {
        w.field("kind", json_detail::PHASE_COMPUTE);
        // A compute step without a command writes only its kind.
        if (const LoweredComputeCommand* command = compute->command) {
            w.field("op", std::uint64_t{command->op.value});
            w.field("phase", std::uint64_t{command->phase});
            w.field("output", std::uint64_t{command->output.value});
            write_ids(w, "inputs", command->inputs);
            w.field("output_address", std::uint64_t{command->output_address});
            w.numbers("input_addresses", command->input_addresses);
            w.numbers("arguments", command->arguments);
            // The specialization is reached through a pointer that is dereferenced unchecked, so
            // every lowered command must carry one.
            write_specialization(w, *command->specialization);
            write_metadata(w, command->metadata);
        }
    } else {
        const auto idle = step.idle_compute();
        w.field("kind", "idle_compute");
        w.field("op", std::uint64_t{idle->op.value});
        w.field("phase", std::uint64_t{idle->phase});
    }
    w.end_object();
}

}  // namespace

std::string schedule_to_json(const Schedule& schedule) {
    // The size bound makes the buffer once for the whole document, so the writing below needs no
    // regrowth.
    JsonWriter w(schedule_size_bound(schedule));
    // The top level is item-per-line, so each member starts on its own line; take adds the final
    // newline.
    w.begin_object(true);
    write_schedule_members(w, schedule);
    w.end_object();
    return w.take();
}

std::string lowered_schedule_to_json(const Schedule& schedule,
                                     std::span<const LoweredExchangePhase> exchange_phases,
                                     std::span<const LoweredTileProgram> tile_programs) {
    // The lowered records grow the buffer as they come.
    JsonWriter w(schedule_size_bound(schedule));
    w.begin_object(true);
    write_schedule_members(w, schedule);
    // The lowered document starts with the same members as the plain schedule document and adds
    // these two arrays after them.
    w.key("exchange_phases");
    w.begin_array(true);
    for (const LoweredExchangePhase& phase : exchange_phases) {
        write_exchange_phase(w, phase);
    }
    w.end_array();
    w.key("tile_programs");
    w.begin_array(true);
    for (const LoweredTileProgram& program : tile_programs) {
        // Each tile program is one object whose steps each take a line.
        w.begin_object();
        w.field("tile", std::uint64_t{program.tile});
        w.key("steps");
        w.begin_array(true);
        for (const LoweredTileStep& step : program.steps) {
            write_step(w, step);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace tarn
