"""Blocked GEMM planning from Python against the library's own figures."""

import copy
import threading
import unittest

import numpy as np

import tarn


def cube(d, row_block, tiles, data_type=None):
    return tarn.BlockedGemmConfig(
        rows=d, inner_dimension=d, columns=d, block_dimension=64, inner_block_dimension=32,
        row_block_dimension=row_block, tile_count=tiles, data_base=0xA0000,
        data_limit=0xE8000, data_type=data_type or tarn.GemmDataType.F32(),
        retain_profile_metadata=True)


class BlockedGemm(unittest.TestCase):
    def test_cube_of_128_on_the_whole_card(self):
        plan = tarn.plan_blocked_gemm(cube(128, 64, 1472))
        self.assertEqual((len(plan.left), len(plan.right), len(plan.output)), (8, 8, 4))
        self.assertEqual(plan.schedule.tile_count, 1472)
        self.assertEqual([b.tile for b in plan.left], list(range(8)))
        self.assertEqual([b.tile for b in plan.right], list(range(8, 16)))
        self.assertEqual([b.tile for b in plan.output], [1, 2, 3, 4])
        self.assertEqual([int(b.tensor) for b in plan.output], [16, 17, 18, 19])
        self.assertEqual(plan.output[0].address, 0xA0000 + 64 * 32 * 4)
        # __repr__ is the C++ operator<< text.
        self.assertEqual(repr(plan.left[5]),
                         "BlockPlacement{tensor: 5, tile: 5, address: 0xa0000, block: (1, 1), "
                         "rows: 64+64, columns: 32+32}")
        self.assertEqual(repr(plan.schedule.allocations[16]),
                         "Allocation{tensor: 16, tile: 1, address: 0xa2000, size: 16384, "
                         "live: 0..forever, kind: Home}")
        allocation = plan.schedule.allocations[16]
        self.assertEqual(allocation.live_until, tarn.LIVE_FOREVER)
        self.assertTrue(allocation.kind.is_home)

    def test_allocation_array_matches_the_allocation_records(self):
        plan = tarn.plan_blocked_gemm(cube(256, 64, 64))
        allocations = plan.schedule.allocations
        table = plan.schedule.allocations_array()
        self.assertEqual(len(table), len(allocations))
        self.assertEqual(table.dtype.names, ("tensor", "live_from", "live_until",
                                             "staging_phase", "address", "size", "tile",
                                             "staging"))
        records = [(int(a.tensor), a.live_from, a.live_until, a.kind.staging_phase or 0,
                    a.address, a.size, a.tile, not a.kind.is_home) for a in allocations]
        self.assertEqual(table.tolist(), records)
        self.assertGreater(int(table["staging"].sum()), 0)
        # Peak SRAM agrees with the schedule's figures where it records them.
        for tile, peak in plan.schedule.peak_sram.items():
            self.assertLessEqual(peak, int(table["size"][table["tile"] == tile].sum()))

    def test_row_block_tuning_matches_the_library(self):
        self.assertEqual(tarn.gemm_row_block_candidates(64, 32, 64, 64, 1472), [13, 16, 22, 32, 64])
        self.assertEqual(tarn.choose_gemm_row_block(64, 32, 64, 64, 1472), 13)
        self.assertEqual(tarn.choose_gemm_row_block(512, 64, 2048, 64, 1472), 13)
        self.assertEqual(
            tarn.gemm_row_block_candidates_for(129, 64, 64, 64, 1472, tarn.GemmDataType.F16())[-1],
            129)
        self.assertIsNone(tarn.choose_gemm_row_block(0, 32, 64, 64, 1472))

    def test_data_types_and_configuration_records(self):
        f8 = tarn.GemmDataType.F16F8Weights(-3)
        self.assertEqual((f8.name, f8.element_bytes(), f8.weight_element_bytes(),
                          f8.weight_scale(), f8.expands_weights()),
                         ("F16F8Weights", 2, 1, -3, True))
        self.assertEqual(repr(f8), "F16F8Weights{scale: -3}")
        self.assertEqual(tarn.GemmDataType.F32().kernel_operation(True, False),
                         "gemm_f32_init_large_rows")
        config = tarn.BlockedGemmConfig()
        self.assertEqual((config.rows, config.data_type), (0, tarn.GemmDataType.F32()))
        changed = copy.copy(config)
        changed.rows = 7
        self.assertNotEqual(changed, config)
        with self.assertRaises(TypeError):
            tarn.BlockedGemmConfig(rows=70000)  # not a 16-bit row count
        with self.assertRaises(TypeError):
            tarn.BlockedGemmConfig(row=1)

    def test_plans_lower_and_repeat_from_several_threads(self):
        config = cube(256, 64, 64)
        results = []

        def plan_and_lower():
            plan = tarn.plan_blocked_gemm(config)
            results.append((plan, plan.schedule.lower_tile_programs()))

        threads = [threading.Thread(target=plan_and_lower) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(results), 4)
        for plan, programs in results[1:]:
            self.assertEqual(plan, results[0][0])
            self.assertEqual(programs, results[0][1])

    def test_views_keep_their_schedule_alive(self):
        allocations = tarn.plan_blocked_gemm(cube(128, 64, 16)).schedule.allocations
        last = allocations[-1]
        del allocations
        self.assertGreater(last.size, 0)
        phases = tarn.plan_blocked_gemm(cube(128, 64, 16)).schedule.phases
        commands = [c for p in phases if p.compute for c in p.compute.commands]
        self.assertTrue(all(c.specialization.operation for c in commands))
        self.assertEqual(len(phases[-3:]), 3)
        self.assertEqual(repr(phases[0]), repr(list(phases)[0]))


if __name__ == "__main__":
    unittest.main()
