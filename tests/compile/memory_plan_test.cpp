// allocate_region() and plan_memory(): arena order, reuse, lifetimes, staging, bad input.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "tarn/compile.hpp"
#include "tarn/verify.hpp"

namespace tarn {
namespace {

// This sentinel can mean "no room" because neither test arena starts at address 0.
constexpr std::uint32_t NO_ROOM = 0;

// Describes one allocate_region call. Lifetimes are half-open phase ranges [live_from,
// live_until).
struct Request {
    std::uint16_t tile;
    std::uint32_t size;
    std::size_t live_from;
    std::size_t live_until;
    std::uint32_t alignment;
    std::uint32_t expected_address;  // NO_ROOM: fails with the exhaustion message
};

TEST(AllocateRegion, FirstFitInArenaOrderWithLifetimeReuse) {
    // Two arenas with a hole between them: the first holds 0x100 bytes and the second 0x400.
    const std::vector<MemoryArena> arenas{{0x58000, 0x58100}, {0x60000, 0x60400}};
    struct Case {
        const char* name;
        std::vector<Request> requests;
    };
    // Each case is placed in order on empty state. For example, 512 bytes cannot fit the
    // 0x100-byte first arena and so go to 0x60000. An overlapping second block stacks at 0x60000 +
    // 0x200. A 0x80-aligned block after one ending at 0x58010 lands at 0x58080. Lifetime [9, 12)
    // does not overlap [0, 9), so it reuses 0x58000. The final 0x200 bytes find the first arena
    // too small and the second one full.
    const Case cases[] = {
        {"never spans the hole; touching lifetimes share bytes",
         {{3, 512, 0, 2, 32, 0x60000}, {3, 512, 2, 4, 32, 0x60000}}},
        {"overlapping lifetimes stack",
         {{3, 512, 0, 3, 32, 0x60000}, {3, 512, 2, 4, 32, 0x60200}}},
        {"exact fill of the first arena, then one byte more moves on",
         {{0, 0x100, 0, 1, 16, 0x58000}, {1, 0x101, 0, 1, 16, 0x60000}}},
        {"a full arena sends the next request to the second one",
         {{0, 0x100, 0, 9, 16, 0x58000}, {0, 0x10, 5, 6, 16, 0x60000}}},
        {"other tiles never block",
         {{0, 0x400, 0, 9, 16, 0x60000}, {1, 0x400, 0, 9, 16, 0x60000}}},
        {"gap between colliders is used when big enough",
         {{0, 0x40, 0, 9, 16, 0x58000},
          {0, 0x40, 0, 9, 16, 0x58040},
          {0, 0x40, 0, 9, 16, 0x58080},
          {0, 0x40, 9, 12, 16, 0x58000}}},
        {"alignment is absolute and skips past a collider's end",
         {{0, 0x10, 0, 9, 16, 0x58000}, {0, 0x10, 0, 9, 0x80, 0x58080}}},
        {"empty and inverted lifetimes block nothing",
         {{0, 0x100, 4, 4, 16, 0x58000},
          {0, 0x100, 6, 2, 16, 0x58000},
          {0, 0x100, 0, 9, 16, 0x58000}}},
        {"exhausted", {{0, 0x400, 0, 9, 16, 0x60000}, {0, 0x200, 0, 9, 16, NO_ROOM}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Allocation> allocations;
        TileAllocations by_tile;
        // Each request gets its index as tensor id, so failures and placements can be matched to
        // it.
        for (std::size_t i = 0; i < c.requests.size(); ++i) {
            const Request& r = c.requests[i];
            auto placed = allocate_region(allocations, by_tile, TensorId{i}, r.tile, r.size,
                                          r.live_from, r.live_until, r.alignment,
                                          AllocationKind::Home{}, arenas, "label");
            // A failed placement appends nothing: the allocation list still holds only the i
            // earlier placements.
            if (r.expected_address == NO_ROOM) {
                ASSERT_FALSE(placed.has_value());
                EXPECT_EQ(placed.error(),
                          CompileError::memory(fmt::format(
                              "tile {} has no arena for {} bytes allocating label", r.tile,
                              r.size)));
                EXPECT_EQ(allocations.size(), i);
                continue;
            }
            ASSERT_TRUE(placed.has_value()) << placed.error();
            // Field order is tensor, tile, address, size, live_from, live_until, kind.
            const Allocation expected{TensorId{i},  r.tile,       r.expected_address, r.size,
                                      r.live_from, r.live_until, AllocationKind::Home{}};
            EXPECT_EQ(allocations.back(), expected);
            // A successful placement is recorded both in the flat list and in the tile's own list,
            // which is what later requests on that tile are checked against.
            EXPECT_EQ(by_tile[r.tile].back(), expected);
        }
    }
}

TEST(AllocateRegion, ReportsAnEndBeyond32Bits) {
    std::vector<Allocation> allocations;
    TileAllocations by_tile;
    // 0xffffff00 + 0x200 = 0x1_0000_0100, which does not fit 32 bits, so the end is reported as an
    // overflow instead of wrapping to a low address.
    const std::vector<MemoryArena> top{{0xffffff00, 0xffffffff}};
    auto placed = allocate_region(allocations, by_tile, TensorId{0}, 0, 0x200, 0, 1, 16,
                                  AllocationKind::Home{}, top, "x");
    ASSERT_FALSE(placed.has_value());
    EXPECT_EQ(placed.error(), CompileError::memory("address overflow"));

    // A foreign allocation reaching past 32 bits ends the arena instead of wrapping round.
    by_tile[0].push_back(Allocation{TensorId{9}, 0, 0xfffffff0, 0x20, 0, 9, {}});
    auto blocked = allocate_region(allocations, by_tile, TensorId{0}, 0, 0x8, 0, 1, 16,
                                   AllocationKind::Home{},
                                   std::vector<MemoryArena>{{0xfffffff0, 0xffffffff}}, "x");
    ASSERT_FALSE(blocked.has_value());
    // Only the error kind is checked here, not its wording.
    EXPECT_TRUE(blocked.error().is<CompileError::Memory>());
}

// x -> a = gelu(x) -> b = gelu(a); also c = gelu(x) that nothing reads.
struct Chain {
    Graph graph;
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
};

Chain chain_with_dead_tensor() {
    Chain chain;
    Graph& g = chain.graph;
    // Tensors are numbered in creation order: x 0, a 1, c 2, b 3. Ops run a, c, b as phases 0, 1,
    // 2.
    TensorId x = g.input("x", {4, 4});
    TensorId a = *g.gelu("a", x);
    TensorId c = *g.gelu("c", x);
    TensorId b = *g.gelu("b", a);
    EXPECT_TRUE(g.mark_output(b).has_value());
    for (const Tensor& tensor : g.tensors) {
        // Every tensor is laid out on a single tile, so each gets exactly one home allocation.
        chain.layouts.push_back(choose_layout(tensor, 1));
    }
    for (const Op& op : g.ops) {
        chain.phases.push_back(Phase::Compute{op.id, {}});
    }
    (void)c;
    return chain;
}

TEST(PlanMemory, LifetimesFollowReadersAndOutputs) {
    Chain chain = chain_with_dead_tensor();
    auto allocations = plan_memory(chain.graph, chain.layouts, chain.phases, CompilerOptions{});
    ASSERT_TRUE(allocations.has_value()) << allocations.error();
    // Four allocations: one per tensor on its single tile, and no staging because there are no
    // exchange phases.
    ASSERT_EQ(allocations->size(), 4u);
    struct Expected {
        std::size_t live_from, live_until;
        std::uint32_t address;
    };
    const Expected expected[] = {
        {0, 2, 0x58000},  // x: read by a (phase 0) and c (phase 1)
        {0, 3, 0x58040},  // a: read by b in phase 2
        // c: nothing reads it, but phase 1 writes it while x is still live; it keeps that
        // phase so the write cannot land on x.
        {1, 2, 0x58080},
        {2, 3, 0x58000},  // b: the output, live to the end; x and c are gone by then
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(chain.graph.tensors[i].name);
        const Allocation& allocation = (*allocations)[i];
        EXPECT_EQ(allocation.tensor.value, i);
        EXPECT_EQ(allocation.live_from, expected[i].live_from);
        EXPECT_EQ(allocation.live_until, expected[i].live_until);
        EXPECT_EQ(allocation.address, expected[i].address);
        // A 4 x 4 tensor has 16 elements, 4 bytes each.
        EXPECT_EQ(allocation.size, 64u);
    }
}

TEST(PlanMemory, StagesOncePerShareAndPhaseAndReusesTheWindow) {
    Chain chain = chain_with_dead_tensor();
    for (auto& layout : chain.layouts) {
        // Placing every tensor on tiles 0 and 1 doubles the home allocations to 8.
        layout.tiles = {0, 1};
    }
    // Two exchange phases, the first sending x to tile 1 twice (only one landing buffer).
    chain.phases.insert(chain.phases.begin(),
                        Phase::Exchange{{{0, 1, TensorId{0}, 20}, {0, 1, TensorId{0}, 20}}});
    // The phases are now exchange 0, compute a 1, exchange 2, compute c 3 and compute b 4.
    chain.phases.insert(chain.phases.begin() + 2, Phase::Exchange{{{0, 1, TensorId{1}, 32}}});
    auto allocations = plan_memory(chain.graph, chain.layouts, chain.phases, CompilerOptions{});
    ASSERT_TRUE(allocations.has_value()) << allocations.error();
    // 8 home allocations plus one staging buffer per exchange phase. The duplicate transfer does
    // not add a second buffer.
    ASSERT_EQ(allocations->size(), 10u);
    const Allocation first_stage{TensorId{0}, 1, 0x50000, 32, 0, 1,
                                 AllocationKind::ExchangeStaging{0}};
    const Allocation second_stage{TensorId{1}, 1, 0x50000, 32, 2, 3,
                                  AllocationKind::ExchangeStaging{2}};
    // Staging buffers come after all home allocations. The 20-byte transfer gets a 32-byte buffer.
    // Both buffers sit at 0x50000 because their one-phase lifetimes [0, 1) and [2, 3) never
    // overlap.
    EXPECT_EQ((*allocations)[8], first_stage);
    EXPECT_EQ((*allocations)[9], second_stage);
    // x is read by the first exchange and by the compute phases after it.
    EXPECT_EQ((*allocations)[0].live_until, 4u);
}

TEST(PlanMemory, RefusesLayoutsAndPhasesThatDoNotFitTheGraph) {
    const CompilerOptions options;
    struct Case {
        const char* name;
        void (*edit)(Chain&);
        const char* message;
    };
    // Each edit breaks one link between graph, layouts and phases. All of them must be reported as
    // graph errors with exactly these messages, including the case where an empty tile list is
    // reported as a size overflow.
    const Case cases[] = {
        {"missing layout", [](Chain& c) { c.layouts.pop_back(); },
         "layouts do not match the graph's tensors"},
        {"layout without tiles", [](Chain& c) { c.layouts[1].tiles.clear(); },
         "tensor a size overflow"},
        {"unknown operation", [](Chain& c) { c.phases.push_back(Phase::Compute{OpId{9}, {}}); },
         "phase 3 names an unknown operation"},
        {"unknown transferred tensor",
         [](Chain& c) { c.phases.push_back(Phase::Exchange{{{0, 1, TensorId{99}, 4}}}); },
         "phase 3 transfers an unknown tensor"},
        {"op with an unknown input", [](Chain& c) { c.graph.ops[0].inputs = {TensorId{50}}; },
         "invalid op a"},
        {"unknown output", [](Chain& c) { c.graph.outputs.push_back(TensorId{50}); },
         "output 50 is not a tensor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh chain for each case keeps the edits from piling up.
        Chain chain = chain_with_dead_tensor();
        c.edit(chain);
        auto allocations = plan_memory(chain.graph, chain.layouts, chain.phases, options);
        ASSERT_FALSE(allocations.has_value());
        EXPECT_EQ(allocations.error(), CompileError::graph(c.message));
    }
}

// Random chains of unary and binary ops over random widths: whatever compile() accepts
// is repeatable, never puts two live allocations of one tile on the same bytes and
// verifies clean.
RC_GTEST_PROP(CompileProperties, LiveAllocationsNeverShareBytes, ()) {
    Graph graph;
    // rc::gen::inRange excludes its upper bound: rows run 1..23, columns 1..95, and later steps
    // 1..11 and tile counts 1..79.
    const auto rows = *rc::gen::inRange<std::size_t>(1, 24);
    const auto columns = *rc::gen::inRange<std::size_t>(1, 96);
    std::vector<TensorId> values{graph.input("x", {rows, columns})};
    const auto steps = *rc::gen::inRange(1, 12);
    for (int step = 0; step < steps; ++step) {
        // Both operands are drawn from the values built so far, so every op reads an existing
        // tensor and may reuse one.
        const auto pick = *rc::gen::inRange<std::size_t>(0, values.size());
        const auto other = *rc::gen::inRange<std::size_t>(0, values.size());
        switch (*rc::gen::inRange(0, 4)) {
            case 0:
                values.push_back(*graph.gelu("g", values[pick]));
                break;
            case 1:
                values.push_back(*graph.add("a", values[pick], values[other]));
                break;
            case 2:
                values.push_back(*graph.layer_norm("n", values[pick], 1e-5f));
                break;
            default: {
                // The matmul pair goes out through a columns x width weight and back through a
                // width x columns weight. The result is therefore rows x columns again, which
                // keeps every value the same shape so any pair can be added.
                const auto width = *rc::gen::inRange<std::size_t>(1, 512);
                TensorId w = graph.weight("w", {columns, width});
                TensorId wide = *graph.matmul("m", values[pick], w);
                TensorId back = graph.weight("b", {width, columns});
                values.push_back(*graph.matmul("r", wide, back));
            }
        }
    }
    // Only the last value is an output. Earlier values may be dead, which exercises lifetimes that
    // end at their writer's phase.
    RC_ASSERT(graph.mark_output(values.back()).has_value());
    CompilerOptions options;
    options.tile_count = *rc::gen::inRange<std::uint16_t>(1, 80);

    auto schedule = compile(graph, options);
    if (!schedule) {
        // Wide weights on few tiles may simply not fit; that must be reported, not wrapped.
        RC_ASSERT(schedule.error().is<CompileError::Memory>());
        RC_TAG("out of SRAM");
        return;
    }
    // A second compile of the same graph and options must give an equal schedule.
    const bool repeatable = *compile(graph, options) == *schedule;
    RC_ASSERT(repeatable);
    const auto& all = schedule->allocations;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = i + 1; j < all.size(); ++j) {
            const Allocation& a = all[i];
            const Allocation& b = all[j];
            const bool conflict = a.tile == b.tile &&
                                  lifetimes_overlap(a.live_from, a.live_until, b.live_from,
                                                    b.live_until) &&
                                  a.address < b.end() && b.address < a.end();
            RC_ASSERT(!conflict);
        }
    }
    // Beyond the pairwise byte check, the verifier must report no hazards at all for the schedule.
    RC_ASSERT(verify_schedule(*schedule) == std::vector<Hazard>{});
}

}  // namespace
}  // namespace tarn
