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


def fixed_sense(key, asc, ascq):
    """18 bytes of fixed-format sense data, current error."""
    d = bytearray(18)
    d[0] = 0x70
    d[2] = key
    d[7] = 10
    d[12] = asc
    d[13] = ascq
    return bytes(d)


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
    put("defect_list", "recovered", bytes([2]) + decoded(len(grown), grown))
    from_index = struct.pack(">BBH", 0, 0x0C, 8) + bytes([0, 0, 7, 0, 0, 0, 0x10, 0])
    put("defect_list", "bytes-from-index", bytes([0]) + decoded(len(from_index), from_index))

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
    # A CD-ROM sends no block descriptor: the page follows the header.
    cd_page = bytes([0x08, 10]) + body(10)
    cd_reply = bytes([3 + len(cd_page), 0x70, 0, 0]) + cd_page
    put("mode_pages", "no-block-descriptor", bytes([0x08]) + decoded(len(cd_reply), cd_reply))

    # Health replies: byte 0 the kind (0 log page, 1 IDENTIFY DEVICE, 2 SMART
    # data and thresholds, 3 RETURN STATUS sense, 4 NVMe log), byte 1 the page.
    def log_page(code, params):
        body = b"".join(struct.pack(">HBB", c, 3, len(v)) + v for c, v in params)
        return bytes([code, 0]) + struct.pack(">H", len(body)) + body
    put("health", "supported", bytes([0, 0]) + bytes([0, 0, 0, 4, 0x00, 0x03, 0x0D, 0x2F]))
    put("health", "read-errors", bytes([0, 0x03]) + log_page(0x03, [(c, struct.pack(">I", c * 3)) for c in range(7)]))
    put("health", "temperature", bytes([0, 0x0D]) + log_page(0x0D, [(0, b"\x00\x24"), (1, b"\x00\x41")]))
    put("health", "start-stop", bytes([0, 0x0E]) + log_page(0x0E, [(1, b"201912"), (3, struct.pack(">I", 50000)), (4, struct.pack(">I", 17))]))
    put("health", "self-tests", bytes([0, 0x10]) + log_page(0x10, [(1, bytes([0x25, 3, 1, 0x2C]) + b"\x00" * 6 + b"\x12\x34\x03\x11\x00\x00")]))
    put("health", "background-scan", bytes([0, 0x15]) + log_page(0x15, [(0, bytes([0, 0, 1, 0x2C, 0, 1, 0, 4, 0x80, 0, 0, 2])), (1, bytes(20))]))
    put("health", "exceptions", bytes([0, 0x2F]) + log_page(0x2F, [(0, bytes([0x5D, 0x10, 40]))]))
    identify = bytearray(512)
    for word, text in ((10, b"QM00001             "), (23, b"2.5+    "), (27, b"QEMU HARDDISK".ljust(40))):
        for i in range(0, len(text), 2):
            identify[2 * word + i] = text[i + 1]
            identify[2 * word + i + 1] = text[i]
    identify[2 * 83 + 1] = 0x44
    identify[2 * 102] = 1
    put("health", "identify", bytes([1, 0]) + bytes(identify))
    smart = bytearray(512)
    smart[0] = 0x10
    for i, (aid, flags, value, raw) in enumerate([(1, 0x2B, 100, 0), (5, 0x33, 100, 2), (194, 0x22, 64, 36)]):
        smart[2 + 12 * i:2 + 12 * i + 11] = struct.pack("<BHBB", aid, flags, value, value) + raw.to_bytes(6, "little")
    smart[511] = (-sum(smart[:511])) & 0xFF
    thresholds = bytearray(512)
    thresholds[2:4] = bytes([5, 36])
    put("health", "smart", bytes([2, 0]) + bytes(smart) + bytes(thresholds))
    put("health", "return-status", bytes([3, 0]) + bytes([0x72, 1, 0, 0x1D, 0, 0, 0, 14, 9, 12] + [0] * 7 + [0x4F, 0, 0xC2, 0, 0x50]))
    nvme = bytearray(512)
    nvme[0:6] = bytes([0x01, 0x3C, 0x01, 100, 10, 3])
    nvme[56] = 1
    put("health", "nvme", bytes([4, 0]) + bytes(nvme))

    samples = struct.pack("<5I", 99, 100, 250, 12345, 0)
    put("results_file", "five-samples", bytes([0]) + struct.pack("<I", len(samples)) + samples)
    put("results_file", "sequential", bytes([1]) + struct.pack("<I", 10) + samples[:10])
    put("results_file", "short", bytes([0]) + struct.pack("<I", 400) + samples)

    drives = (b"Windows Registry Editor Version 5.00\n\n"
              b"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Drives]\n"
              b'"lun1"="iscsi://192.0.2.10:3260/iqn.2003-01.org.example:disk1/1"\n'
              b'"chap"="iscsi://bench%s3cret-value@[::1]:3261/iqn.2003-01.org.example%3Ad/2'
              b'?header_digest=crc32c&target_user=t&target_password=tsecret"\n'
              b'"disk"="/dev/disk/by-id/wwn-0x5000c500a1b2c3d4"\n'
              b'"./img"="./disk.img"\n'
              b'"IscsiInitiatorName"="iqn.2025-01.org.example:bench"\n')
    put("drives", "hive", bytes([0]) + drives)
    put("drives", "url", bytes([1]) + b"iscsi://alice:pw@host/iqn.2003-01.org.example:d/255\0tail")
    put("drives", "malformed", bytes([1]) + b"iscsi://a%p@ss@h/iqn%zz/256?iser=1")

    def outcome(pick, residual_status, residual, expected, response=b""):
        return bytes([0, pick, residual_status]) + struct.pack(">IBI", residual >> 8, residual & 0xFF,
                                                               expected) \
            + struct.pack(">H", len(response)) + response

    def text(kind, message):
        return bytes([kind, len(message)]) + message

    sense = struct.pack(">H", 18) + fixed_sense(5, 0x21, 0)
    put("iscsi_results", "task-outcomes",
        outcome(0, 0, 0, 4096) + outcome(0, 1, 30, 96) + outcome(0, 2, 6144, 2048)
        + outcome(1, 1, 1024, 1024, sense) + outcome(1, 0, 0, 65535, sense)
        + outcome(9, 0, 0, 512) + outcome(10, 0, 0, 512) + outcome(11, 0, 0, 512))
    put("iscsi_results", "login-texts",
        text(1, b"Failed to log in to target. Status: Authentication failure(513)")
        + text(1, b"Failed to connect to iSCSI socket. iscsi_service: socket error "
                  b"Connection refused(111) while connecting.")
        + text(1, b"SENSE KEY:ILLEGAL_REQUEST(5) ASCQ:LOGICAL_UNIT_NOT_SUPPORTED(0x2500)")
        + text(2, b"TargetLoginReply: MaxBurstLength=262144 [iqn.2024-01.test.local:bench-disk]")
        + text(2, b"TargetLoginReply: FirstBurstLength=65536"))
    put("iscsi_results", "capabilities-commands",
        bytes([3]) + struct.pack(">II", 262144, 512) + bytes([1])
        + bytes([3]) + struct.pack(">II", 16777215, 4096) + bytes([0])
        + bytes([4, 10, 0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0])
        + bytes([4, 16, 0x9E, 0x10]) + bytes(14)
        + bytes([4, 10, 0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0]))

    def identify_controller(serial, model, firmware, mdts):
        d = bytearray(4096)
        d[4:24] = serial.ljust(20)[:20]
        d[24:64] = model.ljust(40)[:40]
        d[64:72] = firmware.ljust(8)[:8]
        d[77] = mdts
        return bytes(d)

    def identify_namespace(blocks, flbas, formats):
        d = bytearray(4096)
        d[0:8] = struct.pack("<Q", blocks)
        d[25] = len(formats) - 1
        d[26] = flbas
        for i, (ms, lbads) in enumerate(formats):
            d[128 + 4 * i:132 + 4 * i] = struct.pack("<HBB", ms, lbads, 0)
        return bytes(d)

    statuses = struct.pack(">HBHBHBHB", 0x0281, 0x02, 0x0080, 0x06, 0x4002, 0x01, 0x0371, 0x09)
    put("nvme", "qemu-512",
        bytes([64, 64, 128, 127, 3, 0])
        + identify_controller(b"KV-NVME-0042", b"QEMU NVMe Ctrl", b"8.0.0", 7)
        + identify_namespace(524288, 0, [(0, 9), (0, 12)]) + statuses)
    put("nvme", "4096-metadata",
        bytes([64, 64, 0, 0, 0, 0])
        + identify_controller(b"S1234567890123456789", b"Samsung SSD 980 PRO 1TB", b"5B2QGXA7", 0)
        + identify_namespace(1 << 40, 0x11, [(0, 9), (8, 12)]) + statuses)
    put("nvme", "short", bytes([1, 1, 0, 0, 0, 0]) + bytes(128))


if __name__ == "__main__":
    seeds()
