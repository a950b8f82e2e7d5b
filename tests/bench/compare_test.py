"""Tests of bench/compare's pure parts: the callgrind dump reader on a small
stored dump, and the sum of a process tree's dumps."""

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


class TreeTotals(unittest.TestCase):
    """The dumps of a process tree as callgrind leaves them with
    --callgrind-out-file=DIR/cg.%p: a process's parts before an exec as
    cg.PID.N, its last dump (of the program it exec'd) as cg.PID."""

    def dump(self, name, command, ir, obj="/usr/lib/x86_64-linux-gnu/libc.so.6"):
        with open(os.path.join(self.folder.name, name), "w") as f:
            f.write(f"version: 1\ncmd:  {command}\nevents: Ir\nob=(1) {obj}\n"
                    f"fn=(1) work\n1 {ir}\ntotals: {ir}\n")

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dump("cg.100", "/bin/bash -c for i in $(seq 2); do /bin/true; done", 1000)
        self.dump("cg.100.1", "/bin/bash -c for i in $(seq 2); do /bin/true; done", 200)
        self.dump("cg.101.1", "/bin/bash -c for i in $(seq 2); do /bin/true; done", 30, LIB)
        self.dump("cg.101", "/usr/bin/seq 2", 400)
        for pid in (102, 103):
            self.dump(f"cg.{pid}.1", "/bin/bash -c for i in $(seq 2); do /bin/true; done", 20, LIB)
            self.dump(f"cg.{pid}", "/bin/true", 100)
        # A /bin/true that dumped before its end is still one run.
        self.dump("cg.104.1", "/bin/true", 7)
        self.dump("cg.104", "/bin/true", 3)

    def tearDown(self):
        self.folder.cleanup()

    def test_every_dump_of_every_process_counts_once(self):
        total, costs, runs = compare.tree_totals(self.folder.name, "/bin/true")
        self.assertEqual(total, 1000 + 200 + 30 + 400 + 2 * (20 + 100) + 7 + 3)
        self.assertEqual(costs, {(LIBC, "work"): 1000 + 200 + 400 + 200 + 10, (LIB, "work"): 70})
        self.assertEqual(runs, 3)

    def test_runs_are_of_the_program_named(self):
        self.assertEqual(compare.tree_totals(self.folder.name, "/usr/bin/seq")[2], 1)
        self.assertEqual(compare.tree_totals(self.folder.name, "/bin/tru")[2], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
