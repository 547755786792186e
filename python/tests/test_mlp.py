"""Blocked MLP planning from Python against the library's own figures."""

import random
import unittest

import tarn


def mlp(layers, batch, width, tiles, data_type=None):
    data_type = data_type or tarn.GemmDataType.F32()
    row_block = tarn.choose_gemm_row_block_for(batch, 64, width, 64, tiles, data_type)
    return tarn.BlockedMlpConfig(
        batch=batch, width=width, layers=layers, block_dimension=64, inner_block_dimension=64,
        row_block_dimension=row_block or 0, tile_count=tiles, data_base=0xA0000,
        data_limit=0xE8000, data_type=data_type)


def first_operations(schedule):
    return [phase.compute.commands[0].specialization.operation
            if phase.compute is not None and len(phase.compute.commands) else None
            for phase in schedule.phases]


class BlockedMlp(unittest.TestCase):
    def test_one_layer_is_its_gemm_then_one_transition(self):
        config = mlp(1, 100, 128, 6, tarn.GemmDataType.F16())
        plan = tarn.plan_blocked_mlp(config)
        gemm = tarn.plan_blocked_gemm(tarn.BlockedGemmConfig(
            rows=100, inner_dimension=128, columns=128, block_dimension=64,
            inner_block_dimension=64, row_block_dimension=config.row_block_dimension,
            tile_count=6, data_base=0xA0000, data_limit=0xE8000,
            data_type=tarn.GemmDataType.F16(), retain_profile_metadata=True))
        gemm_phases = len(gemm.schedule.phases)
        self.assertEqual(len(plan.schedule.phases), gemm_phases + 2)
        operations = first_operations(plan.schedule)
        self.assertEqual(operations[gemm_phases - 1], "copy_u64")
        self.assertEqual(operations[gemm_phases + 1], "gelu_f16_c16_to_a16")
        self.assertEqual(list(plan.input), list(gemm.left))
        self.assertEqual([list(layer) for layer in plan.weights], [list(gemm.right)])
        # The output continues the GEMM's numbering and is dealt round-robin from tile 0.
        largest = max(int(a.tensor) for a in gemm.schedule.allocations)
        self.assertEqual([int(b.tensor) for b in plan.output],
                         [largest + 1 + i for i in range(len(plan.output))])
        self.assertEqual([b.tile for b in plan.output], [i % 6 for i in range(len(plan.output))])
        self.assertEqual(tarn.verify_schedule(plan.schedule), [])
        self.assertTrue(repr(plan).startswith("BlockedMlpPlan"))

    def test_four_layers_end_with_their_transitions(self):
        plan = tarn.plan_blocked_mlp(mlp(4, 60, 128, 8))
        operations = first_operations(plan.schedule)
        transitions = [p for p, op in enumerate(operations) if op == "gelu_c16_to_a8"]
        self.assertEqual(len(transitions), 4)
        self.assertEqual(transitions[-1], len(operations) - 1)
        self.assertEqual(len(plan.weights), 4)
        self.assertEqual(len(plan.schedule.lower_tile_programs()), 8)

    def test_errors_carry_kind_and_text(self):
        # Two waves on a non-last layer cannot forward its accumulators.
        multi_wave = mlp(2, 48, 128, 4)
        multi_wave.row_block_dimension = 12
        cases = [
            (mlp(0, 60, 128, 8), "Graph", "blocked MLP requires at least one layer"),
            (multi_wave, "Graph", "MLP accumulator forwarding requires a single-wave GEMM"),
        ]
        for config, kind, message in cases:
            with self.subTest(config=repr(config)):
                with self.assertRaises(tarn.CompileError) as raised:
                    tarn.plan_blocked_mlp(config)
                self.assertEqual((raised.exception.kind, raised.exception.message),
                                 (kind, message))

    def test_random_configurations_verify_clean_or_raise(self):
        rng = random.Random(23)
        planned = 0
        for _ in range(30):
            data_type = rng.choice([tarn.GemmDataType.F32(), tarn.GemmDataType.F16(),
                                    tarn.GemmDataType.F16F8Weights(-2)])
            config = mlp(rng.randrange(0, 4), rng.randrange(1, 130), 64 * rng.randrange(1, 4),
                         rng.choice([2, 4, 8, 16]), data_type)
            if rng.random() < 0.3:
                config.row_block_dimension = rng.randrange(0, 70)
            try:
                plan = tarn.plan_blocked_mlp(config)
            except tarn.CompileError as error:
                self.assertIn(error.kind, ("Graph", "Memory"), repr(config))
                continue
            planned += 1
            self.assertEqual([str(h) for h in tarn.verify_schedule(plan.schedule)], [],
                             repr(config))
        self.assertGreater(planned, 5)


if __name__ == "__main__":
    unittest.main()
