#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/.

Each seed is a well-formed input of its target (see entries/ for the input
layouts), so fuzzing starts from the paths that real devices and files take.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def inquiry(peripheral=0, vendor=b"KELVARIN", product=b"FUZZ DISK", revision=b"0001", flags7=0x32):
    d = bytearray(36)
    d[0] = peripheral
    d[2] = 5
    d[4] = 31
    d[7] = flags7
    d[8:16] = vendor.ljust(8)[:8]
    d[16:32] = product.ljust(16)[:16]
    d[32:36] = revision.ljust(4)[:4]
    return bytes(d)


def inquiry_list(entries, buses):
    """entries: (bus, target, lun, inquiry bytes); chained per bus in order."""
    header = bytearray(4 + 8 * buses)
    header[0] = buses
    body = bytearray()
    offset = len(header)
    last = {}
    placed = []
    for bus, target, lun, inq in entries:
        entry = bytearray(12) + bytearray(inq)
        entry[0], entry[1], entry[2], entry[3] = bus, target, lun, 1
        entry[4:8] = struct.pack("<I", len(inq))
        placed.append((bus, offset, entry))
        offset += len(entry)
    data = bytearray(header)
    for bus, off, entry in placed:
        if bus in last:
            prev = last[bus]
            data[prev + 8:prev + 12] = struct.pack("<I", off)
        else:
            data[4 + 8 * bus + 4:4 + 8 * bus + 8] = struct.pack("<I", off)
        last[bus] = off
        data += entry
    return bytes(data)


def seeds():
    example = open(os.path.join(HERE, "..", "scripts", "registry.example.reg"), "rb").read()
    put("hive", "example.reg", example)
    put("hive", "types.reg", b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n"
        b"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin] ; settings\r\n"
        b"\"NumberOfThreads\"=hex:04,00,\\\r\n  00,00\r\n"
        b"\"ShowDefectList\"=dword:00000001\r\n\"DebugOutput\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        b"\"SameSectorIo\"=\"a\\\\b\\\"\"\r\n\"DriveToTest\"=\"0123456789abcdef\"\r\n"
        b"\"showcachespeed\"=dword:1\r\n\"NumberOfIoRequests\"=dword:00000200\r\n"
        b"\"SoftwareIo\"=dword:00000000\r\n\"SingleStepInKBytes\"=dword:00000400\r\n")
    put("hive", "malformed.reg", b"Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\n"
        b"\"NumberOfThreads\"=dword:zz\n")

    disk = inquiry()
    put("inquiry", "one-disk", bytes([0, 0, 0]) + inquiry_list([(0, 0, 0, disk)], 1))
    put("inquiry", "two-buses", bytes([1, 3, 0]) + inquiry_list(
        [(0, 0, 0, disk), (0, 3, 0, inquiry(5, b"CDROM")), (1, 3, 0, inquiry(0x7F)),
         (1, 3, 0, inquiry(0x0E))], 2))

    def decoded(received, data):
        """A decoder input: the reported byte count (big-endian) and the reply."""
        return struct.pack(">I", received) + data

    put("capacity", "small-disk", decoded(8, struct.pack(">II", 4194303, 512)))
    put("capacity", "beyond-32-bits", decoded(32, struct.pack(">QI", 0x1_0000_0000 * 3, 4096) + bytes(20)))
    put("capacity", "short-16", decoded(8, struct.pack(">II", 0xFFFFFFFF, 512)))

    grown = struct.pack(">BBH", 0, 0x0D, 16) + bytes([0, 1, 2, 3, 0, 0, 1, 0]) + bytes([0, 0, 7, 0, 0xFF, 0xFF, 0xFF, 0xFF])
    put("defect_list", "grown", bytes([0]) + decoded(len(grown), grown))
    put("defect_list", "primary-empty", bytes([1]) + decoded(4, struct.pack(">BBH", 0, 0x15, 0)))
    put("defect_list", "claims-more", bytes([0]) + decoded(65535, struct.pack(">BBH", 0, 0x0D, 0xFFFF) + grown[4:]))

    def mode(page_code, body):
        page = bytes([page_code, len(body)]) + bytes(body)
        header = bytes([3 + 8 + len(page), 0, 0, 8])
        return header + struct.pack(">I", 1000) + struct.pack(">I", 512) + page

    pages = [(0x01, 10), (0x02, 14), (0x03, 22), (0x04, 22), (0x05, 30), (0x07, 10),
             (0x08, 18), (0x09, 6), (0x0A, 10), (0x0B, 6), (0x0C, 22)]
    body = lambda n: bytes((i * 37 + 11) & 0xFF for i in range(n))
    for code, n in pages:
        reply = mode(code, body(n))
        put("mode_pages", "page-%02x" % code, bytes([code]) + decoded(len(reply), reply))
    put("mode_pages", "empty-page", bytes([0x01]) + decoded(12, mode(0x01, b"")))

    samples = struct.pack("<5I", 99, 100, 250, 12345, 0)
    put("results_file", "five-samples", bytes([0]) + struct.pack("<I", len(samples)) + samples)
    put("results_file", "sequential", bytes([1]) + struct.pack("<I", 10) + samples[:10])
    put("results_file", "short", bytes([0]) + struct.pack("<I", 400) + samples)


if __name__ == "__main__":
    seeds()
