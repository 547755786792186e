// Reads a schedule straight from a validating parser: the fast reader of schedule_from_json.
//
// The parser checks the whole text (syntax, UTF-8, escapes, numbers, nothing after the
// document) into its own flat tape, and the walk below fills the schedule from it, field by
// field, in one pass over each record. It never words a fault: at the first thing the
// checked reader (schedule_import.cpp) would report, or might read differently, it gives
// up and schedule_from_json hands the text to that reader, so the messages and the paths
// in them keep a single source. What it gives up on that is no fault: a key given twice in
// a record it reads (which value counts is the tree's business), a byte order mark, and
// nesting deeper than the parser allows, in members it would pass over.
#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/json/json_names.hpp"
#include "compiler/model/fresh_memory.hpp"
#include "compiler/json/schedule_readers.hpp"
#include "tarn/json.hpp"

namespace tarn::json_detail {

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The members of one record that the reader knows, found in a single pass over it.
template <std::size_t N>
struct Members {
    std::array<dom::element, N> value;
    std::uint32_t found{0};

    [[nodiscard]] bool has(std::size_t i) const { return ((found >> i) & 1u) != 0; }
    // True when every one of the first `count` names was present.
    [[nodiscard]] bool has_first(std::size_t count) const {
        const std::uint32_t wanted = (std::uint32_t{1} << count) - 1;
        return (found & wanted) == wanted;
    }
};

// The format's keys are a few characters long: comparing them in line is quicker than a
// call to compare memory.
bool same_key(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) {
        return false;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != name[i]) {
            return false;
        }
    }
    return true;
}

// Finds the members `names` of the object `value`; false when it is not an object or
// names one of them twice. Other members are passed over, as the checked reader does.
template <std::size_t N>
bool find_members(dom::element value, const std::array<std::string_view, N>& names,
                  Members<N>& members) {
    static_assert(N < 32);
    dom::object object;
    if (value.get_object().get(object) != SUCCESS) {
        return false;
    }
    // Files written by export hold the members in the order of `names`: try the next one
    // first, and search only when the order differs.
    std::size_t next = 0;
    for (const dom::key_value_pair member : object) {
        std::size_t i = next;
        if (i >= N || !same_key(member.key, names[i])) {
            i = 0;
            while (i < N && !same_key(member.key, names[i])) {
                ++i;
            }
            if (i == N) {
                continue;
            }
        }
        if (members.has(i)) {
            return false;
        }
        members.found |= std::uint32_t{1} << i;
        members.value[i] = member.value;
        next = i + 1;
    }
    return true;
}

template <class T>
bool number(dom::element value, T& out) {
    std::uint64_t read = 0;
    if (value.get_uint64().get(read) != SUCCESS || read > std::numeric_limits<T>::max()) {
        return false;
    }
    out = static_cast<T>(read);
    return true;
}

bool text(dom::element value, std::string_view& out) {
    return value.get_string().get(out) == SUCCESS;
}

// Reads every element of the array `value` with `read_one(element)`, which appends to
// `out`: room for all of them is made first where `out` has a notion of room.
template <class Container, class ReadOne>
bool each(dom::element value, Container& out, ReadOne read_one) {
    dom::array array;
    if (value.get_array().get(array) != SUCCESS) {
        return false;
    }
    if constexpr (requires { out.reserve(array.size()); }) {
        out.reserve(array.size());
    }
    // The whole-card lists (commands, transfers, allocations) are up to megabytes each,
    // and are filled to the end unless the reader gives up.
    if constexpr (requires { out.capacity() * sizeof(*out.data()); }) {
        detail::prepare_for_writing(out.data(), out.capacity() * sizeof(*out.data()));
    }
    for (const dom::element item : array) {
        if (!read_one(item)) {
            return false;
        }
    }
    return true;
}

template <class T, class Container>
bool numbers(dom::element value, Container& out) {
    return each(value, out, [&](dom::element item) {
        T number_read{};
        if (!number(item, number_read)) {
            return false;
        }
        out.push_back(number_read);
        return true;
    });
}

// The fields of commands hold the same few kernel and role names thousands of times;
// reading each into a label of its own would cost an allocation per field, while a copy
// of the previous equal label shares its text.
class LabelCache {
  public:
    Label get(std::string_view text) {
        if (!(last_ == text)) {
            last_ = Label(std::string(text));
        }
        return last_;
    }

  private:
    Label last_;
};

struct Reader {
    LabelCache operations;
    LabelCache roles;
};

bool read_specialization(Reader& r, dom::element value, SpecializationKey& key) {
    static constexpr std::array<std::string_view, 5> NAMES{"operation", "shape", "worker_count",
                                                           "role", "alignment"};
    Members<5> m;
    std::string_view operation;
    std::string_view role;
    if (!find_members(value, NAMES, m) || !m.has_first(5) || !text(m.value[0], operation) ||
        !numbers<std::size_t>(m.value[1], key.shape) || !number(m.value[2], key.worker_count) ||
        !text(m.value[3], role) || !number(m.value[4], key.alignment)) {
        return false;
    }
    key.operation = r.operations.get(operation);
    key.role = r.roles.get(role);
    return true;
}

// Kept to one function, the only one that knows the type commands keep metadata in.
bool read_metadata(dom::element value, CommandMetadata& metadata) {
    dom::object object;
    if (value.get_object().get(object) != SUCCESS) {
        return false;
    }
    metadata.reserve(object.size());
    for (const dom::key_value_pair member : object) {
        std::string_view entry;
        if (!text(member.value, entry)) {
            return false;
        }
        // A name given twice is left to the checked reader.
        if (metadata.contains(member.key)) {
            return false;
        }
        metadata.set(metadata_key(member.key), MetadataValue::parse(entry));
    }
    return true;
}

bool read_command(Reader& r, dom::element value, KernelCommand& command) {
    static constexpr std::array<std::string_view, 6> NAMES{
        "tile", "output", "inputs", "arguments", "specialization", "metadata"};
    Members<6> m;
    if (!find_members(value, NAMES, m) || !m.has_first(6) || !number(m.value[0], command.tile) ||
        !number(m.value[1], command.output.value)) {
        return false;
    }
    const bool inputs = each(m.value[2], command.inputs, [&](dom::element item) {
        TensorId id;
        if (!number(item, id.value)) {
            return false;
        }
        command.inputs.push_back(id);
        return true;
    });
    return inputs && numbers<std::uint32_t>(m.value[3], command.arguments) &&
           read_specialization(r, m.value[4], command.specialization) &&
           read_metadata(m.value[5], command.metadata);
}

bool read_transfer(dom::element value, Transfer& transfer) {
    static constexpr std::array<std::string_view, 4> NAMES{"source_tile", "destination_tile",
                                                           "tensor", "bytes"};
    Members<4> m;
    return find_members(value, NAMES, m) && m.has_first(4) &&
           number(m.value[0], transfer.source_tile) &&
           number(m.value[1], transfer.destination_tile) &&
           number(m.value[2], transfer.tensor.value) && number(m.value[3], transfer.bytes);
}

bool read_phase(Reader& r, dom::element value, std::vector<Phase>& phases) {
    static constexpr std::array<std::string_view, 4> NAMES{"kind", "op", "commands", "transfers"};
    Members<4> m;
    std::string_view kind;
    if (!find_members(value, NAMES, m) || !m.has(0) || !text(m.value[0], kind)) {
        return false;
    }
    if (kind == PHASE_COMPUTE) {
        Phase::Compute compute;
        if (!m.has(1) || !m.has(2) || !number(m.value[1], compute.op.value)) {
            return false;
        }
        const bool read = each(m.value[2], compute.commands, [&](dom::element item) {
            return read_command(r, item, compute.commands.emplace_back());
        });
        if (!read) {
            return false;
        }
        phases.emplace_back(std::move(compute));
        return true;
    }
    if (kind == PHASE_EXCHANGE && m.has(3)) {
        Phase::Exchange exchange;
        const bool read = each(m.value[3], exchange.transfers, [&](dom::element item) {
            return read_transfer(item, exchange.transfers.emplace_back());
        });
        if (!read) {
            return false;
        }
        phases.emplace_back(std::move(exchange));
        return true;
    }
    return false;
}

bool read_allocation(dom::element value, Allocation& allocation) {
    static constexpr std::array<std::string_view, 8> NAMES{
        "tensor", "tile", "address", "size", "live_from", "live_until", "kind", "staging_phase"};
    Members<8> m;
    std::string_view kind;
    if (!find_members(value, NAMES, m) || !m.has_first(7) ||
        !number(m.value[0], allocation.tensor.value) || !number(m.value[1], allocation.tile) ||
        !number(m.value[2], allocation.address) || !number(m.value[3], allocation.size) ||
        !number(m.value[4], allocation.live_from) || !text(m.value[6], kind)) {
        return false;
    }
    if (m.value[5].is_null()) {
        allocation.live_until = LIVE_FOREVER;
    } else if (!number(m.value[5], allocation.live_until)) {
        return false;
    }
    if (kind == ALLOCATION_HOME) {
        allocation.kind = AllocationKind::Home{};
        return true;
    }
    AllocationKind::ExchangeStaging staging;
    if (kind != ALLOCATION_STAGING || !m.has(7) || !number(m.value[7], staging.phase)) {
        return false;
    }
    allocation.kind = staging;
    return true;
}

bool read_layout(dom::element value, Layout& layout) {
    static constexpr std::array<std::string_view, 4> NAMES{"tensor", "tiles", "sharding",
                                                           "alignment"};
    Members<4> m;
    std::string_view sharding;
    if (!find_members(value, NAMES, m) || !m.has_first(4) ||
        !number(m.value[0], layout.tensor.value) ||
        !numbers<std::uint16_t>(m.value[1], layout.tiles) || !text(m.value[2], sharding) ||
        !number(m.value[3], layout.alignment)) {
        return false;
    }
    const std::optional<Sharding> known = sharding_from_name(sharding);
    if (!known) {
        return false;
    }
    layout.sharding = *known;
    return true;
}

bool read_peak(dom::element value, std::map<std::uint16_t, std::uint32_t>& peak_sram) {
    static constexpr std::array<std::string_view, 2> NAMES{"tile", "bytes"};
    Members<2> m;
    std::uint16_t tile = 0;
    std::uint32_t bytes = 0;
    if (!find_members(value, NAMES, m) || !m.has_first(2) || !number(m.value[0], tile) ||
        !number(m.value[1], bytes)) {
        return false;
    }
    // Export writes the tiles in order, so each one goes at the end; a tile listed twice
    // is a fault, which the checked reader words.
    const std::size_t before = peak_sram.size();
    peak_sram.emplace_hint(peak_sram.end(), tile, bytes);
    return peak_sram.size() != before;
}

bool read_schedule(dom::element root, Schedule& schedule) {
    static constexpr std::array<std::string_view, 7> NAMES{
        "format", "version", "tile_count", "layouts", "phases", "allocations", "peak_sram"};
    Members<7> m;
    std::string_view format;
    std::uint64_t version = 0;
    if (!find_members(root, NAMES, m) || !m.has_first(7) || !text(m.value[0], format) ||
        format != SCHEDULE_JSON_FORMAT || m.value[1].get_uint64().get(version) != SUCCESS ||
        version != SCHEDULE_JSON_VERSION || !number(m.value[2], schedule.tile_count)) {
        return false;
    }
    Reader r;
    return each(m.value[3], schedule.layouts,
                [&](dom::element item) {
                    return read_layout(item, schedule.layouts.emplace_back());
                }) &&
           each(m.value[4], schedule.phases,
                [&](dom::element item) { return read_phase(r, item, schedule.phases); }) &&
           each(m.value[5], schedule.allocations,
                [&](dom::element item) {
                    return read_allocation(item, schedule.allocations.emplace_back());
                }) &&
           each(m.value[6], schedule.peak_sram,
                [&](dom::element item) { return read_peak(item, schedule.peak_sram); });
}

}  // namespace

std::optional<Schedule> read_schedule_fast(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    // The parser reads up to a block past the end of its input: the copy gives it that
    // room, and is made by us so that it can have large pages like the parser's buffers.
    const std::size_t padded = text.size() + simdjson::SIMDJSON_PADDING;
    const auto input = std::make_unique_for_overwrite<char[]>(padded);
    detail::offer_huge_pages(input.get(), padded);
    std::memcpy(input.get(), text.data(), text.size());
    std::memset(input.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);

    dom::parser parser;
    if (parser.allocate(text.size()) != SUCCESS || parser.doc.allocate(text.size()) != SUCCESS) {
        return std::nullopt;
    }
    // The parser's buffers, each at least as long as these, are written once and read
    // once, like the input copy. They are public members that the parser documents as
    // its own, so this leans on version 3.0: the sizes are lower bounds of what it
    // allocates for a text this long, and a hint on a wrong range would change page sizes,
    // never contents.
    detail::offer_huge_pages(parser.doc.tape.get(), text.size() * sizeof(std::uint64_t));
    detail::offer_huge_pages(parser.doc.string_buf.get(), text.size());
    detail::offer_huge_pages(parser.implementation->structural_indexes.get(),
                             text.size() * sizeof(std::uint32_t));

    dom::element root;
    if (parser.parse(input.get(), text.size(), /*realloc_if_needed=*/false).get(root) != SUCCESS) {
        return std::nullopt;
    }
    Schedule schedule;
    if (!read_schedule(root, schedule)) {
        return std::nullopt;
    }
    return schedule;
}

}  // namespace tarn::json_detail
