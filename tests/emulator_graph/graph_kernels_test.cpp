// The graph kernels on hand-made commands and tile images, against the host evaluation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "emulator/graph_shares.hpp"
#include "emulator/kernel_registry.hpp"
#include "graph_test_support.hpp"
#include "tarn/evaluate_graph.hpp"

namespace tarn::emulator {
namespace {

// All three addresses are multiples of 16, the alignment each fixture's specialization asks for,
// and lie inside the 0x1000-byte tile image; from 0x100 up to 0x400 there is room for 192 floats
// of the first input.
constexpr std::uint32_t OUTPUT_ADDRESS = 0x800;
constexpr std::uint32_t INPUT_ADDRESSES[] = {0x100, 0x400};

// Unlike the property test's wave, this one scales by two, so inputs range over [-2, 2]; the salt
// gives each input different numbers.
std::vector<float> wave(std::size_t count, float salt) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = std::sin(static_cast<float>(i) * 0.37f + salt) * 2.0f;
    }
    return values;
}

// One graph operation on whole shares: its command, its tile image and the host's answer.
struct OneOperation {
    Graph graph;
    std::vector<std::vector<float>> inputs;
    std::vector<float> expected;
    LoweredComputeCommand command;
    // A zeroed 0x1000-byte tile image that stands for one tile's SRAM.
    std::vector<std::uint8_t> sram = std::vector<std::uint8_t>(0x1000);
};

using Build = std::function<Result<TensorId>(Graph&, const std::vector<TensorId>&)>;

// Builds the graph from one leaf per shape, evaluates it on the host, then writes a command that
// reads every input and writes the output as whole row-order shares. EXPECT is used rather than
// ASSERT because ASSERT_* only compiles in functions returning void.
OneOperation one_operation(const std::string& kernel,
                           const std::vector<std::vector<std::size_t>>& input_shapes,
                           const Build& build, std::vector<std::uint32_t> parameters) {
    OneOperation fixture;
    std::vector<TensorId> leaves;
    for (std::size_t i = 0; i < input_shapes.size(); ++i) {
        leaves.push_back(fixture.graph.input("x" + std::to_string(i), input_shapes[i]));
        const auto count = *fixture.graph.tensors.back().elements();
        fixture.inputs.push_back(wave(count, static_cast<float>(i) + 0.5f));
    }
    auto output = build(fixture.graph, leaves);
    EXPECT_TRUE(output.has_value());
    EXPECT_TRUE(fixture.graph.mark_output(*output).has_value());
    auto values = evaluate_graph(fixture.graph, fixture.inputs);
    EXPECT_TRUE(values.has_value()) << values.error();
    fixture.expected = (*values)[output->value];

    GraphArguments arguments;
    // The output share starts at element 0 and covers the whole tensor, so the kernel has to
    // compute every element.
    arguments.output = Share{ShareOrder::RowMajor, 0, fixture.expected.size()};
    LoweredComputeCommand& command = fixture.command;
    command.op = OpId{0};
    // Phase 5 and the default tile 3 in run() are the numbers that show up in the kernels' error
    // messages.
    command.phase = 5;
    command.output = *output;
    command.output_address = OUTPUT_ADDRESS;
    // INPUT_ADDRESSES has two entries, so a fixture takes at most two inputs.
    for (std::size_t i = 0; i < leaves.size(); ++i) {
        arguments.inputs.push_back(Share{ShareOrder::RowMajor, 0, fixture.inputs[i].size()});
        command.inputs.push_back(leaves[i]);
        command.input_addresses.push_back(INPUT_ADDRESSES[i]);
        write_floats(fixture.sram, INPUT_ADDRESSES[i], fixture.inputs[i]);
    }
    arguments.parameters = std::move(parameters);
    command.arguments = *encode_graph_arguments(arguments);
    SpecializationKey specialization;
    // The registry finds the kernel by this label, so the label must name a registered kernel.
    specialization.operation = Label(std::string(kernel));
    specialization.shape = fixture.graph.tensors[output->value].shape;
    // The 16-byte alignment is what the misaligned-input case breaks with 0x404.
    specialization.alignment = 16;
    command.specialization = SharedSpecialization(std::move(specialization));
    return fixture;
}

// Tests that pass no allocation sizes (output_bytes 0, input_bytes empty) run to completion, as
// EveryKernelEqualsTheHostEvaluationBitForBit shows, so only
// SharesLargerThanTheirAllocationsAreErrors exercises the allocation limit.
EmulationResult<void> run(OneOperation& fixture, std::uint16_t tile = 3,
                          std::uint32_t output_bytes = 0,
                          InlineVector<std::uint32_t, 2> input_bytes = {}) {
    HostKernel kernel =
        KernelRegistry::standard().find(fixture.command.specialization->operation.view());
    if (kernel == nullptr) {
        return emulation_error("no kernel");
    }
    return kernel(KernelCall{fixture.command, tile, fixture.sram, output_bytes, input_bytes});
}

// Reads as many floats as the host result holds, so the whole output must be in place at
// OUTPUT_ADDRESS.
std::vector<float> output_of(const OneOperation& fixture) {
    return read_floats(fixture.sram, OUTPUT_ADDRESS, fixture.expected.size());
}

// One kernel to check: its input shapes, how the graph builds the operation, and the parameter
// words the kernel reads.
struct KernelCase {
    const char* kernel;
    std::vector<std::vector<std::size_t>> shapes;
    Build build;
    std::vector<std::uint32_t> parameters;
};

// Appends an operation no builder makes (mul, reshape), wired as a builder would wire it.
Result<TensorId> hand_built(Graph& graph, OpKind kind, std::vector<TensorId> inputs,
                            std::vector<std::size_t> shape) {
    // The new ids are the current counts, so each id equals its index in graph.tensors and
    // graph.ops, as for the builders' own operations.
    const TensorId output{graph.tensors.size()};
    const OpId op{graph.ops.size()};
    graph.tensors.push_back(
        Tensor{output, "h", DType::F32, std::move(shape), TensorKind::Intermediate, op});
    graph.ops.push_back(Op{op, "h", std::move(kind), std::move(inputs), output});
    return output;
}

// The parameters are what each kernel reads: the inner extent for matmul (4 for 3-by-4 times
// 4-by-5), the permutation for transpose, the epsilon's bits for layer_norm, the axis for softmax.
std::vector<KernelCase> kernel_cases() {
    auto first = [](const std::vector<TensorId>& leaves) { return leaves[0]; };
    return {
        {"matmul",
         {{3, 4}, {4, 5}},
         [](Graph& g, const auto& x) { return g.matmul("m", x[0], x[1]); },
         {4}},
        {"add",
         {{2, 3}, {2, 3}},
         [](Graph& g, const auto& x) { return g.add("a", x[0], x[1]); },
         {}},
        {"transpose",
         {{2, 3, 4}},
         [first](Graph& g, const auto& x) {
             // Permutation {2, 0, 1} turns the 2-by-3-by-4 input into a 4-by-2-by-3 output.
             return g.transpose("t", first(x), {2, 0, 1});
         },
         {2, 0, 1}},
        {"layer_norm",
         {{3, 8}},
         [first](Graph& g, const auto& x) { return g.layer_norm("n", first(x), 1e-5f); },
         {std::bit_cast<std::uint32_t>(1e-5f)}},
        {"softmax",
         {{3, 4}},
         [first](Graph& g, const auto& x) { return g.softmax("s", first(x), 1); },
         {1}},
        {"softmax",
         {{3, 4}},
         [first](Graph& g, const auto& x) { return g.softmax("s", first(x), 0); },
         {0}},
        {"gelu", {{2, 5}}, [first](Graph& g, const auto& x) { return g.gelu("g", first(x)); }, {}},
        {"mul",
         {{2, 3}, {2, 3}},
         [](Graph& g, const auto& x) {
             // The graph has no builder for mul or reshape, so the operation is appended by hand;
             // for mul the output shape is that of its inputs.
             return hand_built(g, OpKind{OpKind::Mul{}}, {x[0], x[1]}, {2, 3});
         },
         {}},
        {"reshape",
         {{2, 3}},
         [](Graph& g, const auto& x) {
             // Reshape keeps the six elements in the same order and only changes the shape from
             // 2-by-3 to 3-by-2.
             return hand_built(g, OpKind{OpKind::Reshape{{3, 2}}}, {x[0]}, {3, 2});
         },
         {}},
    };
}

TEST(GraphKernels, EveryKernelEqualsTheHostEvaluationBitForBit) {
    for (const KernelCase& entry : kernel_cases()) {
        SCOPED_TRACE(entry.kernel + ("/" + std::to_string(entry.parameters.size())));
        OneOperation fixture =
            one_operation(entry.kernel, entry.shapes, entry.build, entry.parameters);
        auto ran = run(fixture);
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_TRUE(bitwise_equal(output_of(fixture), fixture.expected));
    }
}

// A product whose tile holds rows 2 and 3 of the left operand and the right operand whole,
// by columns: it computes exactly its two rows of the result.
TEST(GraphKernels, MatmulComputesItsRowShareFromARowShareAndColumnOrderedWeights) {
    // A 4-by-3 times 3-by-2 product gives a 4-by-2 output. Rows 2 and 3 of the left operand are
    // elements 6 to 11, and rows 2 and 3 of the result are elements 4 to 7.
    OneOperation fixture =
        one_operation("matmul", {{4, 3}, {3, 2}},
                      [](Graph& g, const auto& x) { return g.matmul("m", x[0], x[1]); }, {3});
    const auto& left = fixture.inputs[0];
    const auto& right = fixture.inputs[1];
    // Only the six share elements are written at the buffer's start, so the kernel must map buffer
    // offset 0 to element 6 through the share's start.
    write_floats(fixture.sram, INPUT_ADDRESSES[0], std::span(left).subspan(6, 6));
    // Column order: right[k][c] at c * 3 + k.
    write_floats(fixture.sram, INPUT_ADDRESSES[1],
                 std::vector<float>{right[0], right[2], right[4], right[1], right[3], right[5]});
    // The output share has start 4 and count 4; the left share has start 6 and count 6; the right
    // share covers all six elements in column order; the inner extent is 3.
    fixture.command.arguments = *encode_graph_arguments(
        GraphArguments{Share{ShareOrder::RowMajor, 4, 4},
                       {Share{ShareOrder::RowMajor, 6, 6}, Share{ShareOrder::ColumnMajor, 0, 6}},
                       {3}});
    auto ran = run(fixture);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    // The kernel writes its four outputs from OUTPUT_ADDRESS onward, and they must equal elements
    // 4 to 7 of the host result.
    EXPECT_TRUE(bitwise_equal(read_floats(fixture.sram, OUTPUT_ADDRESS, 4),
                              std::span(fixture.expected).subspan(4, 4)));
}

TEST(GraphKernels, AnOutputElementWhoseInputsAreNotOnTheTileIsAnErrorNamingIt) {
    // With only column 0 of the right operand, output element [0, 0] can be computed but [0, 1]
    // needs right[0][1], the first element missing.
    OneOperation fixture =
        one_operation("matmul", {{2, 3}, {3, 2}},
                      [](Graph& g, const auto& x) { return g.matmul("m", x[0], x[1]); }, {3});
    // The tile holds column 0 of the right operand only.
    fixture.command.arguments = *encode_graph_arguments(
        GraphArguments{Share{ShareOrder::RowMajor, 0, 4},
                       {Share{ShareOrder::RowMajor, 0, 6}, Share{ShareOrder::ColumnMajor, 0, 3}},
                       {3}});
    const std::vector<std::uint8_t> before = fixture.sram;
    auto ran = run(fixture);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().message,
              "matmul on tile 3 (phase 5): right operand (tensor 1) lacks element [0, 1] of "
              "[3, 2] that output element [0, 1] needs; the tile holds 3 elements from 0 in "
              "column order");
    // The image is unchanged, so nothing is written, not even the output elements the tile could
    // have computed.
    EXPECT_EQ(fixture.sram, before);

    // Output element [0, 0] needs the whole of row 0, but the share holds only elements 0 and 1,
    // so [0, 2] is the first element missing.
    OneOperation norm =
        one_operation("layer_norm", {{2, 4}},
                      [](Graph& g, const auto& x) { return g.layer_norm("n", x[0], 1e-5f); },
                      {std::bit_cast<std::uint32_t>(1e-5f)});
    // Half a row is no row to normalise.
    norm.command.arguments =
        *encode_graph_arguments(GraphArguments{Share{ShareOrder::RowMajor, 0, 4},
                                               {Share{ShareOrder::RowMajor, 0, 2}},
                                               {std::bit_cast<std::uint32_t>(1e-5f)}});
    // Tile 7 is passed so the message shows the tile the kernel was called for.
    auto refused = run(norm, 7);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "layer_norm on tile 7 (phase 5): input (tensor 0) lacks element [0, 2] of [2, 4] "
              "that output element [0, 0] needs; the tile holds 2 elements from 0 in row order");
}

// Each case spoils one field of a valid 2-by-3 times 3-by-3 matmul, whose output holds 6 elements,
// and expects the kernel to name that field.
TEST(GraphKernels, ArgumentsThatDisagreeWithTheirBuffersAreErrors) {
    struct Case {
        const char* name;
        std::function<void(OneOperation&)> spoil;
        const char* message;
    };
    // The messages show what each word holds: word 1 is the output share's count, word 2 a share
    // order, word 3 the left share's start, and the last word the inner extent. An output at 0xff0
    // needs 24 bytes and ends at 0x1008, past the image. With an inner extent of 2 the left
    // operand has only 4 elements, fewer than its 6-element share.
    const Case cases[] = {
        {"no argument words", [](OneOperation& f) { f.command.arguments.clear(); },
         "expected 9 argument words with known share orders, got 0"},
        {"an unknown share order", [](OneOperation& f) { f.command.arguments[2] = 2; },
         "expected 9 argument words with known share orders, got 9"},
        {"an output share past the tensor", [](OneOperation& f) { f.command.arguments[1] = 7; },
         "output share of 7 elements from 0 exceeds its 6 elements"},
        {"an input share past the tensor", [](OneOperation& f) { f.command.arguments[3] = 1; },
         "left operand share of 6 elements from 1 exceeds its 6 elements"},
        {"an output past the tile image", [](OneOperation& f) { f.command.output_address = 0xff0; },
         "output of 6 elements at 0xff0 runs past the tile's 0x1000 bytes"},
        {"a misaligned input", [](OneOperation& f) { f.command.input_addresses[1] = 0x404; },
         "right operand at 0x404 is not aligned to 16 bytes"},
        {"a missing operand",
         [](OneOperation& f) {
             f.command.inputs.pop_back();
             f.command.input_addresses.pop_back();
         },
         "expected 2 inputs, got 1 with 1 addresses"},
        {"an inner extent that disagrees with the shares",
         [](OneOperation& f) { f.command.arguments.back() = 2; },
         "left operand share of 6 elements from 0 exceeds its 4 elements"},
    };
    // A fresh fixture for each case, so one spoiled field never carries over into the next case.
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        OneOperation fixture =
            one_operation("matmul", {{2, 3}, {3, 3}},
                          [](Graph& g, const auto& x) { return g.matmul("m", x[0], x[1]); }, {3});
        entry.spoil(fixture);
        auto ran = run(fixture);
        ASSERT_FALSE(ran.has_value());
        EXPECT_EQ(ran.error().message, std::string("matmul on tile 3 (phase 5): ") + entry.message);
    }
}

// The runner passes each operand's allocation size; a share larger than it is refused.
TEST(GraphKernels, SharesLargerThanTheirAllocationsAreErrors) {
    // Each 2-by-3 share needs 6 floats, that is 24 bytes.
    OneOperation fixture =
        one_operation("add", {{2, 3}, {2, 3}},
                      [](Graph& g, const auto& x) { return g.add("a", x[0], x[1]); }, {});
    // Allocations of 32 bytes hold 24-byte shares, so this run succeeds.
    ASSERT_TRUE(run(fixture, 3, 32, {32, 32}).has_value());
    // A 16-byte allocation for the right operand is too small for its 24 bytes.
    auto refused = run(fixture, 3, 32, {32, 16});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "add on tile 3 (phase 5): right operand share of 6 elements overflows its "
              "16-byte allocation");
    // A 20-byte output allocation is too small for its 24 bytes too.
    refused = run(fixture, 3, 20, {32, 32});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "add on tile 3 (phase 5): output share of 6 elements overflows its 20-byte "
              "allocation");
}

TEST(GraphKernels, ParametersOutsideTheShapeAreErrors) {
    // The parameter {1, 1} repeats axis 1, so it is no permutation of the two axes.
    OneOperation transpose = one_operation("transpose", {{2, 3}},
                                           [](Graph& g, const auto& x) {
                                               return g.transpose("t", x[0], {1, 0});
                                           },
                                           {1, 1});
    auto refused = run(transpose);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "transpose on tile 3 (phase 5): [1, 1] is no permutation of 2 axes");

    // Axis 2 does not exist in a 2-axis shape, where only 0 and 1 are valid.
    OneOperation softmax = one_operation(
        "softmax", {{2, 3}}, [](Graph& g, const auto& x) { return g.softmax("s", x[0], 1); }, {2});
    refused = run(softmax);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "softmax on tile 3 (phase 5): axis 2 is out of range for shape [2, 3]");
}

}  // namespace
}  // namespace tarn::emulator
