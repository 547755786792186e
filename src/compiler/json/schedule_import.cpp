// Reads a schedule back from the JSON of tarn/json.hpp: the checked reader.
//
// The text is parsed without exceptions into a document tree; every field is then read
// through a Reader that checks its type and range and keeps the first fault it meets
// (with the path to it), so the walk itself stays straight-line and nothing can throw
// out of the library.
//
// schedule_from_json tries the fast reader (schedule_import_fast.cpp) first and comes here
// only when that one declines the text. This reader is slower and builds a tree several
// times the size of the file, but it stays the one place that words faults and the paths
// in them, so a message never depends on which reader met the fault first.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "compiler/json/json_names.hpp"
#include "compiler/json/schedule_readers.hpp"
#include "tarn/json.hpp"

namespace tarn {

namespace {

// Objects as small vectors: one allocation per record instead of one per field, and
// lookups among a record's few keys are cheaper by scan than by tree.
using Json = nlohmann::ordered_json;

// A place in the document, rendered only when a fault is reported there.
struct Path {
    // A Path points at the Path it was made from, so it must not outlive that parent. The
    // temporaries passed down as arguments live until the call they are passed to returns.
    const Path* parent{};
    std::string_view key;
    // An empty key marks an array element, whose position is `index`.
    std::size_t index{};

    [[nodiscard]] Path operator[](std::string_view member) const { return Path{this, member, 0}; }
    [[nodiscard]] Path at(std::size_t position) const { return Path{this, {}, position}; }

    // Walks up to the root and builds the text on the way back. Example: the root's member
    // "phases", its element 2, and that element's "kind" render as phases[2].kind. The root itself
    // renders as document and never appears as a prefix.
    [[nodiscard]] std::string render() const {
        if (parent == nullptr) {
            return "document";
        }
        std::string text = parent->parent == nullptr ? std::string() : parent->render();
        if (key.empty()) {
            text += fmt::format("[{}]", index);
        } else {
            if (!text.empty()) {
                text += '.';
            }
            text += key;
        }
        return text;
    }
};

// Builds the document tree and records the parser's own description of a syntax error.
class CapturingDomParser : public nlohmann::detail::json_sax_dom_parser<Json> {
  public:
    // The false turns off the parser's exceptions, so a syntax error comes back through
    // parse_error instead.
    explicit CapturingDomParser(Json& document) : json_sax_dom_parser(document, false) {}

    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        // Returning false below stops the parse, and the description is kept for the fault
        // message.
        std::string_view text = error.what();
        // Drop the library's bracketed error id; the rest says where and what.
        if (const std::size_t end = text.find("] ");
            !text.empty() && text.front() == '[' && end != std::string_view::npos) {
            // Example: "[some id] rest" becomes "rest"; text that does not start with a bracket is
            // kept whole.
            text.remove_prefix(end + 2);
        }
        message = std::string(text);
        return false;
    }

    std::string message;
};

class Reader {
  public:
    // After a fault every later read still returns a default value, but only the first fault is
    // kept.
    [[nodiscard]] bool failed() const { return error_.has_value(); }
    // Valid only once failed() is true; it moves the message out.
    [[nodiscard]] std::string take_error() { return std::move(*error_); }

    void fail(const Path& path, std::string_view what) {
        // Later faults are dropped, so the message names the first fault met in reading order.
        if (!error_) {
            error_ = fmt::format("schedule JSON: {}: {}", path.render(), what);
        }
    }

    // Returns the member `name` of the object `object`, or nullptr (and a fault) when the
    // value is not an object or lacks it.
    const Json* member(const Json& object, const Path& path, std::string_view name) {
        // "Expected an object" is reported at the object's own path, while "missing field" is
        // reported at the member's path.
        if (!object.is_object()) {
            fail(path, "expected an object");
            return nullptr;
        }
        const auto found = object.find(name);
        if (found == object.end()) {
            fail(path[name], "missing field");
            return nullptr;
        }
        return &*found;
    }

    // Returns the array member `name`, or nullptr (and a fault).
    const Json* array(const Json& object, const Path& path, std::string_view name) {
        const Json* value = member(object, path, name);
        if (value != nullptr && !value->is_array()) {
            fail(path[name], "expected an array");
            return nullptr;
        }
        return value;
    }

    // Returns the unsigned integer `value` if it is at most `max`, else 0 and a fault.
    std::uint64_t number(const Json& value, const Path& path, std::uint64_t max) {
        // Accepts unsigned integers and non-negative signed ones. Floating numbers, even whole
        // ones like 3.0, and every other type fail. Example: a uint16_t field holding 70000 fails
        // with "expected an integer from 0 to 65535" and yields 0.
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number <= max) {
                return number;
            }
        } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
            const auto number = static_cast<std::uint64_t>(value.get<std::int64_t>());
            if (number <= max) {
                return number;
            }
        }
        fail(path, fmt::format("expected an integer from 0 to {}", max));
        return 0;
    }

    template <class T>
    T field(const Json& object, const Path& path, std::string_view name) {
        // A missing member gives T{} with its fault recorded. The cast below cannot change the
        // value, because number has already limited it to T's maximum.
        const Json* value = member(object, path, name);
        if (value == nullptr) {
            return T{};
        }
        return static_cast<T>(number(*value, path[name], std::numeric_limits<T>::max()));
    }

    // The returned view points into the document tree, so it lasts only as long as the root.
    // Callers copy it into a Label or compare it at once.
    std::string_view text(const Json& object, const Path& path, std::string_view name) {
        const Json* value = member(object, path, name);
        if (value == nullptr) {
            return {};
        }
        if (!value->is_string()) {
            fail(path[name], "expected a string");
            return {};
        }
        return value->get_ref<const std::string&>();
    }

    template <class T>
    std::vector<T> numbers(const Json& object, const Path& path, std::string_view name) {
        std::vector<T> result;
        const Json* values = array(object, path, name);
        if (values == nullptr) {
            return result;
        }
        const Path here = path[name];
        result.reserve(values->size());
        // Stops at the first bad element, so a faulty array returns only the elements read before
        // it.
        for (std::size_t i = 0; i < values->size() && !failed(); ++i) {
            result.push_back(
                static_cast<T>(number((*values)[i], here.at(i), std::numeric_limits<T>::max())));
        }
        return result;
    }

    std::vector<TensorId> ids(const Json& object, const Path& path, std::string_view name) {
        std::vector<TensorId> result;
        // Tensor ids are read as size_t numbers and then wrapped.
        for (const std::size_t value : numbers<std::size_t>(object, path, name)) {
            result.push_back(TensorId{value});
        }
        return result;
    }

  private:
    std::optional<std::string> error_;
};

SpecializationKey read_specialization(Reader& r, const Json& command, const Path& path) {
    SpecializationKey key;
    // A missing specialization returns a default key with the fault recorded; callers stop at that
    // fault.
    const Json* value = r.member(command, path, "specialization");
    if (value == nullptr) {
        return key;
    }
    const Path here = path["specialization"];
    key.operation = Label(std::string(r.text(*value, here, "operation")));
    key.shape = r.numbers<std::size_t>(*value, here, "shape");
    // worker_count must fit in 8 bits, so 256 is a range fault.
    key.worker_count = r.field<std::uint8_t>(*value, here, "worker_count");
    key.role = Label(std::string(r.text(*value, here, "role")));
    key.alignment = r.field<std::uint32_t>(*value, here, "alignment");
    return key;
}

CommandMetadata read_metadata(Reader& r, const Json& command, const Path& path) {
    // Names and values are first gathered into a sorted map, then handed to CommandMetadata whole.
    std::map<std::string, std::string> metadata;
    const Json* value = r.member(command, path, "metadata");
    if (value == nullptr) {
        return {};
    }
    if (!value->is_object()) {
        r.fail(path["metadata"], "expected an object");
        return {};
    }
    const Path here = path["metadata"];
    for (const auto& [name, text] : value->items()) {
        // Every metadata value must be a string, because the writer renders each one to text. One
        // bad value empties the whole metadata.
        if (!text.is_string()) {
            r.fail(here[name], "expected a string");
            return {};
        }
        metadata.emplace(name, text.get_ref<const std::string&>());
    }
    return CommandMetadata(metadata);
}

KernelCommand read_command(Reader& r, const Json& value, const Path& path) {
    KernelCommand command;
    // Fields are read in the order the writer writes them, so with several faults the one reported
    // is the first in that order.
    command.tile = r.field<std::uint16_t>(value, path, "tile");
    command.output = TensorId{r.field<std::size_t>(value, path, "output")};
    const std::vector<TensorId> inputs = r.ids(value, path, "inputs");
    // The ids come back in a vector and are copied into the command's own container.
    command.inputs.assign(inputs.begin(), inputs.end());
    const std::vector<std::uint32_t> arguments = r.numbers<std::uint32_t>(value, path, "arguments");
    command.arguments.assign(arguments.begin(), arguments.end());
    command.specialization = read_specialization(r, value, path);
    command.metadata = read_metadata(r, value, path);
    return command;
}

Transfer read_transfer(Reader& r, const Json& value, const Path& path) {
    Transfer transfer;
    transfer.source_tile = r.field<std::uint16_t>(value, path, "source_tile");
    transfer.destination_tile = r.field<std::uint16_t>(value, path, "destination_tile");
    transfer.tensor = TensorId{r.field<std::size_t>(value, path, "tensor")};
    transfer.bytes = r.field<std::uint32_t>(value, path, "bytes");
    return transfer;
}

Phase read_phase(Reader& r, const Json& value, const Path& path) {
    // A missing or non-string kind reads as empty and is already a fault. It then falls through to
    // the exchange branch below, which adds no second message.
    const std::string_view kind = r.text(value, path, "kind");
    if (kind == json_detail::PHASE_COMPUTE) {
        Phase::Compute compute;
        compute.op = OpId{r.field<std::size_t>(value, path, "op")};
        if (const Json* commands = r.array(value, path, "commands")) {
            const Path here = path["commands"];
            compute.commands.reserve(commands->size());
            for (std::size_t i = 0; i < commands->size() && !r.failed(); ++i) {
                compute.commands.push_back(read_command(r, (*commands)[i], here.at(i)));
            }
        }
        return compute;
    }
    Phase::Exchange exchange;
    // Any kind other than compute produces an empty exchange phase. For an unknown kind that phase
    // comes with a fault, and the whole read then returns the fault.
    if (kind == json_detail::PHASE_EXCHANGE) {
        if (const Json* transfers = r.array(value, path, "transfers")) {
            const Path here = path["transfers"];
            exchange.transfers.reserve(transfers->size());
            for (std::size_t i = 0; i < transfers->size() && !r.failed(); ++i) {
                exchange.transfers.push_back(read_transfer(r, (*transfers)[i], here.at(i)));
            }
        }
    } else if (!r.failed()) {
        r.fail(path["kind"], fmt::format("unknown phase kind \"{}\"", kind));
    }
    return exchange;
}

Allocation read_allocation(Reader& r, const Json& value, const Path& path) {
    Allocation allocation;
    allocation.tensor = TensorId{r.field<std::size_t>(value, path, "tensor")};
    allocation.tile = r.field<std::uint16_t>(value, path, "tile");
    allocation.address = r.field<std::uint32_t>(value, path, "address");
    allocation.size = r.field<std::uint32_t>(value, path, "size");
    allocation.live_from = r.field<std::size_t>(value, path, "live_from");
    // null means the allocation lives forever, and any number is bounded by size_t as usual. A
    // missing member leaves the default with a fault.
    if (const Json* until = r.member(value, path, "live_until")) {
        allocation.live_until =
            until->is_null()
                ? LIVE_FOREVER
                : static_cast<std::size_t>(r.number(*until, path["live_until"],
                                                    std::numeric_limits<std::size_t>::max()));
    }
    // kind is read after live_until, as the writer orders them, and staging_phase is read only for
    // a staging allocation.
    const std::string_view kind = r.text(value, path, "kind");
    if (kind == json_detail::ALLOCATION_HOME) {
        allocation.kind = AllocationKind::Home{};
    } else if (kind == json_detail::ALLOCATION_STAGING) {
        allocation.kind =
            AllocationKind::ExchangeStaging{r.field<std::size_t>(value, path, "staging_phase")};
    } else if (!r.failed()) {
        r.fail(path["kind"], fmt::format("unknown allocation kind \"{}\"", kind));
    }
    return allocation;
}

Layout read_layout(Reader& r, const Json& value, const Path& path) {
    Layout layout;
    layout.tensor = TensorId{r.field<std::size_t>(value, path, "tensor")};
    layout.tiles = r.numbers<std::uint16_t>(value, path, "tiles");
    const std::string_view sharding = r.text(value, path, "sharding");
    // The name is looked up in the table shared with the writer. When text has already failed, no
    // second fault is added.
    if (const auto known = json_detail::sharding_from_name(sharding)) {
        layout.sharding = *known;
    } else if (!r.failed()) {
        r.fail(path["sharding"], fmt::format("unknown sharding \"{}\"", sharding));
    }
    layout.alignment = r.field<std::uint32_t>(value, path, "alignment");
    return layout;
}

// Reads every element of the array member `name` with `read`, stopping at the first fault.
template <class T, class ReadOne>
std::vector<T> read_list(Reader& r, const Json& root, const Path& path, std::string_view name,
                         ReadOne read) {
    std::vector<T> result;
    const Json* values = r.array(root, path, name);
    if (values == nullptr) {
        return result;
    }
    const Path here = path[name];
    result.reserve(values->size());
    // Stops at the first element with a fault. Elements read so far remain, but go unused once the
    // reader has failed.
    for (std::size_t i = 0; i < values->size() && !r.failed(); ++i) {
        result.push_back(read(r, (*values)[i], here.at(i)));
    }
    return result;
}

}  // namespace

namespace json_detail {

Result<Schedule> read_schedule_checked(std::string_view text) {
    Json root;
    CapturingDomParser parser(root);
    // strict makes any text after the value a syntax error, and comments are refused.
    const bool parsed = Json::sax_parse(text, &parser, nlohmann::detail::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    // message is empty when the parse failed without a parse_error call, in which case a general
    // message is used.
    if (!parsed || parser.is_errored()) {
        return graph_error(fmt::format(
            "schedule JSON: {}", parser.message.empty() ? "not a JSON document" : parser.message));
    }

    Reader r;
    const Path path;
    // A root that is not an object ends the read at once, before format and version are looked at.
    if (!root.is_object()) {
        r.fail(path, "expected an object");
        return graph_error(r.take_error());
    }
    // A missing or non-string format has already failed inside text, so only a present but
    // different string gets this message.
    if (r.text(root, path, "format") != SCHEDULE_JSON_FORMAT && !r.failed()) {
        r.fail(path["format"], fmt::format("expected \"{}\"", SCHEDULE_JSON_FORMAT));
    }
    // version must be an unsigned integer equal to the one this library reads. A signed, floating
    // or string version fails too.
    if (const Json* version = r.member(root, path, "version");
        version != nullptr && !r.failed() &&
        !(version->is_number_unsigned() &&
          version->get<std::uint64_t>() == SCHEDULE_JSON_VERSION)) {
        r.fail(path["version"],
               fmt::format("unsupported version (this library reads {})", SCHEDULE_JSON_VERSION));
    }
    Schedule schedule;
    // Each section is read only if everything before it passed, so the fault reported is the first
    // in document order.
    if (!r.failed()) {
        schedule.tile_count = r.field<std::uint16_t>(root, path, "tile_count");
    }
    if (!r.failed()) {
        schedule.layouts = read_list<Layout>(r, root, path, "layouts", read_layout);
    }
    if (!r.failed()) {
        schedule.phases = read_list<Phase>(r, root, path, "phases", read_phase);
    }
    if (!r.failed()) {
        schedule.allocations = read_list<Allocation>(r, root, path, "allocations", read_allocation);
    }
    if (!r.failed()) {
        if (const Json* peaks = r.array(root, path, "peak_sram")) {
            const Path here = path["peak_sram"];
            for (std::size_t i = 0; i < peaks->size() && !r.failed(); ++i) {
                // Both fields are read before the duplicate check, which runs only when neither of
                // them failed.
                const auto tile = r.field<std::uint16_t>((*peaks)[i], here.at(i), "tile");
                const auto bytes = r.field<std::uint32_t>((*peaks)[i], here.at(i), "bytes");
                // peak_sram is keyed by tile, so a second record for the same tile is refused
                // rather than allowed to overwrite the first.
                if (!r.failed() && !schedule.peak_sram.emplace(tile, bytes).second) {
                    r.fail(here.at(i)["tile"], fmt::format("tile {} listed twice", tile));
                }
            }
        }
    }
    if (r.failed()) {
        return graph_error(r.take_error());
    }
    return schedule;
}

}  // namespace json_detail

Result<Schedule> schedule_from_json(std::string_view text) {
    // The fast reader returns nothing when it declines the text. The checked reader then reads the
    // text again from the start and yields either a schedule or the worded fault.
    if (std::optional<Schedule> schedule = json_detail::read_schedule_fast(text)) {
        return std::move(*schedule);
    }
    return json_detail::read_schedule_checked(text);
}

}  // namespace tarn
