// The blocked GEMM planner on arbitrary configurations.
//
// Sizes stay small most of the time so that a plan lowers in milliseconds, with extreme
// values mixed in. The planner returns an error or a plan that is the same when planned
// again, whose blocks cover the matrices, whose resident blocks never share a byte, and
// which lowers for the brisa card. Further planners get their own targets beside this one.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "fuzz_input.hpp"
#include "schedule_checks.hpp"
#include "tarn/gemm.hpp"

namespace {

using tarn::fuzz::FuzzInput;

std::uint16_t dimension(FuzzInput& in, std::uint16_t usual) {
    return in.one_in(32) ? in.next<std::uint16_t>() : in.in_range<std::uint16_t>(0, usual);
}

tarn::BlockedGemmConfig decode(FuzzInput& in) {
    tarn::BlockedGemmConfig config;
    config.rows = dimension(in, 160);
    config.inner_dimension = dimension(in, 160);
    config.columns = dimension(in, 160);
    config.block_dimension = dimension(in, 96);
    config.inner_block_dimension = dimension(in, 96);
    config.row_block_dimension = dimension(in, 96);
    config.tile_count = dimension(in, 12);
    switch (in.in_range<std::uint8_t>(0, 3)) {
        case 0:
            config.data_base = in.next<std::uint32_t>();
            config.data_limit = in.next<std::uint32_t>();
            break;
        default:
            config.data_base = 0x88000 + 16 * in.in_range<std::uint32_t>(0, 0x4000);
            config.data_limit = 0xe8000 - 16 * in.in_range<std::uint32_t>(0, 0x4000);
            break;
    }
    switch (in.in_range<std::uint8_t>(0, 2)) {
        case 0:
            config.data_type = tarn::GemmDataType::F16{};
            break;
        case 1:
            config.data_type =
                tarn::GemmDataType::F16F8Weights{static_cast<std::int8_t>(in.next<std::uint8_t>())};
            break;
        default:
            config.data_type = tarn::GemmDataType::F32{};
            break;
    }
    config.retain_profile_metadata = in.boolean();
    return config;
}

// Every element of a rows x columns matrix lies in exactly one block (checked for
// matrices of up to 2^22 elements).
void check_cover(const std::vector<tarn::BlockPlacement>& blocks, std::uint16_t rows,
                 std::uint16_t columns) {
    if (std::size_t{rows} * columns > (std::size_t{1} << 22)) {
        return;
    }
    std::vector<std::uint8_t> covered(std::size_t{rows} * columns, 0);
    for (const tarn::BlockPlacement& block : blocks) {
        FUZZ_CHECK(std::size_t{block.row_start} + block.rows <= rows);
        FUZZ_CHECK(std::size_t{block.column_start} + block.columns <= columns);
        for (std::size_t r = block.row_start; r < std::size_t{block.row_start} + block.rows; ++r) {
            for (std::size_t c = block.column_start;
                 c < std::size_t{block.column_start} + block.columns; ++c) {
                FUZZ_CHECK(covered[r * columns + c] == 0);
                covered[r * columns + c] = 1;
            }
        }
    }
    for (std::uint8_t cell : covered) {
        FUZZ_CHECK(cell == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in({data, size});
    const tarn::BlockedGemmConfig config = decode(in);
    std::ostringstream context;
    context << config;
    tarn::fuzz::fuzz_context() = context.str();
    // A plan holds a command per output block and inner block; keep one input well below a
    // second. Zero dimensions pass, the planner itself must refuse them.
    auto blocks = [](std::uint16_t extent, std::uint16_t block) -> std::uint64_t {
        return block == 0 ? 1 : (std::uint64_t{extent} + block - 1) / block;
    };
    if (blocks(config.rows, config.row_block_dimension) *
            blocks(config.inner_dimension, config.inner_block_dimension) *
            blocks(config.columns, config.block_dimension) >
        4096) {
        return 0;
    }
    auto plan = tarn::plan_blocked_gemm(config);
    if (!plan) {
        return 0;
    }
    FUZZ_CHECK(tarn::plan_blocked_gemm(config) == plan);
    FUZZ_CHECK(plan->schedule.tile_count == config.tile_count);
    check_cover(plan->left, config.rows, config.inner_dimension);
    check_cover(plan->right, config.inner_dimension, config.columns);
    check_cover(plan->output, config.rows, config.columns);
    tarn::fuzz::check_no_live_overlap(plan->schedule, true);
    tarn::fuzz::require_lowering(plan->schedule);
    return 0;
}
