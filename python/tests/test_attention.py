"""Blockwise attention planning from Python against the library's own figures."""

import random
import unittest

import tarn


def attention(batch, sequence, width, heads, tiles, query_block=0, key_block=0,
              query_sequence=0):
    return tarn.FlashAttentionConfig(
        batch_size=batch, query_sequence_length=query_sequence, sequence_length=sequence,
        hidden_size=width, attention_heads=heads, query_block_rows=query_block,
        key_block_rows=key_block, tile_count=tiles, data_base=0xA0000, data_limit=0xE8000)


class FlashAttention(unittest.TestCase):
    def test_blocking_of_small_and_card_sized_plans(self):
        # (config, head dimension, padded, query block, key block, tasks, key/value blocks,
        # matrix size)
        cases = [
            (attention(1, 40, 64, 2, 8, 0, 500), 32, 32, 10, 40, 8, 2, 3072),
            (attention(1, 128, 1152, 16, 1472, 16), 72, 80, 16, 64, 128, 32, 10240),
        ]
        for config, head, padded, query_rows, key_rows, tasks, blocks, size in cases:
            with self.subTest(config=repr(config)):
                plan = tarn.plan_flash_attention(config)
                self.assertEqual((plan.head_dimension, plan.padded_head_dimension,
                                  plan.query_block_rows, plan.key_block_rows),
                                 (head, padded, query_rows, key_rows))
                self.assertEqual((len(plan.tasks), len(plan.key_values)), (tasks, blocks))
                self.assertEqual({kv.matrix_size for kv in plan.key_values}, {size})
                self.assertEqual([t.tile for t in plan.tasks], list(range(tasks)))
                self.assertEqual({t.scores_address for t in plan.tasks}, {0x80000})
                self.assertEqual(tarn.verify_schedule(plan.schedule), [])

    def test_errors_carry_kind_and_text(self):
        arena = attention(1, 64, 128, 2, 16)
        arena.data_base, arena.data_limit = 0x40000, 0x50008
        cases = [
            (arena, "Graph", "flash attention data arena 0x40000..0x50008 overlaps the "
                             "key/value staging window 0x50000..0x58000"),
            (attention(1, 64, 128, 1, 8, 6), "Graph",
             "attention needs 11 query tasks but only 8 tiles are available; "
             "increase query_block_rows"),
            (attention(1, 129, 64, 1, 4, 129, 128), "Memory",
             "attention score block for tile 0 exceeds interleaved SRAM"),
        ]
        for config, kind, message in cases:
            with self.subTest(config=repr(config)):
                with self.assertRaises(tarn.CompileError) as raised:
                    tarn.plan_flash_attention(config)
                self.assertEqual((raised.exception.kind, raised.exception.message),
                                 (kind, message))

    def test_random_configurations_verify_clean_or_raise(self):
        rng = random.Random(31)
        planned = 0
        for _ in range(30):
            heads = rng.choice([1, 2, 4])
            config = attention(rng.randrange(1, 3), rng.randrange(1, 100),
                               heads * rng.choice([8, 16, 30, 32, 64]), heads,
                               rng.choice([4, 8, 16, 32]), rng.choice([0, 0, 6, 16]),
                               rng.choice([0, 0, 13, 64]), rng.choice([0, 0, 5, 12]))
            try:
                plan = tarn.plan_flash_attention(config)
            except tarn.CompileError as error:
                self.assertIn(error.kind, ("Graph", "Memory"), repr(config))
                continue
            planned += 1
            self.assertEqual([str(h) for h in tarn.verify_schedule(plan.schedule)], [],
                             repr(config))
        self.assertGreater(planned, 5)


if __name__ == "__main__":
    unittest.main()
