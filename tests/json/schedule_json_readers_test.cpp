// The two import readers against each other: whatever the fast reader accepts it reads
// exactly as the checked reader does, it declines what it must leave to that reader, and
// import answers with the checked reader's schedule or its exact error.
#include <gtest/gtest.h>

#include <string>

#include "compiler/json/schedule_readers.hpp"
#include "tarn/exchange/topology.hpp"
#include "tarn/gemm.hpp"
#include "tarn/json.hpp"

namespace tarn {
namespace {

// This schedule covers each variant: an exchange phase, a compute phase with two identical
// commands, both allocation kinds, the LIVE_FOREVER lifetime and multibyte metadata. The cases
// below edit its exported text by exact substring, so they depend on these values.
Schedule small_schedule() {
    Schedule schedule;
    schedule.tile_count = 4;
    schedule.layouts.push_back(Layout{
        .tensor = TensorId{0}, .tiles = {0, 1}, .sharding = Sharding::Columns, .alignment = 8});
    schedule.phases.push_back(Phase::Exchange{
        {Transfer{.source_tile = 0, .destination_tile = 1, .tensor = TensorId{0}, .bytes = 64}}});
    // The command is stored twice at 169, so its text appears twice in the export. Each case edits
    // only the first copy, and the duplicate-key edits land inside that first command.
    KernelCommand command{.tile = 1,
                          .output = TensorId{1},
                          .inputs = {TensorId{0}},
                          .arguments = {64, 10},
                          .specialization = {.operation = "add_f32",
                                             .shape = {4, 8},
                                             .worker_count = 6,
                                             .role = "body",
                                             .alignment = 16},
                          .metadata = {{"block", "0,1"}, {"note", "caf\xc3\xa9"}}};
    schedule.phases.push_back(Phase::Compute{.op = OpId{1}, .commands = {command, command}});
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
    // Tile 1's entry is written as "tile":1,"bytes":128, which is the substring the last case
    // rewrites to list tile 0 twice.
    schedule.peak_sram = {{0, 64}, {1, 128}};
    return schedule;
}

// Expects the fast reader to read `text` (or to decline it) and, when it reads it, to give
// the checked reader's schedule; expects import to answer as the checked reader does.
void expect_readers_agree(const std::string& text, bool fast_reads) {
    // Both readers run on the same text on their own. The fast reader returns an optional and
    // gives no reason when it declines.
    const std::optional<Schedule> fast = json_detail::read_schedule_fast(text);
    const Result<Schedule> checked = json_detail::read_schedule_checked(text);
    EXPECT_EQ(fast.has_value(), fast_reads);
    if (fast) {
        // This is a fatal assertion, so `*checked` is never taken on an error, and the checked
        // reader's message is printed on failure.
        ASSERT_TRUE(checked.has_value()) << checked.error();
        EXPECT_TRUE(*fast == *checked);
    }
    // This comparison runs whether or not the fast reader accepted the text. Import must return
    // the checked reader's schedule, or the same error value.
    EXPECT_EQ(schedule_from_json(text), checked);
}

TEST(ScheduleJsonReaders, FastReaderAgreesWithTheCheckedReader) {
    // Each case edits the exported small schedule: replaces the first `from` by `to`.
    struct Case {
        std::string from;
        std::string to;
        bool fast_reads;
    };
    // Among the accepted edits: a "tile" member inside a transfer, "staging_phase" on a home
    // allocation and "transfers" on a compute phase are all members those objects do not have, so
    // they are skipped. The "-0" edit is accepted for tile_count but refused for version.
    const Case cases[] = {
        // Read by both: order, spacing, members the format does not know, escapes.
        {"", "", true},
        {"\"tile\":1,\"output\":1,", "\"output\":1,\"tile\":1,", true},
        {"{\n\"format\"", " { \"extra\" : [ {\"a\":null}, 1.5e3, true ] ,\n\"format\"", true},
        {"\"bytes\":64}", "\"bytes\":64,\"tile\":\"x\"}", true},
        {"\"kind\":\"home\"}", "\"kind\":\"home\",\"staging_phase\":\"none\"}", true},
        {"\"op\":1,", "\"op\":1,\"transfers\":7,", true},
        {"\"0,1\"", "\"\\u0030\\u002c1\\n\\t\\\"\\\\\\/\\u00e9\\ud83d\\ude42\\u0000\"", true},
        {"\"block\"", "\"bl\\u006fck\"", true},
        {"\"tile_count\":4", "\"tile_count\":-0", true},
        {"\"tile_count\":4", "\"tile_count\":65535", true},
        {"\"size\":64", "\"size\":4294967295", true},
        {"\"live_from\":0", "\"live_from\":18446744073709551615", true},
        {"\"version\":1", "\"version\" :\t1", true},
        // Left to the checked reader: keys given twice, a byte order mark, deep nesting
        // (none of them a fault)...
        {"\"tile\":1,", "\"tile\":1,\"tile\":2,", false},
        {"\"block\":\"0,1\"", "\"block\":\"0,1\",\"block\":\"2\"", false},
        {"\"sharding\":\"columns\"", "\"sharding\":\"rows\",\"sharding\":\"columns\"", false},
        {"{\n\"format\"", "\xef\xbb\xbf{\n\"format\"", false},
        {"\"op\":1,", "\"op\":1,\"deep\":" + std::string(2000, '[') + std::string(2000, ']') + ",",
         false},
        // ...and every fault.
        {"\"version\":1", "\"version\":-0", false},
        {"\"version\":1", "\"version\":1.0", false},
        {"\"tile_count\":4", "\"tile_count\":4.0", false},
        {"\"tile_count\":4", "\"tile_count\":4e0", false},
        {"\"tile_count\":4", "\"tile_count\":-1", false},
        {"\"tile_count\":4", "\"tile_count\":65536", false},
        {"\"live_from\":0", "\"live_from\":18446744073709551616", false},
        {"\"worker_count\":6", "\"worker_count\":256", false},
        {"\"inputs\":[0]", "\"inputs\":[0,-3]", false},
        {"\"arguments\":[64,10]", "\"arguments\":[64,4294967296]", false},
        {"\"tiles\":[0,1]", "\"tiles\":[0,65536]", false},
        {"\"0,1\"", "\"0\xff\"", false},
        {"\"0,1\"", "\"\xed\xa0\x80\"", false},
        {"\"0,1\"", "\"\\udc00\"", false},
        {"\"0,1\"", "\"\\ud83d\"", false},
        {"\"0,1\"", "\"a\tb\"", false},
        {"\"0,1\"", "\"\\x\"", false},
        {"\"0,1\"", "01", false},
        {"\"kind\":\"home\"}", "\"kind\":\"home\"}]]", false},
        {"\"bytes\":64}", "\"bytes\":64,}", false},
        {"\"transfers\":[", "\"transfers\":{", false},
        {"\"kind\":\"exchange\",", "\"kind\":\"compute\",", false},
        {"\"kind\":\"exchange_staging\",\"staging_phase\":0", "\"kind\":\"exchange_staging\"",
         false},
        {"\"live_until\":1", "\"live_until\":\"1\"", false},
        {"\"role\":\"body\"", "\"role\":null", false},
        {"\"tile\":1,\"bytes\":128", "\"tile\":0,\"bytes\":128", false},
    };
    // Every case starts again from this same exported text.
    const std::string exported = schedule_to_json(small_schedule());
    for (const Case& c : cases) {
        // The trace is cut to 60 characters because the nesting case carries 4000 brackets.
        SCOPED_TRACE(c.to.substr(0, 60));
        std::string text = exported;
        // Only the first occurrence is replaced. An empty `from` is found at 0 and replaced by
        // nothing, so the first case checks the unedited export.
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        // The replacement length is from's size, so `to` may be longer or shorter than `from`.
        text.replace(at, c.from.size(), c.to);
        expect_readers_agree(text, c.fast_reads);
    }
    // These whole-document edits cannot be written as one replacement. They are trailing text, a
    // second value, an embedded NUL, a cut at half length, empty input and non-schedule documents,
    // and the fast reader must decline each one.
    for (const std::string& text :
         {exported + "x", exported + "{}", exported + '\0', exported.substr(0, exported.size() / 2),
          std::string(), std::string("[]"), std::string("{}")}) {
        SCOPED_TRACE(text.substr(0, 20));
        expect_readers_agree(text, false);
    }
    // Trailing whitespace after the object is accepted by the fast reader as well.
    expect_readers_agree(exported + " \t\r\n", true);
}

TEST(ScheduleJsonReaders, FastReaderReadsWhatExportWrites) {
    const Schedule small = small_schedule();
    const auto& topology = exchange::Topology::brisa();
    // Lowering needs a topology, and a lowering error stops the test before any export.
    const auto phases = small.lower_exchanges(topology);
    ASSERT_TRUE(phases.has_value()) << phases.error();
    const auto programs = small.lower_tile_programs(topology);
    ASSERT_TRUE(programs.has_value()) << programs.error();
    // The lowered export carries members a plain schedule does not have. The fast reader must skip
    // them and still return the original schedule.
    EXPECT_EQ(json_detail::read_schedule_fast(lowered_schedule_to_json(small, *phases, *programs)),
              small);

    // A real blocked GEMM plan with profile metadata kept gives a much larger schedule, whose
    // export must also be read by the fast reader.
    const Result<BlockedGemmPlan> plan =
        plan_blocked_gemm(BlockedGemmConfig{.rows = 96,
                                            .inner_dimension = 128,
                                            .columns = 128,
                                            .block_dimension = 64,
                                            .inner_block_dimension = 32,
                                            .row_block_dimension = 48,
                                            .tile_count = 8,
                                            .data_base = 0xa0000,
                                            .data_limit = 0xe8000,
                                            .data_type = GemmDataType::F32{},
                                            .retain_profile_metadata = true});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // EXPECT_EQ compares the optional directly with the schedule, so a decline also fails the
    // test.
    EXPECT_EQ(json_detail::read_schedule_fast(schedule_to_json(plan->schedule)), plan->schedule);
}

}  // namespace
}  // namespace tarn
