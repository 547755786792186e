"""Random small configurations never crash: each plans (and verifies clean and lowers) or
raises tarn.CompileError."""

import random
import unittest

import tarn


DATA_TYPES = [tarn.GemmDataType.F32(), tarn.GemmDataType.F16(),
              tarn.GemmDataType.F16F8Weights(1)]


def random_gemm(rng):
    """Mostly well-formed small plans; one field in five is then spoilt at random."""
    data_type = rng.choice(DATA_TYPES)
    block = rng.choice([64, 128])
    inner_block = rng.choice([16, 32, 64])
    rows = rng.randrange(12, 200)
    columns = block * rng.randrange(1, 4)
    inner = inner_block * rng.randrange(1, 5)
    tiles = rng.choice([2, 3, 8, 16, 64])
    row_block = tarn.choose_gemm_row_block_for(rows, inner_block, columns, block, tiles, data_type)
    config = tarn.BlockedGemmConfig(
        rows=rows, inner_dimension=inner, columns=columns, block_dimension=block,
        inner_block_dimension=inner_block,
        row_block_dimension=row_block if row_block is not None else rng.randrange(1, 200),
        tile_count=tiles, data_base=0xA0000, data_limit=0xE8000, data_type=data_type,
        retain_profile_metadata=rng.random() < 0.5)
    if rng.random() < 0.2:
        name, value = rng.choice([
            ("rows", rng.choice([0, 1, 23, 65535])),
            ("inner_dimension", rng.choice([0, 8, 120, 65535])),
            ("columns", rng.choice([0, 96, 65535])),
            ("block_dimension", rng.choice([0, 32, 256])),
            ("inner_block_dimension", rng.choice([0, 8, 24, 128])),
            ("row_block_dimension", rng.choice([0, 1, 12, 65535])),
            ("tile_count", rng.choice([0, 1, 65535])),
            ("data_base", rng.choice([0, 0x40000, 0x7E000, 0xA0010, 0xFFFFFFF0])),
            ("data_limit", rng.choice([0, 0x50000, 0xA3000, 0xFFFFFFFF])),
        ])
        setattr(config, name, value)
    return config


def random_graph(rng):
    graph = tarn.Graph()
    ids = [graph.input("x", [rng.choice([0, 1, 4, 8]), rng.choice([1, 4, 8])])]
    for step in range(rng.randrange(1, 6)):
        a, b = rng.choice(ids), rng.choice(ids + [len(ids) + 3])
        builder = rng.choice(["matmul", "add", "gelu", "softmax", "transpose", "weight"])
        try:
            if builder == "matmul":
                ids.append(graph.matmul(f"m{step}", a, b))
            elif builder == "add":
                ids.append(graph.add(f"a{step}", a, b))
            elif builder == "gelu":
                ids.append(graph.gelu(f"g{step}", a))
            elif builder == "softmax":
                ids.append(graph.softmax(f"s{step}", a, rng.randrange(3)))
            elif builder == "transpose":
                ids.append(graph.transpose(f"t{step}", a, rng.choice([[1, 0], [0, 1], [0]])))
            else:
                ids.append(graph.weight(f"w{step}", [rng.choice([1, 4, 8]), 8]))
        except tarn.CompileError as error:
            assert error.kind == "Graph", error
    if rng.random() < 0.9:
        graph.mark_output(rng.choice(ids))
    return graph


class NeverCrashes(unittest.TestCase):
    def test_random_gemm_configurations(self):
        rng = random.Random(19)
        planned = 0
        for _ in range(300):
            config = random_gemm(rng)
            try:
                plan = tarn.plan_blocked_gemm(config)
            except tarn.CompileError as error:
                self.assertIn(error.kind, ("Graph", "Memory"), repr(config))
                continue
            planned += 1
            schedule = plan.schedule
            self.assertEqual(len(schedule.allocations_array()), len(schedule.allocations))
            hazards = [str(hazard) for hazard in tarn.verify_schedule(schedule)]
            self.assertEqual(hazards, [], repr(config))
            if config.tile_count <= 64 and len(schedule.allocations) < 20000:
                try:
                    programs = schedule.lower_tile_programs()
                    self.assertEqual(len(programs), config.tile_count)
                except tarn.CompileError as error:
                    self.fail(f"{config}: {error}")
        self.assertGreater(planned, 100)

    def test_random_graphs_compile_or_fail_cleanly(self):
        rng = random.Random(7)
        compiled = 0
        for _ in range(200):
            graph = random_graph(rng)
            options = tarn.CompilerOptions(tile_count=rng.choice([0, 1, 4, 64]))
            try:
                schedule = tarn.compile(graph, options)
            except tarn.CompileError as error:
                self.assertEqual(error.kind, "Graph", repr(graph))
                continue
            compiled += 1
            self.assertEqual([str(h) for h in tarn.verify_schedule(schedule)], [], repr(graph))
            schedule.lower_exchanges()
            self.assertEqual(len(schedule.lower_tile_programs()), options.tile_count)
        self.assertGreater(compiled, 0)

    def test_random_encoder_configurations(self):
        rng = random.Random(3)
        for _ in range(40):
            config = tarn.EncoderConfig(sequence=rng.choice([0, 1, 4, 8]),
                                        hidden=rng.choice([0, 4, 6, 8]),
                                        heads=rng.choice([0, 1, 2, 3]),
                                        feed_forward=rng.choice([0, 4, 16]))
            try:
                graph = tarn.encoder_graph(config)
            except tarn.CompileError as error:
                self.assertEqual(error.message, "invalid encoder dimensions")
                continue
            self.assertEqual(len(graph.ops), 15)


if __name__ == "__main__":
    unittest.main()
