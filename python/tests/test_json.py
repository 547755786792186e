"""JSON export and import of schedules from Python."""

import json
import unittest

import tarn


def small_gemm():
    return tarn.plan_blocked_gemm(tarn.BlockedGemmConfig(
        rows=64, inner_dimension=64, columns=128, block_dimension=64, inner_block_dimension=32,
        row_block_dimension=32, tile_count=4, data_base=0xA0000, data_limit=0xE8000)).schedule


class ScheduleJson(unittest.TestCase):
    def test_exports_round_trip(self):
        for schedule in (small_gemm(), tarn.compile(tarn.encoder_graph())):
            text = tarn.schedule_to_json(schedule)
            document = json.loads(text)
            self.assertEqual((document["format"], document["version"]),
                             (tarn.SCHEDULE_JSON_FORMAT, tarn.SCHEDULE_JSON_VERSION))
            self.assertEqual(document["tile_count"], schedule.tile_count)
            self.assertEqual(tarn.schedule_from_json(text), schedule)
            self.assertEqual(tarn.schedule_to_json(tarn.schedule_from_json(text)), text)

    def test_lowered_export_holds_phases_and_programs_and_still_imports(self):
        schedule = small_gemm()
        exchanges, programs = schedule.lower()
        self.assertEqual(exchanges, schedule.lower_exchanges())
        self.assertEqual(programs, schedule.lower_tile_programs())
        text = tarn.lowered_schedule_to_json(schedule, exchanges, programs)
        document = json.loads(text)
        self.assertEqual(len(document["exchange_phases"]), len(exchanges))
        self.assertEqual(len(document["tile_programs"]), 4)
        self.assertEqual(tarn.schedule_from_json(text), schedule)

    def test_malformed_documents_raise_graph_errors_naming_the_place(self):
        golden = tarn.schedule_to_json(small_gemm())
        cases = [
            (golden.replace('"version":1', '"version":2', 1),
             "schedule JSON: version: unsupported version (this library reads 1)"),
            (golden.replace('"tile_count":4', '"tile_count":65536', 1),
             "schedule JSON: tile_count: expected an integer from 0 to 65535"),
            ("[" * 100000 + "]" * 100000, "schedule JSON: "),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(tarn.CompileError) as raised:
                    tarn.schedule_from_json(text)
                self.assertEqual(raised.exception.kind, "Graph")
                self.assertTrue(raised.exception.message.startswith(message),
                                raised.exception.message)
                self.assertTrue(str(raised.exception).startswith("invalid graph: " + message))


if __name__ == "__main__":
    unittest.main()
