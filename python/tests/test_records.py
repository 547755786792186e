"""Schedules and composer inputs written by hand in Python: every record takes its fields as
keyword arguments, each defaulting to the C++ record's value."""

import unittest

import tarn


def home(tensor, tile, address, size, live_from=0, live_until=tarn.LIVE_FOREVER):
    return tarn.Allocation(tensor=tensor, tile=tile, address=address, size=size,
                           live_from=live_from, live_until=live_until)


def empty_compute(op):
    return tarn.Phase(compute=tarn.Phase.Compute(op=op))


def exchange_then_copy(output_from=1):
    """Tile 0 sends tensor 0 to tile 1, which copies its staged copy into tensor 1."""
    command = tarn.KernelCommand(
        tile=1, output=1, inputs=[0, 0], arguments=[16, 2, 4],
        specialization=tarn.SpecializationKey(operation="copy_u64", shape=[16], worker_count=6,
                                              role="hand", alignment=8),
        metadata={"label": "by hand"})
    schedule = tarn.Schedule(
        tile_count=2,
        phases=[tarn.Phase.Exchange(transfers=[tarn.Transfer(source_tile=0, destination_tile=1,
                                                             tensor=0, bytes=128)]),
                tarn.Phase.Compute(op=1, commands=[command])],
        allocations=[home(0, 0, 0x60000, 128),
                     tarn.Allocation(tensor=0, tile=1, address=0x50000, size=128, live_from=0,
                                     live_until=1, kind=tarn.AllocationKind(staging_phase=0)),
                     home(1, 1, 0x60000, 128, live_from=output_from)])
    return schedule, command


class HandWrittenRecords(unittest.TestCase):
    def test_defaults_are_the_value_initialised_records(self):
        allocation = tarn.Allocation()
        self.assertEqual((int(allocation.tensor), allocation.tile, allocation.address,
                          allocation.size, allocation.live_from, allocation.live_until),
                         (0, 0, 0, 0, 0, 0))
        self.assertTrue(allocation.kind.is_home)
        self.assertIsNone(allocation.kind.staging_phase)
        self.assertEqual(tarn.AllocationKind(staging_phase=3).staging_phase, 3)
        self.assertEqual(tarn.BlockPlacement(rows=13).rows, 13)
        self.assertEqual(tarn.BlockPlacement().columns, 0)
        command = tarn.KernelCommand()
        self.assertEqual((list(command.inputs), list(command.arguments), command.metadata,
                          command.specialization.operation), ([], [], {}, ""))
        self.assertEqual(tarn.Schedule(), tarn.Schedule(tile_count=0, phases=[], allocations=[]))
        self.assertEqual(tarn.Phase(exchange=tarn.Phase.Exchange()).kind, "Exchange")

    def test_misuse_is_rejected(self):
        for build in (lambda: tarn.Phase(),
                      lambda: tarn.Phase(compute=tarn.Phase.Compute(),
                                         exchange=tarn.Phase.Exchange()),
                      lambda: tarn.Allocation(tile=70000),
                      lambda: tarn.Transfer(source=1),
                      lambda: tarn.BlockPlacement(0)):
            with self.assertRaises(TypeError):
                build()

    def test_hand_written_exchange_lowers_to_the_addresses_written(self):
        schedule, command = exchange_then_copy()
        self.assertEqual(schedule.phases[1].compute.commands[0], command)
        self.assertEqual(tarn.verify_schedule(schedule), [])
        resolved = schedule.lower_tile_programs()[1].steps[-1].compute.command
        self.assertEqual(list(resolved.input_addresses), [0x50000, 0x50000])
        self.assertEqual(resolved.output_address, 0x60000)

    def test_result_records_compare_with_hand_made_ones(self):
        # The copy's output comes alive a phase after the copy writes it.
        schedule, _ = exchange_then_copy(output_from=2)
        subject = tarn.HazardSubject(tensor=1, bytes=tarn.ByteRange(begin=0x60000, end=0x60080),
                                     allocation=2)
        self.assertEqual(tarn.verify_schedule(schedule),
                         [tarn.Hazard(kind=tarn.HazardKind.DeadWrite, tile=1, phase=1,
                                      subject=subject)])
        self.assertEqual(tarn.BlockedGemmPlan(output=[tarn.BlockPlacement(rows=1)]).output[0].rows,
                         1)
        self.assertEqual(len(tarn.BlockedMlpPlan(weights=[[], []]).weights), 2)
        self.assertEqual(tarn.AppendedBlockedGemm(), tarn.AppendedBlockedGemm(right=[], output=[]))


    def test_composers_fed_only_with_records_made_here(self):
        # A buffer refilled into a fresh allocation at 0xa0000 before the GELU reads it.
        parent = tarn.Schedule(
            tile_count=2, phases=[empty_compute(0), empty_compute(1)],
            allocations=[home(0, 0, 0xA0000, 1664, 0, 1), home(0, 0, 0xA0000, 1664, 1)])
        source = tarn.BlockPlacement(tensor=0, tile=0, address=0xA0000, rows=13, columns=64)
        activated_schedule, activated = tarn.append_c16_to_a16_blocks_gelu_f16(
            parent, [source], 0xA0000, 0xE8000)
        self.assertEqual(activated[0].address, 0xA0680)

        config = tarn.BlockedGemmConfig(
            rows=13, inner_dimension=64, columns=64, block_dimension=64,
            inner_block_dimension=64, row_block_dimension=13, tile_count=2,
            data_base=0xB0000, data_limit=0xE8000, data_type=tarn.GemmDataType.F16())
        gemm_schedule, gemm = tarn.append_blocked_gemm_f16_with_a16_blocks(
            activated_schedule, list(activated), config)
        biased, biases = tarn.append_bias_f16_c16(gemm_schedule, list(gemm.output), 0xB0000,
                                                  0xE8000)
        self.assertEqual(len(biases), 1)
        self.assertEqual([str(h) for h in tarn.verify_schedule(biased)], [])
        self.assertEqual(len(biased.lower_tile_programs()), 2)

    def test_gather_of_a_plan_laid_out_here(self):
        # Two heads of 16 over two query blocks of 8 rows, task t on tile t, each output at
        # 0xa0000 until the end of the parent's one phase: the heads of rows 0..8 gather on
        # tile 0, those of rows 8..16 on tile 1, the remote head staged at 0x50100.
        tasks = [tarn.AttentionTaskPlacement(head=t // 2, query_row_start=8 * (t % 2),
                                             query_rows=8, tile=t, output=1 + t,
                                             output_address=0xA0000) for t in range(4)]
        parent = tarn.Schedule(tile_count=4, phases=[empty_compute(0)],
                               allocations=[home(1 + t, t, 0xA0000, 256, 0, 1)
                                            for t in range(4)])
        plan = tarn.FlashAttentionPlan(tasks=tasks, head_dimension=16)
        gathered, shards = tarn.append_flash_attention_to_a16_row_shards(parent, plan, 0xA0000,
                                                                         0xE8000)
        self.assertEqual([(s.tile, s.row_start, s.rows, s.columns) for s in shards],
                         [(0, 0, 8, 32), (1, 8, 8, 32)])
        staged = [(a.tile, a.address) for a in gathered.allocations if not a.kind.is_home]
        self.assertEqual(staged, [(0, 0x50100), (1, 0x50100)])
        self.assertEqual(tarn.verify_schedule(gathered), [])

        # Storage kept live where a head lands is refused, naming the tile and the tensor.
        busy = tarn.Schedule(tile_count=4, phases=list(parent.phases),
                             allocations=list(parent.allocations)
                             + [home(9, 1, 0x501C0, 64)])
        with self.assertRaises(tarn.CompileError) as raised:
            tarn.append_flash_attention_to_a16_row_shards(busy, plan, 0xA0000, 0xE8000)
        self.assertEqual((raised.exception.kind, raised.exception.message),
                         ("Memory", "attention output gather: staging on tile 1 overlaps live "
                                    "tensor 9"))


if __name__ == "__main__":
    unittest.main()
