"""The encoder road from Python: graph, compile, lowering and the FP32 reference."""

import os
import re
import subprocess
import unittest

import numpy as np

import tarn


def demo_input(config):
    # The demo's input: element i is ((7 i) mod 23 - 11) / 8, computed in float32.
    i = np.arange(config.sequence * config.hidden)
    return ((7 * i) % 23 - 11).astype(np.float32) / np.float32(8)


def demo_reference_line():
    """Returns the demo's reference line, or None when the demo is not built."""
    demo = os.environ.get("TARN_DEMO")
    if not demo:
        return None
    output = subprocess.run([demo], check=True, capture_output=True, text=True).stdout
    return next(line for line in output.splitlines() if line.startswith("reference output:"))


class EncoderRoad(unittest.TestCase):
    def test_default_block_compiles_and_lowers_like_the_library_describes(self):
        graph = tarn.encoder_graph(tarn.EncoderConfig())
        self.assertEqual((len(graph.tensors), len(graph.ops)), (22, 15))
        self.assertEqual(graph.tensors[graph.outputs[0]].name, "ffn_residual")

        schedule = tarn.compile(graph, tarn.CompilerOptions())
        self.assertEqual(schedule.tile_count, 64)
        kinds = [phase.kind for phase in schedule.phases]
        self.assertEqual((kinds.count("Compute"), kinds.count("Exchange")), (15, 2))
        self.assertEqual(schedule, tarn.compile(graph))  # defaults are the library's

        exchanges = schedule.lower_exchanges(tarn.exchange.Topology.brisa())
        self.assertEqual([p.phase for p in exchanges],
                         [i for i, kind in enumerate(kinds) if kind == "Exchange"])
        for phase in exchanges:
            self.assertEqual(len(phase.epochs), 1)
            self.assertEqual(phase.cost, phase.epochs[0].cost)
            epoch = phase.epochs[0]
            for tile, row in epoch.tile_rows.items():
                self.assertEqual(row.dtype, np.uint32)
                np.testing.assert_array_equal(epoch.row_for(tile), row)

        programs = schedule.lower_tile_programs()
        self.assertEqual([p.tile for p in programs], list(range(64)))
        for program in programs:
            self.assertEqual(len(program.steps), len(schedule.phases))
            for step in program.steps:
                if step.kind == "Compute":
                    command = step.compute.command
                    self.assertEqual(len(command.input_addresses), len(command.inputs))

    def test_reference_checksum_matches_the_demo(self):
        config = tarn.EncoderConfig()
        output = tarn.encoder_reference(config, demo_input(config),
                                        tarn.EncoderWeights.deterministic(config))
        self.assertEqual((output.dtype, output.shape), (np.float32, (32, 64)))
        checksum = 0.0
        for value in output.ravel():  # in order, in double, as the demo sums
            checksum += float(value)
        first = output.ravel()[:4]
        line = (f"reference output: {output.size} values, checksum {checksum:.6f}, first ["
                + ", ".join(f"{float(v):.6f}" for v in first) + "]")
        expected = demo_reference_line()
        if expected is None:
            expected = ("reference output: 2048 values, checksum 6.762625, "
                        "first [-2.378189, 19.920963, 13.668837, -12.318291]")
        self.assertEqual(line, expected)

    def test_reference_pieces_are_float32_and_repeatable(self):
        config = tarn.EncoderConfig(sequence=8, hidden=16, heads=2, feed_forward=32)
        weights = tarn.EncoderWeights.deterministic(config)
        self.assertEqual((weights.wq.dtype, weights.wq.size, weights.w1.size),
                         (np.float32, 16 * 16, 16 * 32))
        x = demo_input(config).reshape(8, 16)
        once = tarn.encoder_reference(config, x, weights)
        np.testing.assert_array_equal(once, tarn.encoder_reference(config, x.ravel(), weights))

        # Weights round-trip through numpy without a bit changing.
        copied = tarn.EncoderWeights()
        for name in ("wq", "wk", "wv", "wo", "w1", "w2"):
            setattr(copied, name, getattr(weights, name))
        self.assertEqual(copied, weights)

        product = tarn.matmul(x, weights.wq, 8, 16, 16)
        self.assertEqual((product.dtype, product.shape), (np.float32, (8, 16)))
        # Sums in order, k ascending, as left * right + sum: the library's exact rounding.
        row, column = 3, 5
        total = np.float32(0)
        for k in range(16):
            total = np.float32(x[row, k] * weights.wq.reshape(16, 16)[k, column]) + total
        self.assertEqual(product[row, column], total)

        rows = tarn.softmax_rows(x, 8, 16)
        np.testing.assert_allclose(rows.sum(axis=1), np.ones(8, np.float32), rtol=1e-6)
        self.assertEqual(tarn.layer_norm(x, 8, 16, 1e-5).shape, (8, 16))
        self.assertAlmostEqual(tarn.gelu(1.0), 0.8411920070648193, places=6)


if __name__ == "__main__":
    unittest.main()
