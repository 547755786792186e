"""Composing plans inside a larger schedule from Python: every append_* returns a new
schedule and its result, and leaves its argument unchanged."""

import json
import unittest

import tarn


def parent_with_shards(tiles, rows, columns, base=0xA0000):
    """A schedule holding one resident A16 row shard per entry of `rows`, shard i on tile i,
    tensors from 1 (read from JSON: schedules cannot be edited from Python)."""
    allocations, shards, row_start = [], [], 0
    for tile, count in enumerate(rows):
        tensor = tile + 1
        allocations.append({"tensor": tensor, "tile": tile, "address": base,
                            "size": count * columns * 2, "live_from": 0, "live_until": None,
                            "kind": "home"})
        shards.append(tarn.RowShardPlacement(tile=tile, row_start=row_start, rows=count,
                                             columns=columns, tensor=tensor, address=base))
        row_start += count
    document = {"format": tarn.SCHEDULE_JSON_FORMAT, "version": tarn.SCHEDULE_JSON_VERSION,
                "tile_count": tiles, "layouts": [], "phases": [], "allocations": allocations,
                "peak_sram": []}
    return tarn.schedule_from_json(json.dumps(document)), shards


def f16_gemm(rows, inner, columns, row_block, tiles):
    return tarn.BlockedGemmConfig(
        rows=rows, inner_dimension=inner, columns=columns, block_dimension=64,
        inner_block_dimension=64, row_block_dimension=row_block, tile_count=tiles,
        data_base=0xA0000, data_limit=0xE8000, data_type=tarn.GemmDataType.F16())


class AttentionCompose(unittest.TestCase):
    def test_six_six_five_rows_run_end_to_end(self):
        parent, shards = parent_with_shards(32, [6, 6, 5], 88)
        before = parent.__copy__()
        config = tarn.FlashAttentionConfig(batch_size=1, sequence_length=17, hidden_size=88,
                                           attention_heads=4, tile_count=32,
                                           data_base=0xA0000, data_limit=0xE8000)
        schedule, plan = tarn.append_flash_attention_from_a16_qkv(parent, shards, shards,
                                                                  shards, config)
        self.assertEqual(parent, before)
        self.assertEqual((plan.query_block_rows, plan.key_block_rows, len(plan.tasks)),
                         (6, 6, 12))
        self.assertEqual(len(plan.schedule.phases), 0)
        # Six pack phases, then five per key block and the finalize phase.
        self.assertEqual(len(schedule.phases), 6 + 5 * 3 + 1)
        self.assertEqual(int(plan.tasks[0].query), 4)
        operations = [schedule.phases[p].compute.commands[0].specialization.operation
                      for p in (1, 3, 5)]
        self.assertEqual(operations, ["attention_pack_query_f16", "attention_pack_key_f16",
                                      "attention_pack_value_f16"])

        gathered, out = tarn.append_flash_attention_to_a16_row_shards(schedule, plan, 0xC0000,
                                                                      0xE8000)
        self.assertEqual([(s.tile, s.row_start, s.rows, s.columns) for s in out],
                         [(0, 0, 6, 88), (1, 6, 6, 88), (2, 12, 5, 88)])
        self.assertEqual(len(gathered.phases), len(schedule.phases) + 2)
        self.assertEqual([str(h) for h in tarn.verify_schedule(gathered)], [])

        remapped = tarn.remap_attention_tensors(plan, 100)
        self.assertEqual(int(remapped.tasks[0].query), 104)
        self.assertEqual(int(plan.tasks[0].query), 4)

    def test_errors_leave_the_schedule_unchanged(self):
        parent, shards = parent_with_shards(32, [6, 6, 5], 88)
        before = parent.__copy__()
        config = tarn.FlashAttentionConfig(batch_size=1, sequence_length=17, hidden_size=88,
                                           attention_heads=4, tile_count=16,
                                           data_base=0xA0000, data_limit=0xE8000)
        with self.assertRaises(tarn.CompileError) as raised:
            tarn.append_flash_attention_from_a16_qkv(parent, shards, shards, shards, config)
        self.assertEqual((raised.exception.kind, raised.exception.message),
                         ("Graph", "composed schedules have different tile counts"))
        self.assertEqual(parent, before)


class GemmCompose(unittest.TestCase):
    def test_gemm_gelu_gemm_and_bias_chain_verifies_clean(self):
        first = tarn.plan_blocked_gemm(f16_gemm(24, 64, 128, 12, 4))
        schedule, activated = tarn.append_c16_to_a16_blocks_gelu_f16(
            first.schedule, first.output, 0xA0000, 0xE8000)
        self.assertEqual(len(schedule.phases), len(first.schedule.phases) + 1)
        self.assertEqual(len(activated), len(first.output))
        before = schedule.__copy__()
        appended_schedule, appended = tarn.append_blocked_gemm_f16_with_a16_blocks(
            schedule, activated, f16_gemm(24, 128, 64, 12, 4))
        self.assertEqual(schedule, before)
        self.assertEqual((len(appended.right), len(appended.output)), (2, 2))
        largest = max(int(a.tensor) for a in schedule.allocations)
        self.assertTrue(all(int(b.tensor) > largest for b in appended.output))
        biased, biases = tarn.append_bias_f16_c16(appended_schedule, appended.output, 0xA0000,
                                                  0xE8000)
        self.assertEqual(len(biases), 1)
        self.assertEqual(len(biased.phases), len(appended_schedule.phases) + 2)
        self.assertEqual([str(h) for h in tarn.verify_schedule(biased)], [])
        self.assertEqual(len(biased.lower_tile_programs()), 4)

    def test_errors_leave_the_schedule_unchanged(self):
        first = tarn.plan_blocked_gemm(f16_gemm(24, 64, 128, 12, 4))
        config = f16_gemm(24, 128, 64, 12, 4)
        config.data_type = tarn.GemmDataType.F32()
        with self.assertRaises(tarn.CompileError) as raised:
            tarn.append_blocked_gemm_f16_with_a16_blocks(first.schedule, first.output, config)
        self.assertEqual((raised.exception.kind, raised.exception.message),
                         ("Graph", "A16 block composition requires an FP16 GEMM"))
        self.assertEqual(first.schedule, tarn.plan_blocked_gemm(f16_gemm(24, 64, 128, 12, 4))
                         .schedule)


if __name__ == "__main__":
    unittest.main()
