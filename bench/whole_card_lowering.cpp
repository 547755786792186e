// Planning and lowering the whole-card FP32 GEMM cubes, each step beside the cost of
// deep-copying what it produces. A step that costs far more than copying its own result
// spends its time on something other than writing that result (allocator traffic, page
// faults, repeated work), so the pairs below are read as ratios, not absolute times.
//
// peak_rss_mib is the process's high-water mark; run one benchmark per process to read
// the peak of planning and lowering alone:
//   bench_whole_card_lowering --benchmark_filter='plan_and_lower_tile_programs/4096'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bench_workloads.hpp"
#include "peak_memory.hpp"
#include "tarn/gemm.hpp"
#include "tarn/lowering.hpp"

namespace {

using tarn::LoweredExchangePhase;
using tarn::LoweredTileProgram;
using tarn::LoweredTileStep;
using tarn::Schedule;
using tarn::exchange::Topology;

// Plans each cube once per process; the copy and lowering benchmarks start from it.
const Schedule* planned(std::uint16_t d) {
    static std::optional<Schedule> schedules[2];
    std::optional<Schedule>& slot = schedules[d == 4096 ? 1 : 0];
    if (!slot) {
        auto plan = tarn::plan_blocked_gemm(tarn_bench::cube(d, tarn::GemmDataType::F32{}, false));
        if (!plan) {
            return nullptr;
        }
        slot = std::move(plan->schedule);
    }
    return &*slot;
}

// Copies programs including the rows and commands their steps point at, as a caller who
// wanted an independent copy would: every row and command a block of its own, owned by the
// copies' one storage.
std::vector<LoweredTileProgram> deep_copy(const std::vector<LoweredTileProgram>& programs) {
    std::vector<std::shared_ptr<const void>> owners;
    std::vector<LoweredTileProgram> copy;
    copy.reserve(programs.size());
    for (const LoweredTileProgram& program : programs) {
        LoweredTileProgram& target = copy.emplace_back();
        target.tile = program.tile;
        target.steps.reserve(program.steps.size());
        for (const LoweredTileStep& step : program.steps) {
            if (const auto exchange = step.exchange()) {
                // A block of its own, laid out as an epoch lays out its streams.
                tarn::TileStreamsBuilder streams;
                (void)streams.append(program.tile, exchange->row.span());  // the only one
                tarn::LoweredExchangeEpoch own;
                streams.finish_into(own);
                target.steps.emplace_back(LoweredTileStep::Exchange{
                    exchange->phase, exchange->epoch, own.tile_rows.front().words});
                owners.push_back(std::move(own.stream_block));
            } else if (const auto compute = step.compute()) {
                auto command =
                    std::make_shared<const tarn::LoweredComputeCommand>(*compute->command);
                target.steps.emplace_back(LoweredTileStep::Compute{command.get()});
                owners.push_back(std::move(command));
            } else {
                target.steps.push_back(step);
            }
        }
    }
    const auto storage = tarn::extend_storage(nullptr, std::move(owners));
    for (LoweredTileProgram& program : copy) {
        program.storage = storage;
    }
    return copy;
}

// Copies exchange phases including the stream blocks their epochs share by pointer.
std::vector<LoweredExchangePhase> deep_copy(const std::vector<LoweredExchangePhase>& phases) {
    std::vector<LoweredExchangePhase> copy = phases;
    for (LoweredExchangePhase& phase : copy) {
        for (tarn::LoweredExchangeEpoch& epoch : phase.epochs) {
            tarn::TileStreamsBuilder streams;
            for (const tarn::TileStream& stream : epoch.tile_rows) {
                // Copied from a lowering, so in ascending order and never refused.
                (void)streams.append(stream.tile, stream.words.span());
            }
            streams.finish_into(epoch);
        }
    }
    return copy;
}

// Times `step` (returning a Result) once per iteration; `input` is made once, untimed.
// A step that fails skips the benchmark rather than timing an error path.
template <class Input, class Step>
void time_step(benchmark::State& state, Input&& input, Step&& step) {
    auto prepared = input(static_cast<std::uint16_t>(state.range(0)));
    if (!prepared) {
        state.SkipWithError("planning or lowering failed");
        return;
    }
    for (auto _ : state) {
        auto result = step(*prepared);
        if (!result) {
            state.SkipWithError("planning or lowering failed");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    tarn_bench::record_peak_memory(state);
}

tarn::Result<tarn::BlockedGemmConfig> config_of(std::uint16_t d) {
    return tarn_bench::cube(d, tarn::GemmDataType::F32{}, false);
}

tarn::Result<const Schedule*> schedule_of(std::uint16_t d) {
    const Schedule* schedule = planned(d);
    if (schedule == nullptr) {
        return tarn::graph_error("planning failed");
    }
    return schedule;
}

tarn::Result<std::vector<LoweredExchangePhase>> exchanges_of(std::uint16_t d) {
    const Schedule* schedule = planned(d);
    return schedule != nullptr ? schedule->lower_exchanges(Topology::brisa())
                               : tarn::graph_error("planning failed");
}

tarn::Result<std::vector<LoweredTileProgram>> programs_of(std::uint16_t d) {
    const Schedule* schedule = planned(d);
    return schedule != nullptr ? schedule->lower_tile_programs(Topology::brisa())
                               : tarn::graph_error("planning failed");
}

// Wraps a value that cannot fail as a successful Result.
template <class T>
tarn::Result<T> done(T value) {
    return value;
}

void BM_Plan(benchmark::State& state) {
    time_step(state, config_of, tarn::plan_blocked_gemm);
}

void BM_CopySchedule(benchmark::State& state) {
    time_step(state, schedule_of, [](const Schedule* schedule) { return done(*schedule); });
}

void BM_LowerExchanges(benchmark::State& state) {
    time_step(state, schedule_of, [](const Schedule* schedule) {
        return schedule->lower_exchanges(Topology::brisa());
    });
}

void BM_CopyExchanges(benchmark::State& state) {
    time_step(state, exchanges_of, [](const std::vector<LoweredExchangePhase>& phases) {
        return done(deep_copy(phases));
    });
}

void BM_LowerTilePrograms(benchmark::State& state) {
    time_step(state, schedule_of, [](const Schedule* schedule) {
        return schedule->lower_tile_programs(Topology::brisa());
    });
}

void BM_CopyTilePrograms(benchmark::State& state) {
    time_step(state, programs_of, [](const std::vector<LoweredTileProgram>& programs) {
        return done(deep_copy(programs));
    });
}

// What a user iterating over layouts waits for: a plan and its tile programs, from nothing.
void BM_PlanAndLowerTilePrograms(benchmark::State& state) {
    time_step(state, config_of, [](const tarn::BlockedGemmConfig& config) {
        auto plan = tarn::plan_blocked_gemm(config);
        return plan ? plan->schedule.lower_tile_programs(Topology::brisa())
                    : tarn::Result<std::vector<LoweredTileProgram>>(std::unexpected(plan.error()));
    });
}

// Every step of one cube runs before the next cube, each beside the copy of its result.
void register_cube(std::int64_t d) {
    auto add = [d](const char* name, void (*step)(benchmark::State&)) {
        benchmark::RegisterBenchmark(name, step)
            ->Arg(d)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    };
    add("plan", BM_Plan);
    add("copy_schedule", BM_CopySchedule);
    add("lower_exchanges", BM_LowerExchanges);
    add("copy_exchanges", BM_CopyExchanges);
    add("lower_tile_programs", BM_LowerTilePrograms);
    add("copy_tile_programs", BM_CopyTilePrograms);
    add("plan_and_lower_tile_programs", BM_PlanAndLowerTilePrograms);
}

[[maybe_unused]] const bool registered = [] {
    register_cube(2048);
    register_cube(4096);
    return true;
}();

}  // namespace
