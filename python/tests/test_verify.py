"""Verifying schedules from Python."""

import unittest

import tarn


class Verify(unittest.TestCase):
    def test_planned_and_compiled_schedules_verify_clean(self):
        plan = tarn.plan_blocked_gemm(tarn.BlockedGemmConfig(
            rows=128, inner_dimension=128, columns=128, block_dimension=64,
            inner_block_dimension=32, row_block_dimension=64, tile_count=16,
            data_base=0xA0000, data_limit=0xE8000))
        self.assertEqual(tarn.verify_schedule(plan.schedule), [])
        self.assertEqual(tarn.verify_schedule(tarn.compile(tarn.encoder_graph())), [])

    def test_hazards_carry_the_library_text(self):
        # The encoder's allocations checked against an SRAM limit below its data arenas.
        schedule = tarn.compile(tarn.encoder_graph())
        hazards = tarn.verify_schedule(schedule, tarn.VerifyOptions(sram_limit=0x58000,
                                                                    max_hazards=3))
        self.assertEqual(len(hazards), 3)
        for hazard in hazards:
            self.assertEqual(hazard.kind, tarn.HazardKind.OutsideSram)
            self.assertEqual(hazard.kind.display, "outside SRAM")
            self.assertIn("outside SRAM", str(hazard))
            self.assertIsNotNone(hazard.subject.allocation)
            self.assertEqual(repr(hazard), repr(hazard.__copy__()))


if __name__ == "__main__":
    unittest.main()
