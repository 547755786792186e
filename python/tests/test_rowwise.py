"""Row-wise FP16 operations from Python: standalone layer norm figures, and appends that
return a new schedule and leave their argument unchanged."""

import random
import struct
import unittest

import tarn


def float_bits(value):
    return struct.unpack("<I", struct.pack("<f", value))[0]


EPSILON = float_bits(1e-6)


def norm(rows=64, columns=64, row_block=16, tiles=4, **changes):
    config = tarn.AffineLayerNormConfig(rows=rows, columns=columns, row_block_dimension=row_block,
                                        tile_count=tiles, data_base=0xA0000,
                                        data_limit=0xE8000, epsilon_bits=EPSILON)
    for name, value in changes.items():
        setattr(config, name, value)
    return config


class LayerNorm(unittest.TestCase):
    def test_encoder_norm_over_sixty_one_shards(self):
        plan = tarn.plan_affine_layer_norm_f16(norm(729, 1152, 12, 1472))
        self.assertEqual((len(plan.input), len(plan.output)), (61, 61))
        self.assertEqual(plan.input[-1].rows, 9)
        for s, (shard, output) in enumerate(zip(plan.input, plan.output)):
            self.assertEqual((shard.tile, shard.row_start, shard.address), (s, 12 * s, 0xA0000))
            self.assertEqual(int(output.tensor), 63 + s)
            self.assertEqual(output.address, 0xA0000 + shard.rows * 1152 * 2)
        self.assertEqual(list(plan.affine), [
            tarn.RowShardPlacement(tile=60, row_start=0, rows=1, columns=1152, tensor=61,
                                   address=0xE8000 - 4608),
            tarn.RowShardPlacement(tile=60, row_start=1, rows=1, columns=1152, tensor=62,
                                   address=0xE8000 - 2304)])
        self.assertEqual(tarn.verify_schedule(plan.schedule), [])

    def test_epsilon_in_fixed_point(self):
        self.assertEqual(tarn.layer_norm_epsilon_q30(float_bits(1.0)), 1 << 30)
        self.assertEqual(tarn.layer_norm_epsilon_q30(float_bits(-1.0)), 0)

    def test_errors_carry_kind_and_text(self):
        cases = [
            (norm(columns=40), "Graph", "FP16 affine layer norm requires nonzero dimensions, "
             "columns divisible by 16, tiles, and aligned SRAM"),
            (norm(row_block=15), "Graph", "FP16 affine layer norm needs 5 tiles for its row "
             "shards but only 4 are available"),
            (norm(data_limit=0xA0400), "Memory",
             "FP16 affine layer norm shard 0 exceeds 0xa0400"),
        ]
        for config, kind, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tarn.CompileError) as raised:
                    tarn.plan_affine_layer_norm_f16(config)
                self.assertEqual((raised.exception.kind, raised.exception.message),
                                 (kind, message))

    def test_random_configurations_verify_clean_or_raise(self):
        rng = random.Random(5)
        planned = 0
        for _ in range(40):
            config = norm(rng.randrange(0, 100), 16 * rng.randrange(0, 12),
                          rng.randrange(0, 40), rng.choice([1, 2, 4, 8, 16]))
            try:
                plan = tarn.plan_affine_layer_norm_f16(config)
            except tarn.CompileError as error:
                self.assertIn(error.kind, ("Graph", "Memory"), repr(config))
                continue
            planned += 1
            self.assertEqual([str(h) for h in tarn.verify_schedule(plan.schedule)], [],
                             repr(config))
        self.assertGreater(planned, 5)


class Appends(unittest.TestCase):
    def setUp(self):
        self.plan = tarn.plan_affine_layer_norm_f16(norm())
        self.before = self.plan.schedule.__copy__()

    def test_appends_return_a_new_schedule_and_keep_the_argument(self):
        schedule = self.plan.schedule
        added, shards = tarn.append_add_f16_row_shards_in_place(
            schedule, list(self.plan.output), list(self.plan.input))
        self.assertEqual(list(shards), list(self.plan.output))
        self.assertEqual(len(added.phases), len(schedule.phases) + 2)
        normed, appended = tarn.append_affine_layer_norm_f16(
            added, shards, tarn.AppendAffineLayerNormConfig(
                data_base=0xA0000, data_limit=0xE8000, epsilon_bits=EPSILON))
        self.assertEqual(len(appended.output), 4)
        self.assertEqual(len(appended.affine), 2)
        self.assertEqual(len(normed.phases), len(added.phases) + 2)
        self.assertEqual(tarn.verify_schedule(normed), [])
        ended = tarn.end_tensor_lifetimes(normed, [shard.tensor for shard in self.plan.input])
        self.assertEqual(len(ended.phases), len(normed.phases))
        self.assertNotEqual(ended, normed)
        self.assertEqual(tarn.verify_schedule(ended), [])
        self.assertEqual(schedule, self.before)

    def test_failed_appends_raise_and_keep_the_argument(self):
        schedule = self.plan.schedule
        cases = [
            (lambda: tarn.append_affine_layer_norm_f16(
                schedule, list(self.plan.output),
                tarn.AppendAffineLayerNormConfig(data_base=0xA0000, data_limit=0xE8000,
                                                 epsilon_bits=float_bits(0.0))),
             "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon"),
            (lambda: tarn.end_tensor_lifetimes(schedule, [1000, 999]),
             "cannot end unknown tensor 999"),
            (lambda: tarn.make_tensors_resident(schedule, [999]),
             "cannot retain unknown tensor 999"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tarn.CompileError) as raised:
                    call()
                self.assertEqual((raised.exception.kind, raised.exception.message),
                                 ("Graph", message))
                self.assertEqual(schedule, self.before)


if __name__ == "__main__":
    unittest.main()
