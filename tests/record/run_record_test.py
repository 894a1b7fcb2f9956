#!/usr/bin/env python3
"""Whole runs of kelvarin with KELVARIN_JSON set: each record validates
against the published schema and holds the figures the text report printed.

    run_record_test.py KELVARIN SCHEMA [unittest arguments]
"""
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

import jsonschema

from record_kit import hive_text, settings_with

KELVARIN = None
SCHEMA = None
MIB = 1024 * 1024
IMAGE_BYTES = 160 * MIB  # 130 requests of about 1 MiB and the 16 MiB kept below the end
RUN_SECONDS = 240


def settings(**overrides):
    return settings_with({}, overrides)


class Run:
    def __init__(self, rc, out, err, record, directory):
        self.rc, self.out, self.err, self.record, self.dir = rc, out, err, record, directory


def strace_usable():
    if not shutil.which("strace"):
        return False
    probe = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"],
                           capture_output=True)
    return probe.returncode == 0


class RecordTest(unittest.TestCase):
    """A directory with a disk image; each test runs kelvarin in it."""

    @classmethod
    def setUpClass(cls):
        with open(SCHEMA, encoding="utf-8") as f:
            cls.schema = json.load(f)
        jsonschema.Draft7Validator.check_schema(cls.schema)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kelvarin-record-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.image = os.path.join(self.dir, "disk.img")
        with open(self.image, "wb") as f:
            for _ in range(IMAGE_BYTES // MIB):
                f.write(os.urandom(MIB))

    def run_kelvarin(self, values, record="run.json", prefix=(), load=True):
        with open(os.path.join(self.dir, "settings.reg"), "w", encoding="utf-8") as f:
            f.write(hive_text(values))
        env = dict(os.environ, KELVARIN_REGISTRY="settings.reg", KELVARIN_JSON=record)
        if prefix:
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        done = subprocess.run(list(prefix) + [KELVARIN], cwd=self.dir, env=env,
                              capture_output=True, timeout=RUN_SECONDS)
        out = done.stdout.decode("latin-1")
        err = done.stderr.decode("latin-1")
        path = os.path.join(self.dir, record)
        loaded = None
        if load and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                loaded = json.load(f)
        return Run(done.returncode, out, err, loaded, self.dir)

    # ---- checks shared by the cases ----

    def valid(self, run):
        self.assertIsNotNone(run.record, "no record was written\n" + run.out + run.err)
        jsonschema.validate(run.record, self.schema)
        self.assertEqual(run.record["exit_code"], run.rc)
        start = datetime.datetime.fromisoformat(run.record["start"].replace("Z", "+00:00"))
        end = datetime.datetime.fromisoformat(run.record["finish"].replace("Z", "+00:00"))
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLessEqual(start, end)
        self.assertLess(now - start, datetime.timedelta(seconds=RUN_SECONDS + 60))
        self.assertEqual(run.record["host"], socket.gethostname())
        # Every field's name takes jq's object shorthand: none is a jq keyword.
        keywords = {"end", "if", "then", "elif", "else", "as", "def", "reduce", "foreach",
                    "try", "catch", "label", "import", "include", "and", "or", "not"}
        self.assertEqual(keywords & set(run.record), set())
        # A failed run names the failure that ended it; any other run, none.
        if run.rc == 1:
            self.assertIn({"kind": "fatal", "text": run.record["ended_by"]},
                          run.record["messages"])
        else:
            self.assertIsNone(run.record["ended_by"])
        # Nothing is left beside it: no temporary file of the record or the results.
        left = [n for n in os.listdir(run.dir) if n.startswith(("run.json.", "kelvarin.rst."))]
        self.assertEqual(left, [])

    @staticmethod
    def value(out, label):
        """The values of the report lines labelled `label` (colon in column 36 or 37)."""
        found = []
        for line in out.split("\n"):
            at = line.find(": ")
            if at in (35, 36) and line[:at].strip() == label:
                found.append(line[at + 2:])
        return found

    def check_reports(self, run, values):
        r = run.record
        expected = dict(values)
        expected.setdefault("ShowHealth", 0)  # optional: 0 when the hive has none
        self.assertEqual(r["settings"], expected)
        self.assertEqual(r["device"], {"path": values["DriveToTest"], "backend": "emulated disk"})
        v = lambda label: self.value(run.out, label)[0]
        adapter = r["adapter"]
        self.assertEqual("0x%08X" % adapter["maximum_transfer_bytes"],
                         v("Maximum transfer size (in Bytes)"))
        self.assertEqual(str(adapter["maximum_physical_pages"]),
                         v("Maximum physical pages in buffer"))
        self.assertEqual(str(adapter["async_events"]), v("Async calls from port to class"))
        self.assertEqual("Yes" if adapter["tagged_queuing"] else "No",
                         v("Supports tagged command queuing"))
        identity = r["identity"]
        for key, label in (("vendor", "Vendor"), ("product", "Product"), ("revision", "Revision")):
            self.assertEqual(identity[key], v(label).rstrip())
        self.assertEqual(identity["device_type"], {"value": 0, "text": v("Device Type")})
        self.assertIsNone(identity["serial_number"])  # an image has none
        # Every other identity key names its printed label in the schema.
        described = self.labels(self.schema["properties"]["identity"]["oneOf"][1])
        for key, label in described.items():
            self.assertEqual(self.printed(identity[key]), v(label), key)
        self.assertIn("tagged_queuing", described)
        capacity = r["capacity"]
        self.assertEqual(str(capacity["block_length"]), v("Bytes per sector"))
        self.assertEqual(str(capacity["last_block"]), v("Maximum logical block"))
        self.assertEqual(capacity["capacity_bytes"], IMAGE_BYTES)
        # Defect lists: both printed, empty.
        lists = r["defect_lists"]
        self.assertTrue(lists["shown"])
        printed_lengths = self.value(run.out, "Defect list length (in Bytes)")
        printed_counts = self.value(run.out, "Number of bad sector(s)")
        self.assertEqual([str(lists[k]["list_length_bytes"]) for k in ("grown", "primary")],
                         printed_lengths)
        self.assertEqual([str(lists[k]["bad_sectors"]) for k in ("grown", "primary")],
                         printed_counts)
        self.assertEqual([lists[k]["title"] for k in ("grown", "primary")],
                         ["Grown defect list (User defects)", "Primary defect list (OEM defects)"])
        for k in ("grown", "primary"):
            self.assertEqual(lists[k]["format"], {"value": 5, "text": "physical sector"})
            self.assertEqual(lists[k]["defects"], [])
        # Mode pages: one entry per printed page, each field a printed line,
        # found under the label its key's schema description names.
        titles = re.findall(r"\n\n +([A-Za-z/ -]+ page \(0x[0-9A-F]{2}\))\n", run.out)
        self.assertEqual([p["title"] for p in r["mode_pages"]], titles)
        self.assertGreater(len(titles), 0)
        pages = {}
        for rule in self.schema["properties"]["mode_pages"]["items"]["allOf"]:
            code = rule["if"]["properties"]["page"]["const"]
            pages[code] = self.labels(rule["then"]["properties"]["fields"])
        for page in r["mode_pages"]:
            self.assertEqual(page["title"], "%s (0x%02X)" % (page["title"].rsplit(" (", 1)[0],
                                                             page["page"]))
            section = run.out[run.out.index(page["title"]):]
            section = section.split("\n\n\n")[0]
            labels = pages[page["page"]]
            for key, field in page["fields"].items():
                shown = [s.strip() for s in self.value(section, labels[key])]
                self.assertEqual(len(shown), 1, "%s: %s" % (page["title"], key))
                self.assertTrue(self.same(field, shown[0]),
                                "%s: %s = %r, printed %s" % (page["title"], key, field, shown[0]))
            printed = sum(1 for line in section.split("\n") if line.find(": ") in (35, 36))
            self.assertEqual(len(page["fields"]), printed, page["title"])

    @staticmethod
    def labels(schema_object):
        """Key to printed label, from the descriptions that start with a quoted label."""
        found = {}
        for key, prop in schema_object["properties"].items():
            m = re.match(r"'([^']+)'", prop.get("description", ""))
            if m:
                found[key] = m.group(1)
        return found

    @classmethod
    def same(cls, field, shown):
        """Whether a recorded value is the one printed, in decimal or hexadecimal."""
        if isinstance(field, int) and not isinstance(field, bool):
            if shown == "Unlimited":
                return field == 0
            return field == int(shown, 16 if shown.startswith("0x") else 10)
        return cls.printed(field) == shown

    @staticmethod
    def printed(field):
        """A recorded value as the report prints it (numbers in decimal)."""
        if isinstance(field, bool):
            return "Yes" if field else "No"
        if isinstance(field, dict):
            return field["text"]
        return str(field)

    def check_cpu_and_scan(self, run, step_bytes):
        r = run.record
        cpu = r["cpu"]
        process = cpu["process"]
        self.assertGreater(process["user_ms"] + process["system_ms"], 0)
        self.assertGreaterEqual(process["wall_ms"], cpu["io_time_ms"])
        self.assertEqual(process["processors"], len(os.sched_getaffinity(0)))
        # The figure is made from microseconds, the record's times are cut to
        # milliseconds: each true time lies below its figure + 1 ms.
        used, wall, cores = process["user_ms"] + process["system_ms"], process["wall_ms"], \
            process["processors"]
        self.assertGreater(wall, 0)
        self.assertGreaterEqual(process["percent_of_processors"],
                                100 * used / ((wall + 1) * cores) - 0.005)
        self.assertLessEqual(process["percent_of_processors"],
                             100 * (used + 2) / (wall * cores) + 0.005)
        self.assertEqual(cpu["probe_percent"] != cpu["utilization_percent"],
                         "kelvarin: the CPU probe was disturbed" in run.err)
        geometry = r["geometry"]
        for field, label in (("cylinders", "Cylinders"), ("heads", "Heads"),
                             ("sectors", "Sectors"), ("bytes_per_sector", "Bytes per sector")):
            self.assertEqual(str(geometry[field]), self.value(run.out, label)[0])
        self.assertEqual(self.value(run.out, "Logical capacity (in Bytes)")[0],
                         "0x%016X (%d)" % (IMAGE_BYTES, IMAGE_BYTES))
        self.assertEqual(geometry["logical_capacity_bytes"], IMAGE_BYTES)
        self.assertEqual(str(cpu["void_time_ms"]), self.value(run.out, "void time")[0])
        self.assertEqual(str(cpu["io_time_ms"]), self.value(run.out, "I/O time")[0])
        self.assertEqual("%.2f" % cpu["utilization_percent"],
                         self.value(run.out, "CPU Utilization (in percent)")[0])
        printed = [(int(i), int(rate)) for i, rate in
                   re.findall(r"\n {12}([0-9]{8}) \(in KBytes/sec\): ([0-9]{8})", run.out)]
        scan = r["scan"]
        self.assertEqual(scan["step_bytes"], step_bytes)
        self.assertEqual(scan["steps"], IMAGE_BYTES // step_bytes)
        self.assertEqual([(s["step"], s["rate"]) for s in scan["samples"]], printed)
        self.assertEqual([s["offset"] for s in scan["samples"]],
                         [i * step_bytes for i, _ in printed])
        rates = sorted(rate for _, rate in printed)
        n = len(rates)
        self.assertEqual(scan["minimum"], rates[0])
        self.assertEqual(scan["maximum"], rates[-1])
        self.assertAlmostEqual(scan["mean"], sum(rates) / n)
        median = rates[n // 2] if n % 2 else (rates[n // 2 - 1] + rates[n // 2]) / 2
        self.assertEqual(scan["median"], median)
        # A healthy drive: every step read, nothing to map.
        self.assertEqual({s["state"] for s in scan["samples"]}, {"read"})
        self.assertEqual((scan["unreadable_blocks"], scan["unreadable"], scan["map"],
                          scan["stopped"]), (0, [], None, None))
        self.assertFalse(os.path.exists(os.path.join(run.dir, "kelvarin.map")))
        with open(os.path.join(run.dir, "kelvarin.rst"), "rb") as f:
            self.assertEqual(len(f.read()), 4 + 4 * n)
        self.assertEqual(r["results_file"], {"name": "kelvarin.rst", "written": True,
                                             "why_not": None})

    def check_pass_times(self, thread):
        for p in thread["passes"]:
            if p["microseconds"] is None or p["rate"] == 0:
                continue
            # The rate is bytes over whole ticks; the microsecond interval lies inside them.
            ticks = round(p["bytes"] / p["rate"])
            self.assertLessEqual(abs(p["microseconds"] / 1000 - ticks), 1.5, p)


class HardwareLevel(RecordTest):
    def test_record_holds_what_the_report_printed(self):
        values = settings()
        run = self.run_kelvarin(values)
        self.assertEqual(run.rc, 0, run.out)
        self.valid(run)
        self.check_reports(run, values)
        threads = run.record["threads"]
        self.assertEqual([t["index"] for t in threads], [0, 1])
        # Lines of several threads may interleave: the report's figures are
        # compared as collections, each thread's own line as a whole.
        index_lines = sorted(self.value(run.out, "thread index"))
        self.assertEqual(index_lines, sorted(
            "%d %d %s" % (t["number"], t["index"],
                          " ".join("%d(%d)" % (f, i + 1) for i, f in enumerate(t["failures"])))
            for t in threads))
        surface = sorted(re.findall(r"Surface-to-Cache \(in KBytes/sec\): ([0-9.]+) \(at logical "
                                    r"block ([0-9]+)\)", run.out))
        recorded = sorted(("%.1f" % p["rate"], str(p["at_block"])) for t in threads
                          for p in t["passes"] if p["pass"] != "cache")
        self.assertEqual(surface, recorded)
        cache = sorted(self.value(run.out, "Cache-to-Host (in KBytes/sec)"))
        self.assertEqual(cache, sorted("%.1f" % p["rate"] for t in threads for p in t["passes"]
                                       if p["pass"] == "cache"))
        self.assertEqual(sorted(self.value(run.out, "thread exec time")),
                         sorted(str(t["exec_time_ms"]) for t in threads))
        for t in threads:
            self.assertEqual(t["level"], "hardware")
            self.assertTrue(t["completed"])
            self.assertEqual([p["pass"] for p in t["passes"]],
                             ["read 1", "read 2", "read 3", "read 4", "cache"])
            self.assertEqual(self.value(run.out, "Single transfer size (in KBytes)")[0],
                             "%.1f" % t["transfer_kbytes"])
            for p in t["passes"][:4]:
                self.assertEqual(p["bytes"], 2 * int(t["transfer_kbytes"] * 1024))
            self.check_pass_times(t)
        self.check_cpu_and_scan(run, 1024 * 1024)

    def test_a_read_that_fails_once_is_counted_for_its_thread(self):
        if not strace_usable():
            self.skipTest("strace cannot trace here")
        # The 130th read of the image is read 1's last request: it fails once
        # and read 1 runs again.
        values = settings(NumberOfThreads=1, ShowCacheSpeed=0)
        run = self.run_kelvarin(values, prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                                self.image, "-e", "trace=pread64", "-e",
                                                "inject=pread64:error=EIO:when=130"])
        self.assertEqual(run.rc, 0, run.out)
        self.valid(run)
        self.assertIn("pass 0 failed\n", run.out)
        [thread] = run.record["threads"]
        self.assertEqual(thread["failures"], [1, 0, 0, 0, 0])
        # Besides, perhaps, the CPU probe's note (a warning).
        self.assertEqual([m for m in run.record["messages"] if m["kind"] != "warning"],
                         [{"kind": "failure", "text": "pass 0 failed"}])
        self.assertEqual(self.value(run.out, "thread index"), ["1 0 1(1) 0(2) 0(3) 0(4) 0(5)"])
        self.assertEqual([p["pass"] for p in thread["passes"]],
                         ["read 1", "read 2", "read 3", "read 4"])
        # The failed request: read 1's 130th, and the emulated disk's MEDIUM
        # ERROR, UNRECOVERED READ ERROR.
        blocks = int(thread["transfer_kbytes"] * 1024) // 512
        self.assertEqual(thread["last_failure"], {"read": 1, "block": 129 * blocks,
                                                  "sense_key": 3, "asc": 0x11, "ascq": 0})

    def test_a_read_that_fails_for_good_ends_the_run_and_the_record_says_so(self):
        if not strace_usable():
            self.skipTest("strace cannot trace here")
        values = settings(NumberOfThreads=1)
        run = self.run_kelvarin(values, prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                                self.image, "-e", "trace=pread64", "-e",
                                                "inject=pread64:error=EIO"])
        self.assertEqual(run.rc, 1, run.out)
        self.assertIn("number of read retries exceeded maximum allowed\n", run.out)
        self.valid(run)
        [thread] = run.record["threads"]
        self.assertFalse(thread["completed"])
        self.assertEqual(thread["failures"], [16, 0, 0, 0, 0])
        self.assertEqual(run.record["ended_by"], "number of read retries exceeded maximum allowed")
        self.assertEqual([m["text"] for m in run.record["messages"]],
                         ["pass %d failed" % i for i in range(15)] +
                         ["number of read retries exceeded maximum allowed"])
        # Standard output is no terminal here: the failure is on standard error too.
        self.assertIn("kelvarin: number of read retries exceeded maximum allowed\n", run.err)
        # A pass is judged by its last request: the 130th of read 1, of
        # MaximumPhysicalPages x 4096 - 512 bytes (at most 1 MiB - 512 on an image).
        pages = run.record["adapter"]["maximum_physical_pages"]
        blocks = (min(pages * 4096, 1024 * 1024) - 512) // 512
        self.assertEqual(thread["last_failure"], {"read": 1, "block": 129 * blocks,
                                                  "sense_key": 3, "asc": 0x11, "ascq": 0})
        self.assertEqual(thread["passes"], [])
        self.assertIsNone(thread["exec_time_ms"])
        self.assertIsNone(run.record["scan"])
        self.assertEqual(run.record["results_file"]["written"], False)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvarin.rst")))


    def test_a_file_size_limit_is_a_failed_write_not_the_end(self):
        # The record of 2560 samples passes the limit; the results file does not.
        if not shutil.which("prlimit"):
            self.skipTest("prlimit is not installed")
        values = settings(NumberOfThreads=1, SingleStepInKBytes=64)
        run = self.run_kelvarin(values, prefix=("prlimit", "--fsize=30000"), load=False)
        self.assertEqual(run.rc, 0, run.out + run.err)
        self.assertIn("kelvarin: the run record run.json was not written: File too large\n", run.err)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("run.json")], [])
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "kelvarin.rst")), 4 + 2560 * 4)


    def test_a_scan_stopped_by_a_signal_leaves_the_record_of_what_was_measured(self):
        # 40960 steps of 4 KBytes: long enough to be stopped in the middle.
        import signal
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM"),
                          (signal.SIGHUP, "SIGHUP")):
            with self.subTest(name):
                for leftover in ("run.json", "kelvarin.rst"):
                    if os.path.exists(os.path.join(self.dir, leftover)):
                        os.remove(os.path.join(self.dir, leftover))
                with open(os.path.join(self.dir, "settings.reg"), "w", encoding="utf-8") as f:
                    f.write(hive_text(settings(NumberOfThreads=1, SingleStepInKBytes=4)))
                env = dict(os.environ, KELVARIN_REGISTRY="settings.reg", KELVARIN_JSON="run.json")
                child = subprocess.Popen([KELVARIN], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE)
                out = b""
                for line in child.stdout:
                    out += line
                    if b"Logical capacity (in Bytes)" in line and b"Logical drive geometry" in out:
                        break
                child.send_signal(sig)
                rest, err = child.communicate(timeout=RUN_SECONDS)
                out += rest
                self.assertEqual(child.returncode, -sig, err.decode("latin-1"))
                with open(os.path.join(self.dir, "run.json"), encoding="utf-8") as f:
                    record = json.load(f)
                jsonschema.validate(record, self.schema)
                self.assertEqual(record["interrupted"], name)
                self.assertEqual(record["exit_code"], 128 + sig)
                self.assertLess(record["scan"]["steps"], IMAGE_BYTES // 4096)
                self.assertEqual(len(record["scan"]["samples"]), record["scan"]["steps"])
                self.assertEqual(record["results_file"]["why_not"],
                                 "the scan was stopped by " + name)
                self.assertEqual(len(record["threads"]), 1)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "kelvarin.rst")))
                left = [n for n in os.listdir(self.dir) if n.startswith(("run.json.", "kelvarin.rst."))]
                self.assertEqual(left, [])


class SoftwareLevel(RecordTest):
    def test_record_holds_what_the_report_printed(self):
        values = settings(SoftwareIo=1, NumberOfIoRequests=16, SingleStepInKBytes=512)
        run = self.run_kelvarin(values)
        self.assertEqual(run.rc, 0, run.out)
        self.valid(run)
        self.check_reports(run, values)
        threads = run.record["threads"]
        self.assertEqual(sorted(self.value(run.out, "thread index")),
                         sorted(str(t["index"]) for t in threads))
        surface = sorted(re.findall(r"Surface-to-Cache \(in KBytes/sec\): ([0-9.]+) at logical "
                                    r"block ([0-9]+|\(\?\))", run.out))
        recorded = sorted(("%.1f" % p["rate"], "(?)" if p["at_block"] is None else str(p["at_block"]))
                          for t in threads for p in t["passes"] if p["pass"] != "cache")
        self.assertEqual(surface, recorded)
        self.assertEqual(sorted(self.value(run.out, "Cache-to-Host (in KBytes/sec)")),
                         sorted("%.1f" % p["rate"] for t in threads for p in t["passes"]
                                if p["pass"] == "cache"))
        self.assertEqual(sorted(self.value(run.out, "thread exec time")),
                         sorted(str(t["exec_time_ms"]) for t in threads))
        for t in threads:
            self.assertEqual(t["level"], "software")
            self.assertTrue(t["completed"])
            self.assertNotIn("failures", t)
            self.assertEqual(len(t["passes"]), 5)
            self.check_pass_times(t)
        self.check_cpu_and_scan(run, 512 * 1024)

    def test_a_short_read_cuts_the_thread_short(self):
        if not strace_usable():
            self.skipTest("strace cannot trace here")
        # Every file-level read of the image returns nothing: each thread's
        # first request fails, and every step of the scan comes back short:
        # the scan maps them (a short read has no errno) and goes on.
        values = settings(SoftwareIo=1, NumberOfIoRequests=16, NumberOfThreads=1)
        run = self.run_kelvarin(values, prefix=["strace", "-f", "-qq", "-o", "/dev/null", "-P",
                                                self.image, "-e", "trace=read", "-e",
                                                "inject=read:retval=0"])
        self.valid(run)
        [thread] = run.record["threads"]
        self.assertFalse(thread["completed"])
        self.assertEqual(thread["passes"], [])
        scan = run.record["scan"]
        self.assertEqual({s["state"] for s in scan["samples"]}, {"unreadable"})
        self.assertEqual({s["rate"] for s in scan["samples"]}, {0})
        self.assertEqual(scan["map"], "kelvarin.map")
        self.assertTrue(scan["unreadable"])
        self.assertEqual({u["errno"] for u in scan["unreadable"]}, {None})
        self.assertEqual(scan["unreadable_blocks"], 63 * scan["steps"])
        self.assertEqual(run.record["results_file"],
                         {"name": "kelvarin.rst", "written": True, "why_not": None})
        self.assertEqual(run.rc, 4 + 16)


class WithoutTests(RecordTest):
    def test_zero_threads_reports_only(self):
        values = settings(NumberOfThreads=0)
        run = self.run_kelvarin(values)
        self.assertEqual(run.rc, 0, run.out)
        self.valid(run)
        self.check_reports(run, values)
        r = run.record
        self.assertEqual(r["threads"], [])
        self.assertIsNone(r["scan"])
        self.assertEqual(r["results_file"]["why_not"], "NumberOfThreads is 0: the run has no scan")
        self.assertEqual("%.2f" % r["cpu"]["utilization_percent"],
                         self.value(run.out, "CPU Utilization (in percent)")[0])
        # No loaded probe ran: -100 measured, 0.00 printed, and standard error says why.
        self.assertEqual(r["cpu"]["utilization_percent"], 0)
        self.assertEqual(r["cpu"]["probe_percent"], -100)
        self.assertIsNone(r["geometry"])
        warning = ("no test thread ran, so the CPU probe did not run under load: it measured "
                   "-100.00 percent, printed as 0.00")
        self.assertIn("kelvarin: " + warning + "\n", run.err)
        self.assertIn({"kind": "warning", "text": warning}, r["messages"])

    def test_health_of_the_emulated_disk(self):
        # The emulated disk answers no health command: an empty health, and
        # without ShowHealth standard output is as before, line for line.
        timed = ("void time", "I/O time", "CPU Utilization")
        same = lambda out: [l for l in out.split("\n") if not l.strip().startswith(timed)]
        plain = self.run_kelvarin(settings(NumberOfThreads=0))
        self.valid(plain)
        self.assertEqual(plain.record["health"], {"not_read": {}})
        self.assertNotIn("Drive health", plain.out)
        off = self.run_kelvarin(settings(NumberOfThreads=0, ShowHealth=0), record="off.json")
        self.assertEqual(same(off.out), same(plain.out))
        shown = self.run_kelvarin(settings(NumberOfThreads=0, ShowHealth=1), record="shown.json")
        self.valid(shown)
        self.assertEqual(shown.record["settings"]["ShowHealth"], 1)
        section = ("\n\n                            Drive health\n\n"
                   "                            Reported: Nothing: the drive answers no health command\n")
        self.assertIn(section, shown.out)
        self.assertEqual(same(shown.out.replace(section, "", 1)), same(plain.out))
        # It follows the mode pages, before the tests.
        self.assertLess(shown.out.index("Control page (0x0A)"), shown.out.index("Drive health"))
        self.assertLess(shown.out.index("Drive health"), shown.out.index("Executing non-destructive"))

    def test_defect_lists_refused(self):
        values = settings(NumberOfThreads=0, ShowDefectList=0)
        run = self.run_kelvarin(values)
        self.valid(run)
        self.assertEqual(run.record["defect_lists"], {"shown": False})

    def test_settings_that_cannot_be_read_end_the_run_with_a_record(self):
        values = settings()
        del values["SoftwareIo"]
        run = self.run_kelvarin(values)
        self.assertEqual(run.rc, 1)
        self.assertIn("Unable to read SoftwareIo value with error code 2", run.out)
        self.valid(run)
        self.assertEqual(run.record["ended_by"], "Unable to read SoftwareIo value with error code 2")
        self.assertEqual(run.err, "kelvarin: Unable to read SoftwareIo value with error code 2\n")
        for part in ("settings", "device", "adapter", "identity", "capacity", "scan"):
            self.assertIsNone(run.record[part], part)

    def test_a_drive_that_cannot_be_opened(self):
        values = settings(DriveToTest="./absent.img")
        run = self.run_kelvarin(values)
        self.assertEqual(run.rc, 1)
        self.valid(run)
        self.assertEqual(run.record["device"], {"path": "./absent.img", "backend": None})
        self.assertIsNone(run.record["adapter"])
        ending = "error opening ./absent.img. Error: 2 (No such file or directory)"
        self.assertEqual(run.record["ended_by"], ending)
        self.assertEqual(run.err, "kelvarin: " + ending + "\n")

    def test_an_existing_file_is_never_replaced(self):
        path = os.path.join(self.dir, "run.json")
        with open(path, "w", encoding="utf-8") as f:
            f.write("mine\n")
        run = self.run_kelvarin(settings(NumberOfThreads=0), load=False)
        self.assertEqual(run.rc, 0)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), "mine\n")
        self.assertIn("kelvarin: the run record run.json was not written: File exists", run.err)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("run.json.")], [])

    def test_a_directory_that_does_not_exist(self):
        run = self.run_kelvarin(settings(NumberOfThreads=0), record="no/such/run.json")
        self.assertEqual(run.rc, 0)
        self.assertIn("was not written: No such file or directory", run.err)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    KELVARIN = os.path.abspath(sys.argv[1])
    SCHEMA = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
