"""tarn.emulate runs a planned GEMM on the host emulator, numpy arrays in and out."""

import unittest

import numpy as np

import tarn


def config(data_type=None):
    settings = dict(rows=24, inner_dimension=32, columns=128, block_dimension=64,
                    inner_block_dimension=16, row_block_dimension=12, tile_count=4,
                    data_base=0xA0000, data_limit=0xE8000)
    if data_type is not None:
        settings["data_type"] = data_type
    return tarn.BlockedGemmConfig(**settings)


def operands(rows, inner, columns):
    generator = np.random.default_rng(7)
    left = generator.uniform(-1, 1, (rows, inner)).astype(np.float32)
    right = generator.uniform(-1, 1, (inner, columns)).astype(np.float32)
    return left, right


class Emulate(unittest.TestCase):
    def test_f32_plan_reproduces_the_reference_bit_for_bit(self):
        c = config()
        left, right = operands(24, 32, 128)
        output = tarn.emulate(tarn.plan_blocked_gemm(c), c, left, right)
        self.assertEqual(output.dtype, np.float32)
        self.assertEqual(output.shape, (24, 128))
        reference = tarn.matmul(left, right, 24, 32, 128)
        np.testing.assert_array_equal(output, reference)

    def test_f16_plan_stays_within_half_precision_of_the_reference(self):
        c = config(tarn.GemmDataType.F16())
        left, right = operands(24, 32, 128)
        output = tarn.emulate(tarn.plan_blocked_gemm(c), c, left, right)
        reference = left.astype(np.float64) @ right.astype(np.float64)
        magnitude = np.abs(left.astype(np.float64)) @ np.abs(right.astype(np.float64))
        # Two inner blocks, each rounding the accumulator once, plus the operands' rounding.
        self.assertTrue(np.all(np.abs(output - reference) <= 5 * 2.0**-11 * magnitude))

    def test_operands_of_the_wrong_size_or_type_are_refused(self):
        c = config()
        plan = tarn.plan_blocked_gemm(c)
        left, right = operands(24, 32, 128)
        with self.assertRaises(ValueError):
            tarn.emulate(plan, c, left[:12], right)
        with self.assertRaises(TypeError):
            tarn.emulate(plan, c, left.astype(np.float64), right)

    def test_values_without_an_fp8_encoding_raise_emulation_error(self):
        c = config(tarn.GemmDataType.F16F8Weights(0))
        left, right = operands(24, 32, 128)
        right[0, 0] = 1000.0
        with self.assertRaises(tarn.EmulationError) as raised:
            tarn.emulate(tarn.plan_blocked_gemm(c), c, left, right)
        self.assertIn("value 1000 at row 0, column 0 has no f143 encoding", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
