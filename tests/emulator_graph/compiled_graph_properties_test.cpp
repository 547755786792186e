// Random small graphs, compiled for a few tiles and run command by command.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "emulator/graph_shares.hpp"
#include "graph_test_support.hpp"
#include "tarn/compile.hpp"
#include "tarn/evaluate_graph.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn::emulator {
namespace {

std::vector<float> wave(std::size_t count, std::size_t salt) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = std::sin(static_cast<float>(i) * 0.37f + static_cast<float>(salt));
    }
    return values;
}

// A chain of graph operations on one input, with weights and a residual add along the way.
Graph random_graph() {
    Graph graph;
    std::size_t rows = *rc::gen::inRange<std::size_t>(1, 49);
    std::size_t columns = *rc::gen::inRange<std::size_t>(1, 129);
    TensorId current = graph.input("x", {rows, columns});
    const int steps = *rc::gen::inRange(1, 5);
    for (int step = 0; step < steps; ++step) {
        const std::string name = "op" + std::to_string(step);
        switch (*rc::gen::inRange(0, 6)) {
            case 0:
                current = *graph.gelu(name, current);
                break;
            case 1:
                current = *graph.layer_norm(name, current, 1e-5f);
                break;
            case 2:
                current = *graph.softmax(name, current, *rc::gen::inRange<std::size_t>(0, 2));
                break;
            case 3:
                current = *graph.transpose(name, current, {1, 0});
                std::swap(rows, columns);
                break;
            case 4: {
                const std::size_t width = *rc::gen::inRange<std::size_t>(1, 257);
                const TensorId weight = graph.weight("w" + std::to_string(step), {columns, width});
                current = *graph.matmul(name, current, weight);
                columns = width;
                break;
            }
            default: {
                const TensorId activated = *graph.gelu(name + "_gelu", current);
                current = *graph.add(name, current, activated);
                break;
            }
        }
    }
    (void)graph.mark_output(current);
    return graph;
}

// Whatever the compiler placed where, a graph command never computes a wrong number: it
// computes its share exactly as the host evaluation does, or names an element it lacks.
RC_GTEST_PROP(CompiledGraphProperties, EveryCommandIsExactOrNamesAMissingElement, ()) {
    const Graph graph = random_graph();
    CompilerOptions options;
    options.tile_count = *rc::gen::element<std::uint16_t>(1, 2, 3, 4, 8, 16);
    auto schedule = compile(graph, options);
    RC_ASSERT(schedule.has_value());
    auto lowered = schedule->lower(exchange::Topology::brisa());
    RC_ASSERT(lowered.has_value());
    auto bound = bind_graph_arguments(graph, *schedule, *lowered);
    // A share that cuts an element has no float format; nothing runs on it.
    // (Decided before the macro, whose capture would not short-circuit the &&.)
    const bool cut =
        !bound && bound.error().message.find("cuts a 4-byte element") != std::string::npos;
    RC_SUCCEED_IF(cut);
    RC_ASSERT(bound.has_value());

    std::vector<std::vector<float>> leaves;
    TileImages images;
    for (const Tensor& tensor : graph.tensors) {
        if (!tensor.producer) {
            leaves.push_back(wave(*tensor.elements(), tensor.id.value));
            RC_ASSERT(
                load_graph_tensor(graph, *schedule, tensor.id, leaves.back(), images.callback())
                    .has_value());
        }
    }
    auto expected = evaluate_graph(graph, leaves);
    RC_ASSERT(expected.has_value());
    for (const CommandOutcome& outcome : run_with_repair(*schedule, *bound, *expected, images)) {
        const bool named = outcome.error.has_value() &&
                           outcome.error->message.find(" lacks element ") != std::string::npos;
        RC_ASSERT(outcome.exact || named);
    }
    auto output = read_graph_tensor(graph, *schedule, graph.outputs[0], images.callback());
    RC_ASSERT(output.has_value());
    RC_ASSERT(bitwise_equal(*output, (*expected)[graph.outputs[0].value]));
}

}  // namespace
}  // namespace tarn::emulator
