// JSON export and import of schedules: golden text, round trips of real plans, and the
// faults import reports instead of throwing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "tarn/compile.hpp"
#include "tarn/encoder.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/json.hpp"

namespace tarn {
namespace {

// This schedule is the source of the golden text below. The malformed-file cases search its export
// for exact substrings, so changing a field here changes what they find.
Schedule tiny_schedule() {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.layouts.push_back(Layout{
        .tensor = TensorId{0}, .tiles = {0, 1}, .sharding = Sharding::Rows, .alignment = 16});
    schedule.phases.push_back(Phase::Exchange{
        {Transfer{.source_tile = 0, .destination_tile = 1, .tensor = TensorId{0}, .bytes = 64}}});
    schedule.phases.push_back(Phase::Compute{
        .op = OpId{1},
        .commands = {KernelCommand{.tile = 1,
                                   .output = TensorId{1},
                                   .inputs = {TensorId{0}, TensorId{0}},
                                   .arguments = {64, 10, 4},
                                   .specialization = {.operation = "gelu_f16",
                                                      .shape = {4, 8},
                                                      .worker_count = 6,
                                                      .role = "body",
                                                      .alignment = 16},
                                   .metadata = {{"block", "0,1"}, {"label", "say \"hi\"\n"}}}}});
    schedule.allocations = {
        Allocation{.tensor = TensorId{0},
                   .tile = 0,
                   .address = 0x58000,
                   .size = 64,
                   .live_from = 0,
                   .live_until = LIVE_FOREVER,
                   .kind = AllocationKind::Home{}},
        Allocation{.tensor = TensorId{0},
                   .tile = 1,
                   .address = 0x50000,
                   .size = 64,
                   .live_from = 0,
                   .live_until = 1,
                   .kind = AllocationKind::ExchangeStaging{.phase = 0}},
        Allocation{.tensor = TensorId{1},
                   .tile = 1,
                   .address = 0x58000,
                   .size = 32,
                   .live_from = 1,
                   .live_until = 2,
                   .kind = AllocationKind::Home{}},
    };
    schedule.peak_sram = {{0, 64}, {1, 96}};
    return schedule;
}

TEST(ScheduleJson, TinyScheduleExportsToGoldenText) {
    const std::string expected = R"({
"format":"tarn-schedule",
"version":1,
"tile_count":2,
"layouts":[
{"tensor":0,"tiles":[0,1],"sharding":"rows","alignment":16}
],
"phases":[
{"kind":"exchange","transfers":[
{"source_tile":0,"destination_tile":1,"tensor":0,"bytes":64}
]},
{"kind":"compute","op":1,"commands":[
{"tile":1,"output":1,"inputs":[0,0],"arguments":[64,10,4],"specialization":{"operation":"gelu_f16","shape":[4,8],"worker_count":6,"role":"body","alignment":16},"metadata":{"block":"0,1","label":"say \"hi\"\u000a"}}
]}
],
"allocations":[
{"tensor":0,"tile":0,"address":360448,"size":64,"live_from":0,"live_until":null,"kind":"home"},
{"tensor":0,"tile":1,"address":327680,"size":64,"live_from":0,"live_until":1,"kind":"exchange_staging","staging_phase":0},
{"tensor":1,"tile":1,"address":360448,"size":32,"live_from":1,"live_until":2,"kind":"home"}
],
"peak_sram":[
{"tile":0,"bytes":64},
{"tile":1,"bytes":96}
]
}
)";
    // Export must produce the golden text exactly, and import of that same text must give the
    // schedule back.
    EXPECT_EQ(schedule_to_json(tiny_schedule()), expected);
    EXPECT_EQ(schedule_from_json(expected), tiny_schedule());
}

// Round trip of the schedules users actually save: equal after import, and the second
// export byte-identical to the first.
void expect_round_trip(const Schedule& schedule) {
    // The text is exported once and reused for the import and for the byte comparison.
    const std::string text = schedule_to_json(schedule);
    const Result<Schedule> imported = schedule_from_json(text);
    // A fatal assertion, so the dereferences below never touch an error.
    ASSERT_TRUE(imported.has_value()) << imported.error();
    EXPECT_TRUE(*imported == schedule);
    // A second export from the imported copy must match the first export byte for byte.
    EXPECT_EQ(schedule_to_json(*imported), text);
}

TEST(ScheduleJson, CompiledEncoderRoundTrips) {
    // The encoder graph is built from default settings and compiled with default options.
    const Result<Graph> graph = encoder_graph(EncoderConfig{});
    ASSERT_TRUE(graph.has_value());
    const Result<Schedule> schedule = compile(*graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    expect_round_trip(*schedule);
}

TEST(ScheduleJson, GemmPlansRoundTrip) {
    // Both GEMM data types are run through the same plan configuration.
    for (const GemmDataType data_type :
         {GemmDataType{GemmDataType::F32{}}, GemmDataType{GemmDataType::F16F8Weights{-3}}}) {
        // The trace streams the data type, so a failure names which one broke.
        SCOPED_TRACE(::testing::Message() << data_type);
        const BlockedGemmConfig config{.rows = 96,
                                       .inner_dimension = 128,
                                       .columns = 128,
                                       .block_dimension = 64,
                                       .inner_block_dimension = 32,
                                       .row_block_dimension = 48,
                                       .tile_count = 8,
                                       .data_base = 0xa0000,
                                       .data_limit = 0xe8000,
                                       .data_type = data_type,
                                       .retain_profile_metadata = true};
        // Blocked GEMM plans are built with profile metadata retained, so their commands carry
        // metadata that must survive the round trip.
        const Result<BlockedGemmPlan> plan = plan_blocked_gemm(config);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        expect_round_trip(plan->schedule);
    }
}

TEST(ScheduleJson, TextThatIsNotUtf8IsReplacedAndStillImports) {
    Schedule schedule = tiny_schedule();
    // Both the key and the value hold byte sequences that are not UTF-8. The schedule that comes
    // back is therefore not equal to this one, so the test compares only this command's metadata
    // against the replaced form.
    schedule.phases[1].compute()->commands[0].metadata = {{"bad\xff", "caf\xc3\xa9 \xc3"}};
    const Result<Schedule> imported = schedule_from_json(schedule_to_json(schedule));
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const CommandMetadata expected{
        {"bad\xef\xbf\xbd", "caf\xc3\xa9 \xef\xbf\xbd"}};
    EXPECT_EQ(imported->phases[1].compute()->commands[0].metadata, expected);
}

TEST(ScheduleJson, LoweredExportHoldsEveryPhaseAndProgramAndStillImports) {
    const Schedule schedule = tiny_schedule();
    const auto& topology = exchange::Topology::brisa();
    const auto phases = schedule.lower_exchanges(topology);
    ASSERT_TRUE(phases.has_value()) << phases.error();
    const auto programs = schedule.lower_tile_programs(topology);
    ASSERT_TRUE(programs.has_value()) << programs.error();
    // The lowered text holds the schedule plus the lowered exchange phases and per-tile programs.
    const std::string text = lowered_schedule_to_json(schedule, *phases, *programs);

    // Exceptions are turned off, so text that does not parse yields a discarded value instead of
    // throwing, and the next assertion checks for that.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    // The tiny schedule has one exchange phase. Its 0 to 1 transfer shows up as destination tile 1
    // in the first group of the first epoch, and that epoch holds two tile rows.
    ASSERT_EQ(document["exchange_phases"].size(), 1u);
    const auto& epoch = document["exchange_phases"][0]["epochs"][0];
    EXPECT_EQ(epoch["groups"][0]["destination_tiles"], nlohmann::json::array({1}));
    EXPECT_EQ(epoch["tile_rows"].size(), 2u);
    // There are two tile programs here. Tile 1 runs the exchange step, then the compute step.
    ASSERT_EQ(document["tile_programs"].size(), 2u);
    const auto& steps = document["tile_programs"][1]["steps"];
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0]["kind"], "exchange");
    EXPECT_EQ(steps[1]["kind"], "compute");
    // The command lists tensor 0 twice, and both inputs point at 0x50000, which is the address of
    // tile 1's staging allocation for tensor 0.
    EXPECT_EQ(steps[1]["input_addresses"], nlohmann::json::array({0x50000, 0x50000}));
    // Tile 0 has no command in the compute phase, so its second step is idle_compute.
    EXPECT_EQ(document["tile_programs"][0]["steps"][1]["kind"], "idle_compute");

    // Import ignores the lowered members and returns the plain schedule.
    EXPECT_EQ(schedule_from_json(text), schedule);
}

TEST(ScheduleJson, MalformedFilesAreReportedWithThePlaceOfTheFault) {
    // Each case edits the golden tiny document: replaces `from` by `to`.
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    // Field faults name the JSON path of the bad value, while syntax faults give the line and
    // column instead. The live_until edit matches allocation 1, because allocation 0 writes null.
    // The allocations edit stays valid JSON by moving the array under an unknown member, so the
    // fault reported is the type of allocations.
    const Case cases[] = {
        {"{\n\"format\"", "[", "schedule JSON: parse error at line 1, column 2"},
        {"\"version\":1", "\"version\":2",
         "schedule JSON: version: unsupported version (this library reads 1)"},
        {"\"format\":\"tarn-schedule\"", "\"format\":\"other\"",
         "schedule JSON: format: expected \"tarn-schedule\""},
        {"\"tile_count\":2", "\"tile_count\":65536",
         "schedule JSON: tile_count: expected an integer from 0 to 65535"},
        {"\"tile_count\":2", "\"tile_count\":-1",
         "schedule JSON: tile_count: expected an integer from 0 to 65535"},
        {"\"tile_count\":2", "\"tile_count\":2.5",
         "schedule JSON: tile_count: expected an integer from 0 to 65535"},
        {"\"tile_count\":2", "\"tile_count\":\"2\"",
         "schedule JSON: tile_count: expected an integer from 0 to 65535"},
        {"\"tile_count\":2,", "", "schedule JSON: tile_count: missing field"},
        {"\"sharding\":\"rows\"", "\"sharding\":\"diagonal\"",
         "schedule JSON: layouts[0].sharding: unknown sharding \"diagonal\""},
        {"\"kind\":\"exchange\",", "\"kind\":\"barrier\",",
         "schedule JSON: phases[0].kind: unknown phase kind \"barrier\""},
        {"\"transfers\":[", "\"transfers\":{\"a\":[", "schedule JSON: parse error at line 12"},
        {"\"bytes\":64}", "\"bytes\":4294967296}",
         "schedule JSON: phases[0].transfers[0].bytes: expected an integer from 0 to 4294967295"},
        {"\"worker_count\":6", "\"worker_count\":256",
         "schedule JSON: phases[1].commands[0].specialization.worker_count: expected an integer "
         "from 0 to 255"},
        {"\"inputs\":[0,0]", "\"inputs\":[0,null]",
         "schedule JSON: phases[1].commands[0].inputs[1]: expected an integer from 0 to "
         "18446744073709551615"},
        {"\"block\":\"0,1\"", "\"block\":[0,1]",
         "schedule JSON: phases[1].commands[0].metadata.block: expected a string"},
        {"\"role\":\"body\"", "\"role\":7",
         "schedule JSON: phases[1].commands[0].specialization.role: expected a string"},
        {"\"live_until\":1,", "\"live_until\":true,",
         "schedule JSON: allocations[1].live_until: expected an integer from 0 to "
         "18446744073709551615"},
        {"\"kind\":\"exchange_staging\",\"staging_phase\":0", "\"kind\":\"exchange_staging\"",
         "schedule JSON: allocations[1].staging_phase: missing field"},
        {"\"kind\":\"home\"}", "\"kind\":\"scratch\"}",
         "schedule JSON: allocations[0].kind: unknown allocation kind \"scratch\""},
        {"\"allocations\":[", "\"allocations\":7,\n\"x\":[",
         "schedule JSON: allocations: expected an array"},
        {"{\"tile\":1,\"bytes\":96}", "{\"tile\":0,\"bytes\":96}",
         "schedule JSON: peak_sram[1].tile: tile 0 listed twice"},
    };
    // Every case edits a fresh copy of the same golden export.
    const std::string golden = schedule_to_json(tiny_schedule());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string text = golden;
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        // `from` is a C string, so its length comes from string_view.
        text.replace(at, std::string_view(c.from).size(), c.to);
        const Result<Schedule> imported = schedule_from_json(text);
        // Import reports faults as an error value, never by throwing, so each bad case must
        // produce a value that holds no schedule.
        ASSERT_FALSE(imported.has_value());
        // Every import fault checked here is reported as the Graph kind of CompileError.
        ASSERT_TRUE(imported.error().is<CompileError::Graph>());
        // Only the message prefix is checked, because a parse error may carry more text after the
        // position given in the case.
        EXPECT_TRUE(imported.error().message().starts_with(c.message))
            << imported.error().message();
    }
}

TEST(ScheduleJson, DocumentsThatAreNotSchedulesAreRefused) {
    // Deep nesting must be refused without exhausting the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // These texts include empty input, a non-object, an empty object, a wrong format type and deep
    // nesting, and each must be refused.
    for (const std::string& text :
         {std::string(), std::string("null"), std::string("[]"), std::string("\"tarn\""),
          std::string("{}"), std::string("{\"format\":7}"), deep}) {
        SCOPED_TRACE(text.substr(0, 20));
        const Result<Schedule> imported = schedule_from_json(text);
        ASSERT_FALSE(imported.has_value());
        // to_string puts "invalid graph: " in front of the message, so the whole error text starts
        // with both prefixes.
        EXPECT_TRUE(imported.error().to_string().starts_with("invalid graph: schedule JSON: "))
            << imported.error();
    }
}

}  // namespace
}  // namespace tarn
