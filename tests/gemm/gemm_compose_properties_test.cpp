// Appending GEMMs and bias adds to random parents, some of which keep storage in the
// exchange window: an append either fails and leaves the parent as it was, or keeps every
// byte it adds apart from everything live at the same time, keeps weights off everything
// the parent ever uses, and lowers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "compose_test_support.hpp"
#include "tarn/gemm_compose.hpp"

namespace tarn {
namespace {

// A random SRAM range of the parent: ordinary high or low memory, or the exchange window.
struct Region {
    std::uint32_t base;
    std::uint32_t limit;
};
constexpr Region HIGH{0x88000, 0xe8000};
constexpr Region LOW{0x60000, 0x80000};
constexpr Region WINDOW{0x50000, 0x58000};

Allocation random_parent_allocation(std::size_t tensor, std::uint16_t tiles, std::size_t phases) {
    const int where = *rc::gen::inRange(0, 3);
    const Region region = where == 0 ? HIGH : where == 1 ? LOW : WINDOW;
    const auto size = 32 * *rc::gen::inRange<std::uint32_t>(1, 257);
    const auto slots = (region.limit - region.base - size) / 32;
    const std::uint32_t address = region.base + 32 * *rc::gen::inRange<std::uint32_t>(0, slots + 1);
    std::size_t live_from = 0;
    std::size_t live_until = LIVE_FOREVER;
    // Storage in the window lives as long as anywhere else: a composer that would stage
    // over what is still live there must refuse.
    const int lifetime = *rc::gen::inRange(0, 4);
    if (lifetime == 1) {
        live_from = *rc::gen::inRange<std::size_t>(0, phases + 1);
        live_until = *rc::gen::inRange<std::size_t>(live_from, phases + 1);
    } else if (lifetime == 2) {
        live_from = *rc::gen::inRange<std::size_t>(0, phases + 2);
    } else if (lifetime == 3) {
        // Storage that outlives the parent by a few phases.
        live_from = *rc::gen::inRange<std::size_t>(0, phases + 1);
        live_until = live_from + *rc::gen::inRange<std::size_t>(1, 5);
    }
    return compose_test::home(tensor, *rc::gen::inRange<std::uint16_t>(0, tiles), address, size,
                              live_from, live_until);
}

BlockedGemmConfig random_f16_config(std::uint16_t tiles) {
    const bool f8 = *rc::gen::arbitrary<bool>();
    const GemmDataType data_type =
        f8 ? GemmDataType{GemmDataType::F16F8Weights{*rc::gen::arbitrary<std::int8_t>()}}
           : GemmDataType{GemmDataType::F16{}};
    const std::uint16_t block = *rc::gen::element<std::uint16_t>(64, 64, 128);
    const std::uint32_t max_steps =
        16384 / (std::uint32_t{block} * data_type.weight_element_bytes() * 16);
    const auto inner_block = static_cast<std::uint16_t>(
        16 * *rc::gen::inRange<std::uint32_t>(1, std::min<std::uint32_t>(max_steps, 4) + 1));
    const auto rows = *rc::gen::inRange<std::uint16_t>(12, 161);
    const auto columns = static_cast<std::uint16_t>(block * *rc::gen::inRange(1, 4));
    const auto inner = static_cast<std::uint16_t>(inner_block * *rc::gen::inRange(1, 4));
    const std::vector<std::uint16_t> candidates =
        gemm_row_block_candidates_for(rows, inner_block, columns, block, tiles, data_type);
    RC_PRE(!candidates.empty());
    const Region data = *rc::gen::element(Region{0xa0000, 0xe8000}, Region{0x88000, 0xe8000},
                                          Region{0xc0000, 0xe8000});
    return BlockedGemmConfig{.rows = rows,
                             .inner_dimension = inner,
                             .columns = columns,
                             .block_dimension = block,
                             .inner_block_dimension = inner_block,
                             .row_block_dimension = *rc::gen::elementOf(candidates),
                             .tile_count = tiles,
                             .data_base = data.base,
                             .data_limit = data.limit,
                             .data_type = data_type,
                             .retain_profile_metadata = *rc::gen::arbitrary<bool>()};
}

// Arenas a caller might pass, including two that reach into the exchange window.
std::vector<MemoryArena> random_arenas() {
    const std::vector<MemoryArena> choices = {{0x88000, 0xe8000},
                                              {0x60000, 0x80000},
                                              {0x48000, 0x60000},
                                              {0x50000, 0x68000},
                                              {0xc0000, 0xe8000}};
    std::vector<MemoryArena> arenas;
    const int count = *rc::gen::inRange(1, 3);
    for (int i = 0; i < count; ++i) {
        arenas.push_back(*rc::gen::elementOf(choices));
    }
    return arenas;
}

// Returns every pair of allocations on one tile that are live at once on shared bytes,
// where the later one was added at or after position `split` and the pair is not exempt.
template <class Exempt>
std::vector<std::string> shared_bytes(const Schedule& schedule, std::size_t split,
                                      Exempt&& exempt) {
    std::vector<std::vector<std::size_t>> by_tile(schedule.tile_count);
    for (std::size_t i = 0; i < schedule.allocations.size(); ++i) {
        const Allocation& a = schedule.allocations[i];
        if (a.live_from < a.live_until && a.tile < schedule.tile_count) {
            by_tile[a.tile].push_back(i);
        }
    }
    std::vector<std::string> found;
    for (auto& indices : by_tile) {
        std::sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
            return schedule.allocations[a].address < schedule.allocations[b].address;
        });
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const Allocation& a = schedule.allocations[indices[i]];
            for (std::size_t j = i + 1;
                 j < indices.size() && schedule.allocations[indices[j]].address < a.end(); ++j) {
                const Allocation& b = schedule.allocations[indices[j]];
                if (std::max(indices[i], indices[j]) < split ||
                    !lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until) ||
                    exempt(a, b) || exempt(b, a)) {
                    continue;
                }
                std::ostringstream pair;
                pair << a << " and " << b;
                found.push_back(pair.str());
            }
        }
    }
    return found;
}

// Returns true when `inner` is a view inside one of the `blocks` homes `outer` holds.
bool view_inside_block(const Allocation& inner, const Allocation& outer,
                       const std::vector<BlockPlacement>& blocks) {
    return outer.kind.is_home() && inner.kind.is_home() && inner.address >= outer.address &&
           inner.end() <= outer.end() &&
           std::any_of(blocks.begin(), blocks.end(), [&](const BlockPlacement& block) {
               return block.tensor == outer.tensor && block.tile == outer.tile;
           });
}

// Checks everything a successful append promises about the allocations from `split` on.
void check_appended(const Schedule& schedule, std::size_t split,
                    const std::vector<BlockPlacement>& output,
                    const std::vector<BlockPlacement>& right) {
    // Nothing added shares bytes with storage live at the same time; the one exception is
    // an evacuated chunk's final place, a view inside its own output block.
    const auto violations = shared_bytes(
        schedule, split,
        [&](const Allocation& a, const Allocation& b) { return view_inside_block(a, b, output); });
    for (const std::string& v : violations) {
        RC_LOG() << v << "\n";
    }
    RC_ASSERT(violations.empty());
    for (std::size_t i = split; i < schedule.allocations.size(); ++i) {
        const Allocation& a = schedule.allocations[i];
        if (!a.kind.is_home() || a.live_from >= a.live_until) {
            continue;
        }
        // Homes stay out of the window every kernel stages in.
        RC_ASSERT(a.end() <= WINDOW.base || a.address >= WINDOW.limit);
        const bool weight =
            std::any_of(right.begin(), right.end(),
                        [&](const BlockPlacement& block) { return block.tensor == a.tensor; });
        // Weights are resident for the whole program, so the check above kept them off
        // everything the parent ever uses.
        if (weight) {
            RC_ASSERT(a.live_from == 0u);
            RC_ASSERT(a.live_until == LIVE_FOREVER);
        }
    }
    const std::string lowering = compose_test::lowering_error(schedule);
    RC_LOG() << lowering << "\n";
    RC_ASSERT(lowering.empty());
    const std::vector<std::string> findings = compose_test::verifier_findings(schedule);
    for (const std::string& finding : findings) {
        RC_LOG() << finding << "\n";
    }
    RC_ASSERT(findings.empty());
}

RC_GTEST_PROP(GemmComposeProperties, AppendsFailCleanlyOrKeepEveryLiveByteApart, ()) {
    const std::uint16_t tiles = *rc::gen::oneOf(rc::gen::inRange<std::uint16_t>(2, 9),
                                                rc::gen::inRange<std::uint16_t>(2, 65));
    BlockedGemmConfig config = random_f16_config(tiles);
    if (*rc::gen::weightedElement<bool>({{19, false}, {1, true}}) && tiles > 2) {
        config.tile_count = static_cast<std::uint16_t>(tiles - 1);
    }
    const std::size_t phases = *rc::gen::inRange<std::size_t>(0, 4);
    // A parent as planners leave it: storage live at the same time never shares bytes.
    std::vector<Allocation> allocations;
    const auto fits = [&](const Allocation& a) {
        return std::none_of(allocations.begin(), allocations.end(), [&](const Allocation& b) {
            return a.tile == b.tile && a.address < b.end() && b.address < a.end() &&
                   lifetimes_overlap(a.live_from, a.live_until, b.live_from, b.live_until);
        });
    };
    const auto count = *rc::gen::inRange<std::size_t>(0, 3u * tiles + 1);
    for (std::size_t i = 0; i < count; ++i) {
        const Allocation candidate = random_parent_allocation(allocations.size(), tiles, phases);
        if (fits(candidate)) {
            allocations.push_back(candidate);
        }
    }

    // The input cut like the GEMM's left blocks, each block resident somewhere free.
    std::vector<BlockPlacement> input;
    if (const auto cut = plan_blocked_gemm(config)) {
        for (BlockPlacement block : cut->left) {
            block.tensor = TensorId{allocations.size()};
            const std::uint32_t size = std::uint32_t{block.rows} * block.columns * 2;
            Allocation storage;
            int attempts = 0;
            do {
                RC_PRE(++attempts <= 50);
                block.tile = *rc::gen::inRange<std::uint16_t>(0, tiles);
                const Region region = *rc::gen::element(HIGH, LOW);
                block.address = region.base + 32 * *rc::gen::inRange<std::uint32_t>(
                                                       0, (region.limit - region.base - size) / 32);
                storage = compose_test::home(block.tensor.value, block.tile, block.address, size);
            } while (!fits(storage));
            allocations.push_back(storage);
            input.push_back(block);
        }
    }
    if (!input.empty() && *rc::gen::weightedElement<bool>({{19, false}, {1, true}})) {
        input.erase(input.begin() + *rc::gen::inRange<std::ptrdiff_t>(
                                        0, static_cast<std::ptrdiff_t>(input.size())));
    }
    Schedule schedule = compose_test::parent(tiles, phases, std::move(allocations));
    const Schedule before = schedule;

    const int entry = *rc::gen::inRange(0, 3);
    Result<AppendedBlockedGemm> appended = std::unexpected(CompileError::graph(""));
    std::vector<MemoryArena> arenas = {{config.data_base, config.data_limit}};
    if (entry == 0) {
        appended = append_blocked_gemm_f16_with_a16_blocks(schedule, input, config);
    } else if (entry == 1) {
        arenas = random_arenas();
        appended =
            append_blocked_gemm_f16_with_a16_blocks_in_arenas(schedule, input, config, arenas);
    } else {
        arenas = random_arenas();
        const int rule = *rc::gen::inRange(0, 3);
        const ResidentTileAssignment assignment =
            rule == 0   ? ResidentTileAssignment{ResidentTileAssignment::Balanced{}}
            : rule == 1 ? ResidentTileAssignment{ResidentTileAssignment::Fixed{}}
                        : ResidentTileAssignment{ResidentTileAssignment::WindowBalanced{
                              *rc::gen::inRange<std::size_t>(0, schedule.allocations.size() + 2)}};
        const MemoryPolicy memory{.resident = arenas,
                                  .transient = random_arenas(),
                                  .resident_tile_assignment = assignment};
        appended = append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, input,
                                                                              config, memory);
    }
    if (!appended) {
        RC_TAG(appended.error().message().substr(0, 40));
        RC_ASSERT(schedule == before);
        return;
    }
    RC_TAG("appended");
    check_appended(schedule, before.allocations.size(), appended->output, appended->right);

    const Schedule composed = schedule;
    const auto biases = append_bias_f16_c16_in_arenas(schedule, appended->output, arenas);
    if (!biases) {
        RC_TAG(fmt::format("bias: {}", biases.error().message().substr(0, 30)));
        RC_ASSERT(schedule == composed);
        return;
    }
    RC_TAG("bias added");
    check_appended(schedule, composed.allocations.size(), appended->output, *biases);
}

}  // namespace
}  // namespace tarn
