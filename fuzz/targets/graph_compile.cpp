// Graph builders in random order with random shapes, then compile and lowering.
//
// A builder that fails leaves the graph as it was. compile returns an error or a schedule
// that is the same when compiled again, whose allocations never share a live byte, and
// which lowers for the brisa card into streams and programs that agree with it. With
// TARN_FUZZ_VERBOSE set in the environment, each decoded graph and its options are printed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"
#include "tarn/compile.hpp"
#include "tarn/graph.hpp"

namespace {

using tarn::fuzz::FuzzInput;

std::size_t extent(FuzzInput& in) {
    if (in.one_in(32)) {
        switch (in.in_range<std::uint8_t>(0, 2)) {
            case 0:
                return std::numeric_limits<std::size_t>::max();
            case 1:
                return std::size_t{1} << in.in_range<std::size_t>(16, 62);
            default:
                return 0;
        }
    }
    return in.in_range<std::size_t>(1, in.boolean() ? 8 : 96);
}

std::vector<std::size_t> shape(FuzzInput& in) {
    std::vector<std::size_t> extents(in.in_range<std::size_t>(in.one_in(8) ? 0 : 1, 3));
    for (std::size_t& e : extents) {
        e = extent(in);
    }
    return extents;
}

// An existing tensor mostly, sometimes one that does not exist.
tarn::TensorId operand(FuzzInput& in, const tarn::Graph& graph) {
    if (graph.tensors.empty() || in.one_in(32)) {
        return tarn::TensorId{in.in_range<std::size_t>(0, graph.tensors.size() + 2)};
    }
    // Recent tensors more often, so chains form.
    const std::size_t back = in.in_range<std::size_t>(0, graph.tensors.size() - 1);
    return tarn::TensorId{graph.tensors.size() - 1 - (in.boolean() ? back : back / 4)};
}

tarn::CompilerOptions options(FuzzInput& in) {
    tarn::CompilerOptions options;
    // Mostly small machines; sometimes none, the card, one tile past it, or a larger one.
    constexpr std::uint16_t EDGES[] = {0, 1472, 1473, 4096};
    options.tile_count =
        in.one_in(16) ? EDGES[in.in_range<std::size_t>(0, 3)] : in.in_range<std::uint16_t>(1, 64);
    if (in.one_in(8)) {
        options.exchange_base = 0x50000 + 16 * in.in_range<std::uint32_t>(0, 0x900);
        options.exchange_limit = 0x50000 + 16 * in.in_range<std::uint32_t>(0, 0x900);
    }
    if (in.one_in(8)) {
        options.data_arenas.resize(in.in_range<std::size_t>(0, 3));
        for (tarn::MemoryArena& arena : options.data_arenas) {
            arena.base = 0x58000 + 16 * in.in_range<std::uint32_t>(0, 0x9000);
            arena.limit = arena.base + 16 * in.in_range<std::uint32_t>(0, 0x2000);
        }
    }
    return options;
}

// Applies one builder; a failed one must leave the graph untouched.
void build_step(FuzzInput& in, tarn::Graph& graph) {
    const std::string name = "t" + std::to_string(graph.tensors.size());
    const tarn::Graph before = graph;
    bool failed = false;
    auto note = [&failed](const auto& result) { failed = !result.has_value(); };
    switch (in.in_range<std::uint8_t>(0, 9)) {
        case 0:
            graph.input(name, shape(in));
            break;
        case 1:
            graph.weight(name, shape(in));
            break;
        case 2:
        case 3: {
            const tarn::TensorId left = operand(in, graph);
            note(graph.matmul(name, left, operand(in, graph)));
            break;
        }
        case 4: {
            const tarn::TensorId left = operand(in, graph);
            note(graph.add(name, left, operand(in, graph)));
            break;
        }
        case 5: {
            const tarn::TensorId input = operand(in, graph);
            std::vector<std::size_t> permutation(in.in_range<std::size_t>(0, 3));
            for (std::size_t& axis : permutation) {
                axis = in.in_range<std::size_t>(0, 3);
            }
            note(graph.transpose(name, input, permutation));
            break;
        }
        case 6: {
            const tarn::TensorId input = operand(in, graph);
            note(graph.layer_norm(name, input, in.boolean() ? 1e-5f : -1.0f));
            break;
        }
        case 7: {
            const tarn::TensorId input = operand(in, graph);
            note(graph.softmax(name, input, in.in_range<std::size_t>(0, 3)));
            break;
        }
        case 8: {
            note(graph.gelu(name, operand(in, graph)));
            break;
        }
        default:
            note(graph.mark_output(operand(in, graph)));
            break;
    }
    if (failed) {
        FUZZ_CHECK(graph == before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    const tarn::CompilerOptions compiler_options = options(in);
    tarn::Graph graph;
    const std::size_t steps = in.in_range<std::size_t>(0, 24);
    for (std::size_t i = 0; i < steps; ++i) {
        build_step(in, graph);
    }
    // Most graphs need an output to be valid at all.
    if (!graph.tensors.empty() && graph.outputs.empty() && in.boolean()) {
        (void)graph.mark_output(tarn::TensorId{graph.tensors.size() - 1});
    }
    if (std::getenv("TARN_FUZZ_VERBOSE") != nullptr) {
        std::ostringstream context;
        context << graph << "\n" << compiler_options;
        std::fprintf(stderr, "%s\n", context.str().c_str());
    }
    auto schedule = tarn::compile(graph, compiler_options);
    if (!schedule) {
        return 0;
    }
    FUZZ_CHECK(graph.validate().has_value() && compiler_options.validate().has_value());
    FUZZ_CHECK(schedule->tile_count == compiler_options.tile_count);
    FUZZ_CHECK(tarn::compile(graph, compiler_options) == schedule);
    tarn::fuzz::check_no_live_overlap(*schedule);
    tarn::fuzz::require_lowering(*schedule);
    return 0;
}
