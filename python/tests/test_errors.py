"""Failures reach Python as tarn.CompileError with the library's kind and text."""

import unittest

import numpy as np

import tarn


def gemm_config(**changes):
    config = tarn.BlockedGemmConfig(
        rows=128, inner_dimension=128, columns=128, block_dimension=64,
        inner_block_dimension=32, row_block_dimension=64, tile_count=1472,
        data_base=0xA0000, data_limit=0xE8000)
    for name, value in changes.items():
        setattr(config, name, value)
    return config


SHAPE8 = "blocked GEMM requires a supported column block and inner blocks divisible by 8"
ELEMENT_FIT = "GEMM operands do not fit their required TARN21 memory elements"


class Errors(unittest.TestCase):
    def assert_error(self, kind, message, call, *args):
        with self.assertRaises(tarn.CompileError) as raised:
            call(*args)
        error = raised.exception
        prefix = {"Graph": "invalid graph: ", "Memory": "SRAM allocation failed: ",
                  "Exchange": "exchange lowering failed: "}[kind]
        self.assertEqual((error.kind, error.message, str(error)),
                         (kind, message, prefix + message))

    def test_bad_gemm_configurations(self):
        cases = [
            ("zero rows", gemm_config(rows=0), "Graph", SHAPE8),
            ("zero row block", gemm_config(row_block_dimension=0), "Graph",
             "blocked GEMM requires a non-zero row block"),
            ("one tile", gemm_config(tile_count=1), "Graph",
             "blocked GEMM requires at least 2 tiles"),
            ("right block beyond one transfer", gemm_config(inner_block_dimension=128), "Graph",
             "32768-byte GEMM blocks exceed one exchange transfer"),
            ("misaligned data base", gemm_config(data_base=0xA0010), "Memory", ELEMENT_FIT),
            ("resident data beyond tile 0", gemm_config(tile_count=2, data_limit=0xB0000),
             "Memory", "GEMM resident data exhausts tile 0: 0xb8000 exceeds 0xb0000"),
        ]
        for name, config, kind, message in cases:
            with self.subTest(name):
                self.assert_error(kind, message, tarn.plan_blocked_gemm, config)

    def test_bad_graphs_and_builders_leave_the_graph_unchanged(self):
        graph = tarn.Graph()
        x = graph.input("x", [4, 8])
        w = graph.weight("w", [16, 8])
        before = tarn.Graph.__copy__(graph)
        cases = [
            (graph.matmul, ("y", x, w), "y: incompatible matmul [4, 8] x [16, 8]"),
            (graph.add, ("s", x, w), "s: binary shapes differ"),
            (graph.gelu, ("g", 99), "g: unknown input"),
            (graph.softmax, ("p", x, 2), "p: softmax axis out of range"),
            (graph.transpose, ("t", x, [0, 0]), "t: invalid transpose permutation"),
            (graph.mark_output, (7,), "mark_output: unknown tensor 7"),
            (graph.validate, (), "graph has no outputs"),
        ]
        for call, args, message in cases:
            with self.subTest(message):
                self.assert_error("Graph", message, call, *args)
        self.assertEqual(graph, before)
        self.assert_error("Graph", "graph has no outputs", tarn.compile, graph)

        # A hand-assembled graph with a dangling output is caught by validate().
        graph.outputs = [5]
        self.assert_error("Graph", "output 5 is not a tensor", tarn.compile, graph)

    def test_bad_options_and_encoder_inputs(self):
        graph = tarn.Graph()
        graph.mark_output(graph.input("x", [2, 2]))
        self.assert_error("Graph", "invalid compiler options", tarn.compile, graph,
                          tarn.CompilerOptions(tile_count=0))
        self.assert_error("Graph", "invalid encoder dimensions", tarn.encoder_graph,
                          tarn.EncoderConfig(heads=3))
        config = tarn.EncoderConfig()
        weights = tarn.EncoderWeights.deterministic(config)
        self.assert_error("Graph", "encoder input size mismatch", tarn.encoder_reference,
                          config, np.zeros(5, np.float32), weights)
        weights.w2 = np.zeros(3, np.float32)
        self.assert_error("Graph", "encoder weights size mismatch", tarn.encoder_reference,
                          config, np.zeros(32 * 64, np.float32), weights)
        self.assert_error("Graph", "matmul: operand sizes do not match", tarn.matmul,
                          np.zeros(6, np.float32), np.zeros(6, np.float32), 2, 2, 2)
        # Other element types are refused rather than rounded.
        with self.assertRaises(TypeError):
            tarn.encoder_reference(config, np.zeros(32 * 64), weights)

    def test_memory_and_exchange_kinds(self):
        region = tarn.Tarn21MemoryRegion
        self.assert_error("Memory", "invalid allocatable TARN21 SRAM bounds",
                          tarn.MemoryPolicy.tarn21, 0x90000, 0xE8000, [region.OrdinaryHigh],
                          [region.OrdinaryLow])
        self.assert_error("Memory", "invalid tile-memory policy", tarn.MemoryPolicy().validate)
        topology = tarn.exchange.Topology.brisa()
        self.assertEqual(topology.tile_count(), 1472)
        with self.assertRaises(tarn.CompileError) as raised:
            topology.physical(1472)
        self.assertEqual(raised.exception.kind, "Exchange")
        self.assertTrue(str(raised.exception).startswith("exchange lowering failed: "))

    def test_compose_errors_leave_both_schedules_unchanged(self):
        small = tarn.plan_blocked_gemm(gemm_config(tile_count=16)).schedule
        large = tarn.plan_blocked_gemm(gemm_config()).schedule
        small_before, large_before = small.__copy__(), large.__copy__()
        self.assert_error("Graph", "composed schedules have different tile counts",
                          tarn.append_child_schedule, small, large)
        self.assertEqual((small, large), (small_before, large_before))
        composed = tarn.append_child_schedule(small, small)
        self.assertEqual(len(composed.phases), 2 * len(small.phases))
        self.assertEqual(small, small_before)


if __name__ == "__main__":
    unittest.main()
