"""Tests of bench/compare's pure parts: the callgrind dump reader on a small
stored dump, and the targets' verdicts."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

# Loading bench/compare as a module would write its bytecode into the
# source tree (bench/__pycache__).
sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.realpath(__file__))
COMPARE = os.path.join(HERE, "..", "..", "bench", "compare")


def load_compare():
    loader = importlib.machinery.SourceFileLoader("compare", COMPARE)
    module_spec = importlib.util.spec_from_loader("compare", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


compare = load_compare()
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
LIB = "/work/build/libvantorel.so.0"
SLOW = ("(anonymous namespace)::marked_call_slow<long (*)(int, void const*, "
        "unsigned long)>(int)")


class ParseCallgrind(unittest.TestCase):
    def setUp(self):
        self.total, self.costs, self.lines = compare.parse_callgrind(
            os.path.join(HERE, "small.callgrind"))

    def test_total_is_the_dumps_total(self):
        self.assertEqual(self.total, 48)

    def test_self_cost_per_function_leaves_out_calls(self):
        # libc's write: 5 + 3 + 2 and, after the switch back, 7; the call's
        # 40 is inclusive cost of the callee. The library's write: 4 + 6 + 1,
        # not its call's 10. Names defined once are found again by number.
        self.assertEqual(self.costs, {(LIBC, "write"): 17, (LIB, "write"): 11,
                                      (LIB, SLOW): 20})
        self.assertEqual(sum(self.costs.values()), self.total)

    def test_positions_relative_inlined_and_repeated(self):
        self.assertEqual(self.lines, {
            (LIBC, "./io/write.c", 10): 5,
            (LIBC, "./io/write.c", 12): 3 + 7,   # +2, and later 12 again
            (LIBC, "./io/write.c", 13): 2,       # '*' keeps the call line's +1
            (LIB, "/work/src/output.cpp", 30): 4,
            (LIB, "/work/src/markers.hpp", 5): 6,  # fi: an inlined file
            (LIB, "/work/src/output.cpp", 4): 1,   # fe: back, -1 from 5
            (LIB, "/work/src/output.cpp", 100): 20,
        })

    def test_a_dump_without_a_total_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".callgrind") as f:
            f.write("events: Ir\nfn=(1) f\n1 5\n")
            f.flush()
            with self.assertRaises(RuntimeError):
                compare.parse_callgrind(f.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
