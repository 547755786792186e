"""Times planning the whole-card 2048-cube GEMM from Python and reading its allocations.

Run with the module on the path, beside the C++ benchmark for the same plan:
    PYTHONPATH=build/release/python/module /usr/bin/python3 python/bench/gemm_plan.py
    build/release/bench/bench_gemm_plan --benchmark_filter='BM_PlanBlockedGemm/d:2048/f16:.*/profiling:0'
Both sides depend heavily on how the C library's allocator returns freed memory to the
system (the plan is ~200k allocations and millions of small arrays); compare them under the
same GLIBC_TUNABLES. The configuration is the one bench/gemm_plan.cpp plans (64-column blocks, 32-column inner
blocks, the tuned row block, data 0xa0000..0xe8000, no profiling metadata).
"""

import argparse
import statistics
import time

import tarn


def cube(d, data_type):
    row_block = tarn.choose_gemm_row_block_for(d, 32, d, 64, 1472, data_type)
    return tarn.BlockedGemmConfig(
        rows=d, inner_dimension=d, columns=d, block_dimension=64, inner_block_dimension=32,
        row_block_dimension=row_block or 0, tile_count=1472, data_base=0xA0000,
        data_limit=0xE8000, data_type=data_type, retain_profile_metadata=False)


def timed(call, repetitions):
    """Returns the median wall and median CPU seconds of `repetitions` calls, and the last
    result. The first call is not counted: it warms the allocator, as the C++ benchmark's
    warm-up does."""
    wall, cpu = [], []
    result = call()
    for _ in range(repetitions):
        start, start_cpu = time.perf_counter(), time.process_time()
        result = call()
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    for name, data_type in (("f32", tarn.GemmDataType.F32()), ("f16", tarn.GemmDataType.F16())):
        config = cube(args.size, data_type)
        median, best, plan = timed(lambda: tarn.plan_blocked_gemm(config), args.repetitions)
        schedule = plan.schedule
        print(f"plan_blocked_gemm {args.size}-cube {name}: median {median * 1e3:.1f} ms wall, "
              f"{best * 1e3:.1f} ms CPU, {len(schedule.allocations)} allocations, "
              f"{len(schedule.phases)} phases")
        median, best, table = timed(schedule.allocations_array, args.repetitions)
        print(f"allocations_array {name}: median {median * 1e3:.1f} ms wall, {best * 1e3:.1f} ms CPU, "
              f"{table.nbytes / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
