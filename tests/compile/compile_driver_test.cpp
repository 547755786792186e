// compile(): options rules, layouts, exchange phases, failure order and log events.
#include <gtest/gtest.h>

#include "tarn/compile.hpp"
#include "tarn/log.hpp"
#include "tarn/lowering.hpp"
#include "tarn/exchange/topology.hpp"

namespace tarn {
namespace {

// Builds a bare F32 tensor with id 0, name "t" and no producing op, so layout and size helpers can
// be checked from shape and kind alone without a graph.
Tensor tensor_of(std::vector<std::size_t> shape, TensorKind kind = TensorKind::Intermediate) {
    return Tensor{TensorId{0}, "t", DType::F32, std::move(shape), kind, std::nullopt};
}

// x [rows, 8] -> gelu -> output; small enough to run anywhere.
Graph small_graph(std::size_t rows = 4) {
    // Four rows give 4 × 8 × 4 = 128 bytes per tensor, so with default options x and y each fit
    // one tile; passing 64 rows doubles each to 2 KiB over two tiles.
    Graph graph;
    TensorId x = graph.input("x", {rows, 8});
    TensorId y = *graph.gelu("y", x);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(graph.mark_output(y).has_value());
    return graph;
}

TEST(CompilerOptions, DefaultsDescribeTheTarn21Layout) {
    const CompilerOptions options{};
    EXPECT_EQ(options.tile_count, 64);
    EXPECT_EQ(options.exchange_base, 0x50000u);
    EXPECT_EQ(options.exchange_limit, 0x58000u);
    // The two default arenas leave a gap from 0x80000 to 0x88000, and the first one starts exactly
    // where the exchange window ends.
    EXPECT_EQ(options.data_arenas,
              (std::vector<MemoryArena>{{0x58000, 0x80000}, {0x88000, 0xe0000}}));
    EXPECT_TRUE(options.validate().has_value());
}

TEST(CompilerOptions, EveryRuleIsEnforced) {
    struct Case {
        const char* name;
        void (*edit)(CompilerOptions&);
        bool valid;
    };
    // Each case starts from the defaults and changes one thing, so a rejection can only come from
    // that change. The valid cases pin the boundaries: a limit equal to 0xe8000 passes while
    // 0xe8020 fails, arenas may touch end to base, and an arena may start right at the window's
    // limit.
    const Case cases[] = {
        {"no tiles", [](CompilerOptions& o) { o.tile_count = 0; }, false},
        {"window below 0x50000", [](CompilerOptions& o) { o.exchange_base = 0x4fff0; }, false},
        {"window above 0x58000", [](CompilerOptions& o) { o.exchange_limit = 0x58010; }, false},
        {"empty window",
         [](CompilerOptions& o) { o.exchange_base = o.exchange_limit = 0x54000; }, false},
        {"inverted window",
         [](CompilerOptions& o) {
             o.exchange_base = 0x56000;
             o.exchange_limit = 0x52000;
         },
         false},
        {"no arena", [](CompilerOptions& o) { o.data_arenas.clear(); }, false},
        {"empty arena", [](CompilerOptions& o) { o.data_arenas[1] = {0x90000, 0x90000}; }, false},
        {"out of order",
         [](CompilerOptions& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }, false},
        {"overlapping",
         [](CompilerOptions& o) { o.data_arenas[1] = {0x7ff00, 0x90000}; }, false},
        {"same base", [](CompilerOptions& o) { o.data_arenas[1] = {0x58000, 0x90000}; }, false},
        {"arena in the window", [](CompilerOptions& o) { o.data_arenas[0].base = 0x57ff0; },
         false},
        {"arena past tile SRAM", [](CompilerOptions& o) { o.data_arenas[1].limit = 0xe8020; },
         false},
        {"arena up to the end of SRAM",
         [](CompilerOptions& o) { o.data_arenas[1].limit = 0xe8000; }, true},
        {"touching arenas", [](CompilerOptions& o) { o.data_arenas[1] = {0x80000, 0x90000}; },
         true},
        {"arena right at a smaller window's end",
         [](CompilerOptions& o) {
             o.exchange_limit = 0x54000;
             o.data_arenas[0].base = 0x54000;
         },
         true},
        {"one tile", [](CompilerOptions& o) { o.tile_count = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompilerOptions options;
        c.edit(options);
        // The options go through compile() rather than validate() alone, so each case also checks
        // that a rejection surfaces as a graph error with a fixed message.
        auto schedule = compile(small_graph(), options);
        if (c.valid) {
            EXPECT_TRUE(schedule.has_value()) << schedule.error();
        } else {
            ASSERT_FALSE(schedule.has_value());
            EXPECT_EQ(schedule.error(), CompileError::graph("invalid compiler options"));
        }
    }
}

TEST(ChooseLayout, OneTilePerStartedKibClampedToTheMachine) {
    using Shape = std::vector<std::size_t>;
    struct Case {
        Shape shape;
        TensorKind kind;
        std::uint16_t tile_count;
        std::size_t tiles;
        Sharding sharding;
        std::size_t local;
    };
    // 2^62 rows × 8 columns × 4 bytes wraps a 64-bit size, so local_bytes must report no value; in
    // the table an expected local of 0 stands for that. Even so, the layout is still clamped to
    // the 3 tiles available.
    const std::size_t huge = std::size_t{1} << 62;
    // Tile counts follow the started KiB, clamped to tile_count. For example, {257} is 1028 bytes,
    // starts a second KiB and gets 2 tiles of 514. {32, 64} is 8192 bytes on 8 tiles. On 5 tiles,
    // the 65536-byte weight expects 13108 bytes per tile, just above 65536 / 5. The sharding seen
    // is Replicated on one tile or for rank 1, Rows or Columns for rank 2 depending on kind, and
    // Heads for rank 3.
    const Case cases[] = {
        {{1}, TensorKind::Input, 64, 1, Sharding::Replicated, 4},
        {{256}, TensorKind::Input, 64, 1, Sharding::Replicated, 1024},  // exactly 1 KiB
        {{257}, TensorKind::Input, 64, 2, Sharding::Replicated, 514},   // 1028 bytes
        {{32, 64}, TensorKind::Input, 64, 8, Sharding::Rows, 1024},
        {{64, 256}, TensorKind::Weight, 64, 64, Sharding::Columns, 1024},
        {{32, 256}, TensorKind::Intermediate, 64, 32, Sharding::Rows, 1024},
        {{2, 3, 4}, TensorKind::Intermediate, 64, 1, Sharding::Heads, 96},
        {{8}, TensorKind::Weight, 64, 1, Sharding::Replicated, 32},  // rank-1 weight
        {{64, 256}, TensorKind::Weight, 5, 5, Sharding::Columns, 13108},
        {{32, 64}, TensorKind::Input, 1, 1, Sharding::Rows, 8192},
        {{huge, 8}, TensorKind::Input, 3, 3, Sharding::Rows, 0},  // size overflows
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << format_shape(c.shape) << " on " << c.tile_count);
        Tensor tensor = tensor_of(c.shape, c.kind);
        Layout layout = choose_layout(tensor, c.tile_count);
        ASSERT_EQ(layout.tiles.size(), c.tiles);
        // Layouts always use the lowest tiles in order, so tile i holds share i.
        for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
            EXPECT_EQ(layout.tiles[i], i);
        }
        EXPECT_EQ(layout.sharding, c.sharding);
        EXPECT_EQ(layout.alignment, 16u);
        auto local = local_bytes(tensor, layout);
        if (c.local == 0) {
            EXPECT_FALSE(local.has_value());
        } else {
            EXPECT_EQ(local, c.local);
        }
    }
    // A default Layout has no tiles, so there is nothing to divide the tensor by and no size is
    // returned.
    EXPECT_FALSE(local_bytes(tensor_of({4}), Layout{}).has_value());  // no tiles
}

TEST(KernelNaming, WorkerCountAndOperationNames) {
    // 95 elements give one worker and 96 give six, and shape {8, 12} matches {96}, so the count
    // depends on the element total, not the rank.
    EXPECT_EQ(worker_count(tensor_of({95})), 1);
    EXPECT_EQ(worker_count(tensor_of({96})), 6);
    EXPECT_EQ(worker_count(tensor_of({8, 12})), 6);
    // Every operation kind is listed here, including ones carrying parameters, to show the name
    // ignores those parameters.
    const std::pair<OpKind, std::string_view> names[] = {
        {OpKind{OpKind::MatMul{}}, "matmul"},        {OpKind{OpKind::Add{}}, "add"},
        {OpKind{OpKind::Mul{}}, "mul"},              {OpKind{OpKind::Reshape{{4}}}, "reshape"},
        {OpKind{OpKind::Transpose{{1, 0}}}, "transpose"},
        {OpKind{OpKind::LayerNorm{1e-5f}}, "layer_norm"},
        {OpKind{OpKind::Softmax{0}}, "softmax"},     {OpKind{OpKind::Gelu{}}, "gelu"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(operation_name(kind), name);
    }
}

TEST(Compile, OneTileMachineNeedsNoExchange) {
    Graph graph;
    TensorId x = graph.input("x", {32, 64});
    TensorId w = graph.weight("w", {64, 256});
    TensorId y = *graph.matmul("y", x, w);
    TensorId z = *graph.gelu("z", y);
    ASSERT_TRUE(graph.mark_output(z).has_value());
    CompilerOptions options;
    // With a single tile every tensor lives on tile 0, so no exchange phase is needed. What
    // remains is one compute phase per op, each with one command whose role is "tail", and a
    // single peak_sram entry.
    options.tile_count = 1;
    auto schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    ASSERT_EQ(schedule->phases.size(), 2u);
    for (const Phase& phase : schedule->phases) {
        ASSERT_NE(phase.compute(), nullptr);
        ASSERT_EQ(phase.compute()->commands.size(), 1u);
        EXPECT_EQ(phase.compute()->commands[0].tile, 0);
        EXPECT_EQ(phase.compute()->commands[0].specialization.role.view(), "tail");
    }
    EXPECT_EQ(schedule->peak_sram.size(), 1u);
}

TEST(Compile, SpreadsAnInputRoundRobinOntoExtraOutputTiles) {
    // x [4, 64] = 1 KiB on one tile, w [64, 192] on 48 tiles; y [4, 192] = 3 KiB on 3 tiles.
    Graph graph;
    TensorId x = graph.input("x", {4, 64});
    TensorId w = graph.weight("w", {64, 192});
    TensorId y = *graph.matmul("y", x, w);
    ASSERT_TRUE(graph.mark_output(y).has_value());
    // The default 64 tiles are used: x is 1024 bytes on one tile, w is 49152 bytes on 48 tiles and
    // y is 3072 bytes on 3 tiles.
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    ASSERT_EQ(schedule->phases.size(), 2u);
    ASSERT_NE(schedule->phases[0].exchange(), nullptr);
    // Output tiles 1 and 2 take x from tile 0; w's tiles 0..2 coincide with y's.
    EXPECT_EQ(schedule->phases[0].exchange()->transfers,
              (std::vector<Transfer>{{0, 1, x, 1024}, {0, 2, x, 1024}}));
    // The staging copies are live only in the exchange phase; x's home copy is read by the
    // compute phase on tile 0, so it lives through phase 1.
    const Allocation& x_home = schedule->allocations[0];
    // live_until 2 covers both phase 0 (exchange) and phase 1 (compute).
    EXPECT_EQ(x_home.live_from, 0u);
    EXPECT_EQ(x_home.live_until, 2u);
    // Staging allocations come after the home allocations, so the last one is the copy of x
    // received by tile 2. It sits at the window base 0x50000 and is tagged with
    // ExchangeStaging{0}.
    const Allocation& staged = schedule->allocations.back();
    EXPECT_EQ(staged.kind, AllocationKind{AllocationKind::ExchangeStaging{0}});
    EXPECT_EQ(staged.address, 0x50000u);
    EXPECT_EQ(staged.tile, 2);
}

TEST(Compile, SendsSharesThatEndInsideAWordAsWholeWords) {
    // w [77, 5] is 1540 bytes on two tiles, a 770-byte share; the fabric only moves words,
    // so the share travels as 772 bytes and the schedule lowers.
    Graph graph;
    TensorId x = graph.input("x", {5, 64});
    TensorId w = graph.weight("w", {77, 5});
    // With w as the left operand its 1540 bytes split into 770-byte shares, which end mid-word. x
    // is 1280 bytes on two tiles, and its 640-byte shares are already whole words.
    TensorId y = *graph.matmul("y", w, x);
    ASSERT_TRUE(graph.mark_output(y).has_value());
    auto schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    ASSERT_NE(schedule->phases[0].exchange(), nullptr);
    for (const Transfer& transfer : schedule->phases[0].exchange()->transfers) {
        EXPECT_EQ(transfer.bytes, transfer.tensor == w ? 772u : 640u);
    }
    // Lowering against the brisa topology checks that the padded 772-byte sends are accepted by
    // the fabric stage too.
    auto programs = schedule->lower_tile_programs(exchange::Topology::brisa());
    EXPECT_TRUE(programs.has_value()) << programs.error();
}

// Returns a hand-built graph whose single op reads x ([16, 16], one tile) twice and writes
// a [16, 64] output on four tiles. The builders never produce this (add keeps the shape),
// but validate() accepts it, so compile() must refuse the doubled sends itself.
Graph doubled_read() {
    Graph graph;
    TensorId x = graph.input("x", {16, 16});
    // Id 1 matches x's id 0 being the first tensor, so the pushed tensor sits at its own index.
    TensorId y{1};
    graph.tensors.push_back(
        Tensor{y, "y", DType::F32, {16, 64}, TensorKind::Intermediate, OpId{0}});
    // Listing x as both inputs makes two sends of the same source region to each of the output
    // tiles in one exchange epoch.
    graph.ops.push_back(Op{OpId{0}, "y", OpKind{OpKind::Add{}}, {x, x}, y});
    EXPECT_TRUE(graph.mark_output(y).has_value());
    return graph;
}

TEST(Compile, FailuresComeInCheckingOrder) {
    Graph invalid = small_graph();
    // A zero dimension makes tensor x invalid. Pairing this with no_tiles shows that graph
    // validation runs before options validation.
    invalid.tensors[0].shape = {4, 0};
    CompilerOptions no_tiles;
    no_tiles.tile_count = 0;
    CompilerOptions tiny_arena;
    // A 256-byte arena cannot hold x's 1024-byte share on tile 0.
    tiny_arena.data_arenas = {{0x58000, 0x58100}};
    CompilerOptions tiny_window;
    tiny_window.exchange_limit = 0x50200;  // 512 bytes: one 1 KiB share cannot land
    Graph spread;  // x [4, 64] on tile 0 goes to tiles 1 and 2 of y
    TensorId x = spread.input("x", {4, 64});
    TensorId w = spread.weight("w", {64, 192});
    ASSERT_TRUE(spread.mark_output(*spread.matmul("y", x, w)).has_value());
    Graph dangling = small_graph();
    // Id 7 names no tensor in this two-tensor graph, and the error is reported against the op, by
    // its name y.
    dangling.ops[0].inputs[0] = TensorId{7};

    struct Case {
        const char* name;
        const Graph* graph;
        const CompilerOptions* options;
        CompileError error;
    };
    const CompilerOptions defaults;
    const Graph doubled = doubled_read();
    // The cases follow compile()'s checks in order: graph, options, exchange sends, home
    // allocation, then staging. For staging, the window is too small for the 1024-byte copy of x
    // on tile 1, and the message names x by its id 0.
    const Case cases[] = {
        {"invalid graph before invalid options", &invalid, &no_tiles,
         CompileError::graph("invalid tensor x")},
        {"op with a bad input id", &dangling, &defaults, CompileError::graph("invalid op y")},
        {"invalid options", &spread, &no_tiles, CompileError::graph("invalid compiler options")},
        {"one tensor sent twice into a tile", &doubled, &defaults,
         CompileError::graph("multiple sends target one tensor region in an epoch")},
        {"home storage exhausted", &spread, &tiny_arena,
         CompileError::memory("tile 0 has no arena for 1024 bytes allocating x")},
        {"staging exhausted", &spread, &tiny_window,
         CompileError::memory("tile 1 has no arena for 1024 bytes allocating tensor 0 exchange "
                              "staging")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto schedule = compile(*c.graph, *c.options);
        ASSERT_FALSE(schedule.has_value());
        EXPECT_EQ(schedule.error(), c.error);
    }
}

TEST(Compile, LogsEntryPlanAndCompletionWithExactFields) {
    auto sink = std::make_shared<log::CapturingSink>();
    // The guard routes log events to the capturing sink for the rest of this scope.
    log::ScopedSink guard(sink);
    auto schedule = compile(small_graph(64), CompilerOptions{});  // x, y: 2 KiB on 2 tiles
    ASSERT_TRUE(schedule.has_value());

    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    struct Expected {
        log::Level level;
        const char* message;
        std::vector<log::Field> fields;
    };
    // x and y already share the same two tiles, so no exchange is planned. That leaves one phase
    // and four allocations (two tensors × two tiles).
    const Expected expected[] = {
        {log::Level::Info,
         "compiling graph",
         {{"operations", "1"}, {"tensors", "2"}, {"tiles", "64"}}},
        // Both tiles hold a 2 KiB / 2 share of x and of y, one after the other from
        // 0x58000: 0x58800 - 0x50000.
        {log::Level::Debug, "planned tile SRAM", {{"peak_bytes", "34816"}}},
        {log::Level::Info,
         "graph compilation completed",
         {{"phases", "1"}, {"allocations", "4"}, {"peak_bytes", "34816"}}},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].message);
        EXPECT_EQ(events[i].level, expected[i].level);
        // Every event uses the same "tarn_compiler" target, whatever its level.
        EXPECT_EQ(events[i].target, "tarn_compiler");
        EXPECT_EQ(events[i].message, expected[i].message);
        EXPECT_EQ(events[i].fields, expected[i].fields);
    }

    // A failure after entry emits nothing more.
    auto failing = std::make_shared<log::CapturingSink>();
    // A second guard with a fresh sink isolates this run's events from the three captured above.
    log::ScopedSink failing_guard(failing);
    CompilerOptions no_tiles;
    no_tiles.tile_count = 0;
    ASSERT_FALSE(compile(small_graph(), no_tiles).has_value());
    auto failed_events = failing->events();
    ASSERT_EQ(failed_events.size(), 1u);
    EXPECT_EQ(failed_events[0].message, "compiling graph");
    // The entry event is logged before the options are checked, so it records the invalid tile
    // count of 0.
    EXPECT_EQ(*failed_events[0].field("tiles"), "0");
}

}  // namespace
}  // namespace tarn
