#!/usr/bin/env python3
"""Whole runs of kelvarin on a disk image: the latency section of the run
record, the metrics file that KELVARIN_METRICS names and the table on a
terminal's standard error.

    latency_test.py KELVARIN SCHEMA [unittest arguments]
"""
import json
import math
import os
import pty
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import jsonschema

from record_kit import hive_text, settings_with

KELVARIN = None
SCHEMA = None
MIB = 1024 * 1024
IMAGE_BYTES = 256 * MIB  # 160 requests of about 1 MiB a pass and the 16 MiB kept below the end
RUN_SECONDS = 240
PASSES = ["read 1", "read 2", "read 3", "read 4", "cache"]
FIGURES = ["min_us", "p50_us", "p90_us", "p99_us", "p99_9_us", "p99_99_us", "max_us"]


def settings(**overrides):
    return settings_with({"ShowDefectList": 0, "NumberOfIoRequests": 160}, overrides)


def upper_of(lower):
    """The first value past the bin whose lower bound is `lower`."""
    if lower < 128:
        return lower + 1
    return lower + (1 << (lower.bit_length() - 7))


def percentile_us(bins, count, p):
    """Nearest rank over the bins, as the middle of its bin."""
    rank = min(max(math.ceil(p / 100 * count), 1), count)
    seen = 0
    for lower, n in bins:
        seen += n
        if seen >= rank:
            return (lower + upper_of(lower) - 1) / 2 / 1000
    raise AssertionError("rank beyond the bins")


def merged_bins(*lists):
    total = {}
    for bins in lists:
        for lower, n in bins:
            total[lower] = total.get(lower, 0) + n
    return [[lower, total[lower]] for lower in sorted(total)]


class LatencyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(SCHEMA, encoding="utf-8") as f:
            cls.schema = json.load(f)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvarin-latency-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        with open(os.path.join(self.dir, "disk.img"), "wb") as f:
            for _ in range(IMAGE_BYTES // MIB):
                f.write(os.urandom(MIB))

    def run_kelvarin(self, values, metrics="node/kelvarin.prom", stderr_tty=False):
        with open(os.path.join(self.dir, "settings.reg"), "w", encoding="utf-8") as f:
            f.write(hive_text(values))
        env = dict(os.environ, KELVARIN_REGISTRY="settings.reg", KELVARIN_JSON="run.json")
        if metrics is not None:
            env["KELVARIN_METRICS"] = metrics
        err_text = ""
        if stderr_tty:
            leader, follower = pty.openpty()
            chunks = []

            def drain():
                # Read while the program writes: a full terminal would stop it.
                while True:
                    try:
                        chunk = os.read(leader, 65536)
                    except OSError:
                        return
                    if not chunk:
                        return
                    chunks.append(chunk)

            reader = threading.Thread(target=drain)
            reader.start()
            done = subprocess.run([KELVARIN], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                  stderr=follower, timeout=RUN_SECONDS)
            os.close(follower)
            reader.join(30)
            os.close(leader)
            err_text = b"".join(chunks).decode("latin-1")
        else:
            done = subprocess.run([KELVARIN], cwd=self.dir, env=env, capture_output=True,
                                  timeout=RUN_SECONDS)
            err_text = done.stderr.decode("latin-1")
        with open(os.path.join(self.dir, "run.json"), encoding="utf-8") as f:
            record = json.load(f)
        return done.returncode, done.stdout.decode("latin-1"), err_text, record

    def check_figures(self, figures, count):
        self.assertEqual(figures["count"], count)
        self.assertEqual(sum(n for _, n in figures["bins_ns"]), count)
        lowers = [lower for lower, _ in figures["bins_ns"]]
        self.assertEqual(lowers, sorted(set(lowers)))
        values = [figures[k] for k in FIGURES]
        self.assertEqual(values, sorted(values), figures)
        self.assertLessEqual(figures["min_us"], figures["mean_us"])
        self.assertLessEqual(figures["mean_us"], figures["max_us"])
        # The extremes fall in the first and last bins.
        first, last = figures["bins_ns"][0][0], figures["bins_ns"][-1][0]
        self.assertTrue(first <= figures["min_us"] * 1000 < upper_of(first))
        self.assertTrue(last <= figures["max_us"] * 1000 < upper_of(last))
        for key, p in (("p50_us", 50), ("p90_us", 90), ("p99_us", 99), ("p99_9_us", 99.9)):
            expected = percentile_us(figures["bins_ns"], count, p)
            expected = min(max(expected, figures["min_us"]), figures["max_us"])
            if p / 100 * count <= 1:
                expected = figures["min_us"]
            if math.ceil(p / 100 * count) >= count:
                expected = figures["max_us"]
            self.assertAlmostEqual(figures[key], expected, delta=expected * 1e-9 + 1e-9, msg=key)

    def check_record(self, record, level, per_pass, threads):
        jsonschema.validate(record, self.schema)
        lat = record["latency"]
        self.assertEqual(lat["bins_unit"], "ns")
        self.assertEqual([t["index"] for t in lat["threads"]], list(range(threads)))
        for t in lat["threads"]:
            self.assertEqual(t["level"], level)
            self.assertEqual([p["pass"] for p in t["passes"]], PASSES)
            for p in t["passes"]:
                self.check_figures(p, per_pass[p["pass"]])
                # One thread: its requests over their own time.
                self.assertAlmostEqual(p["requests_per_second"], 1e6 / p["mean_us"],
                                       delta=1e-6 * p["requests_per_second"])
        # Threads merged: the bins add up exactly, the rates too.
        self.assertEqual([(p["level"], p["pass"]) for p in lat["passes"]],
                         [(level, name) for name in PASSES])
        for merged in lat["passes"]:
            own = [p for t in lat["threads"] for p in t["passes"] if p["pass"] == merged["pass"]]
            self.assertEqual(merged["threads"], threads)
            self.assertEqual(merged["bins_ns"], merged_bins(*[p["bins_ns"] for p in own]))
            self.check_figures(merged, per_pass[merged["pass"]] * threads)
            self.assertAlmostEqual(merged["requests_per_second"],
                                   sum(p["requests_per_second"] for p in own),
                                   delta=1e-6 * merged["requests_per_second"])
            self.assertEqual(merged["min_us"], min(p["min_us"] for p in own))
            self.assertEqual(merged["max_us"], max(p["max_us"] for p in own))
        [whole] = lat["levels"]
        self.assertEqual(whole["level"], level)
        self.assertEqual(whole["bins_ns"], merged_bins(*[p["bins_ns"] for p in lat["passes"]]))
        self.check_figures(whole, sum(per_pass.values()) * threads)
        # The scan: one time a step, in line with the rates it printed.
        scan = record["scan"]
        self.check_figures(lat["scan"], scan["steps"])
        rates = sorted(s["rate"] for s in scan["samples"])
        slowest_us = scan["step_bytes"] / rates[0] * 1000
        self.assertLess(abs(lat["scan"]["max_us"] - slowest_us), slowest_us * 0.02 + 2)

    def check_metrics(self, record, level, rc):
        path = os.path.join(self.dir, "node", "kelvarin.prom")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(os.listdir(os.path.join(self.dir, "node")), ["kelvarin.prom"])
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                                   capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        samples = {}
        for line in text.splitlines():
            if line.startswith("#"):
                continue
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)

        def one(prefix, **labels):
            found = [v for k, v in samples.items() if k.startswith(prefix + "{")
                     and all('%s="%s"' % item in k for item in labels.items())]
            self.assertEqual(len(found), 1, (prefix, labels))
            return found[0]

        self.assertEqual(one("kelvarin_run_exit_code"), rc)
        self.assertIn('device="./disk.img"', text)
        whole = record["latency"]["levels"][0]
        self.assertEqual(one("kelvarin_request_latency_seconds_count", level=level), whole["count"])
        self.assertEqual(one("kelvarin_request_latency_seconds_bucket", level=level, le="+Inf"),
                         whole["count"])
        self.assertEqual(one("kelvarin_request_latency_seconds_count", level="scan"),
                         record["scan"]["steps"])
        self.assertEqual(one("kelvarin_scan_minimum_kbytes_per_second"), record["scan"]["minimum"])
        self.assertEqual(one("kelvarin_scan_median_kbytes_per_second"), record["scan"]["median"])
        self.assertEqual(one("kelvarin_scan_maximum_kbytes_per_second"), record["scan"]["maximum"])
        self.assertEqual(one("kelvarin_scan_unreadable_blocks"), record["scan"]["unreadable_blocks"])
        # Buckets: cumulative, and 60 s holds everything that took less.
        buckets = sorted((float(re.search(r'le="([^"]+)"', k).group(1)), v) for k, v in samples.items()
                         if k.startswith("kelvarin_request_latency_seconds_bucket")
                         and 'level="%s"' % level in k)
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        self.assertEqual(buckets[0][0], 1e-6)
        self.assertEqual(buckets[-2], (60.0, whole["count"]))
        # Each printed rate has its gauge.
        for t in record["threads"]:
            for p in t["passes"]:
                self.assertEqual(one("kelvarin_pass_rate_kbytes_per_second", thread=str(t["index"]),
                                     level=level, **{"pass": p["pass"]}), p["rate"])

    def test_hardware_level(self):
        os.mkdir(os.path.join(self.dir, "node"))
        with open(os.path.join(self.dir, "node", "kelvarin.prom"), "w") as f:
            f.write("old\n")
        rc, out, err, record = self.run_kelvarin(settings())
        self.assertEqual(rc, 0, out + err)
        per_pass = {name: 160 - 128 for name in PASSES[:4]}
        per_pass["cache"] = 160 - 1
        self.check_record(record, "hardware", per_pass, 2)
        self.check_metrics(record, "hardware", rc)
        # Not a terminal: no table.
        self.assertNotIn("latency", err)

    def test_software_level(self):
        os.mkdir(os.path.join(self.dir, "node"))
        rc, out, err, record = self.run_kelvarin(settings(SoftwareIo=1, NumberOfIoRequests=16,
                                                          SingleStepInKBytes=512))
        self.assertEqual(rc, 0, out + err)
        self.check_record(record, "software", {name: 15 for name in PASSES}, 2)
        self.check_metrics(record, "software", rc)

    def test_a_thread_that_ends_the_run_keeps_its_completed_passes(self):
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        # Read 1 is the first 160 reads of the image; every read after it fails,
        # so read 2 fails 16 times and the thread ends the program.
        values = settings(NumberOfThreads=1)
        with open(os.path.join(self.dir, "settings.reg"), "w", encoding="utf-8") as f:
            f.write(hive_text(values))
        env = dict(os.environ, KELVARIN_REGISTRY="settings.reg", KELVARIN_JSON="run.json")
        # LeakSanitizer cannot work under ptrace.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        done = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-P",
                               os.path.join(self.dir, "disk.img"), "-e", "trace=pread64", "-e",
                               "inject=pread64:error=EIO:when=161+", KELVARIN],
                              cwd=self.dir, env=env, capture_output=True, timeout=RUN_SECONDS)
        out = done.stdout.decode("latin-1")
        if "number of read retries exceeded maximum allowed" not in out and done.returncode != 1:
            self.skipTest("strace cannot inject here: " + done.stderr.decode("latin-1"))
        self.assertEqual(done.returncode, 1, out)
        with open(os.path.join(self.dir, "run.json"), encoding="utf-8") as f:
            record = json.load(f)
        jsonschema.validate(record, self.schema)
        [thread] = record["latency"]["threads"]
        # Passes without a timed request are not listed.
        counts = {p["pass"]: p["count"] for p in thread["passes"]}
        self.assertEqual(counts, {"read 1": 160 - 128})
        self.check_figures(thread["passes"][0], 160 - 128)
        [whole] = record["latency"]["levels"]
        self.assertEqual(whole["count"], 160 - 128)

    def test_table_on_a_terminal_and_output_unchanged(self):
        values = settings(NumberOfThreads=1)
        rc, out, err, record = self.run_kelvarin(values, metrics=None, stderr_tty=True)
        self.assertEqual(rc, 0, out + err)
        self.assertNotIn("latency", out)
        self.assertIn("kelvarin: request latency (all threads of a pass merged)", err)
        rows = re.findall(r"^  (hardware|scan) +(read [1-4]|cache|-) +([0-9.]+) +([0-9.]+) +"
                          r"([0-9.]+) +([0-9.]+) +([0-9.]+)\r?$", err, re.MULTILINE)
        self.assertEqual([(r[0], r[1]) for r in rows],
                         [("hardware", p) for p in PASSES] + [("scan", "-")])
        merged = {p["pass"]: p for p in record["latency"]["passes"]}
        for row in rows[:5]:
            self.assertEqual(row[3], "%.1f" % merged[row[1]]["p50_us"])
            self.assertEqual(row[6], "%.1f" % merged[row[1]]["max_us"])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "node")))

    def test_a_metrics_file_that_cannot_be_written(self):
        rc, out, err, record = self.run_kelvarin(settings(NumberOfThreads=0),
                                                 metrics="absent/kelvarin.prom")
        self.assertEqual(rc, 0)
        self.assertIn("kelvarin: the metrics file absent/kelvarin.prom was not written: "
                      "No such file or directory", err)
        jsonschema.validate(record, self.schema)
        self.assertEqual(record["latency"]["threads"], [])
        self.assertIsNone(record["latency"]["scan"])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    KELVARIN = os.path.abspath(sys.argv[1])
    SCHEMA = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
