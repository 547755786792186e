"""Encoder blocks and stacks planned from Python."""

import unittest

import tarn


def small(**fields):
    return tarn.EncoderBlockConfig(**fields)  # S 32, H 64, 4 heads, F 256 on 64 tiles


class EncoderBlock(unittest.TestCase):
    def test_small_block_is_sound_and_says_where_everything_lives(self):
        plan = tarn.plan_encoder_block_f16(small())
        self.assertEqual(tarn.verify_schedule(plan.schedule), [])
        plan.schedule.lower(tarn.exchange.Topology.brisa())
        self.assertEqual([shard.tile for shard in plan.input], [0, 1])
        self.assertEqual(sum(shard.rows for shard in plan.output), 32)
        self.assertEqual(len(plan.parameters.up_weights), 4)
        self.assertEqual(len(plan.parameters.norm2), 2)
        self.assertEqual(plan.row_block_dimension, 16)

    def test_stack_matches_the_library_and_names_each_block(self):
        stack = tarn.plan_encoder_f16(small(weights=tarn.GemmDataType.F16F8Weights(0)), 2)
        self.assertEqual(len(stack.blocks), 2)
        self.assertNotEqual(stack.blocks[0], stack.blocks[1])
        self.assertEqual(stack, tarn.plan_encoder_f16(
            small(weights=tarn.GemmDataType.F16F8Weights(0)), 2))

    def test_errors_raise_compile_error(self):
        with self.assertRaisesRegex(tarn.CompileError, "at least one layer"):
            tarn.plan_encoder_f16(small(), 0)
        with self.assertRaisesRegex(tarn.CompileError, "hidden divisible by heads"):
            tarn.plan_encoder_block_f16(small(heads=3))


if __name__ == "__main__":
    unittest.main()
