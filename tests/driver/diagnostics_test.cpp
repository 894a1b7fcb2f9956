// What the diagnostics print, byte for byte, and the aligned buffers.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sanitized.h"
#include "kelvarin.h"
#include "run_state.h"
#include "test_threads.h"
#include "test_kit.h"

namespace {

using testsupport::CaptureOutput;

// Column header and rule line that every PrintDataBuffer output starts with; the wider gap between
// 07 and 08 splits each row into two groups of eight, and the rows below repeat that spacing.
const std::string kDumpHeader =
    "      00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F\n"
    "      ---------------------------------------------------------------\n";

// Each byte holds its own index modulo 256, so a dumped byte shows the low two hex digits of its
// offset: byte 0x1012 prints as 12.
std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// ---- PrintDataBuffer ------------------------------------------------------

TEST(PrintDataBuffer, EmptyDumpIsTheHeaderAlone) {
  // Even with a length of 0, the header is printed and closed by two line breaks. The byte exists
  // only so that the call gets a real address.
  std::uint8_t byte = 0x77;
  EXPECT_EQ(CaptureOutput([&] { PrintDataBuffer(&byte, 0); }), kDumpHeader + "\n\n");
}

// Each full row ends with three blanks and its own line break, and the dump as a whole closes with
// one more blank line.
TEST(PrintDataBuffer, EightyBytesAreFiveFullRows) {
  auto data = Counting(80);
  std::string expected =
      kDumpHeader +
      " 000  00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F   \n"
      " 010  10  11  12  13  14  15  16  17   18  19  1A  1B  1C  1D  1E  1F   \n"
      " 020  20  21  22  23  24  25  26  27   28  29  2A  2B  2C  2D  2E  2F   \n"
      " 030  30  31  32  33  34  35  36  37   38  39  3A  3B  3C  3D  3E  3F   \n"
      " 040  40  41  42  43  44  45  46  47   48  49  4A  4B  4C  4D  4E  4F   \n"
      "\n\n";
  EXPECT_EQ(CaptureOutput([&] { PrintDataBuffer(data.data(), 80); }), expected);
}

// With 23 bytes, the second row holds bytes 16 to 22. It ends with two blanks after AB, and the
// dump's closing "\n\n" supplies the row's line break.
TEST(PrintDataBuffer, PartialLastRowHasNoLineBreakOfItsOwn) {
  auto data = Counting(23);
  data[22] = 0xAB;
  std::string expected =
      kDumpHeader +
      " 000  00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F   \n"
      " 010  10  11  12  13  14  15  AB  \n\n";
  EXPECT_EQ(CaptureOutput([&] { PrintDataBuffer(data.data(), 23); }), expected);
}

// Eight bytes end exactly at the group boundary, so the three-blank group gap is printed even
// though no second group follows.
TEST(PrintDataBuffer, EightBytesEndWithTheGroupBlank) {
  auto data = Counting(8);
  EXPECT_EQ(CaptureOutput([&] { PrintDataBuffer(data.data(), 8); }),
            kDumpHeader + " 000  00  01  02  03  04  05  06  07   \n\n");
}

// 0x1010 + 3 = 4115 bytes: 257 full rows and one row of three bytes. Offsets print with three hex
// digits up to FF0 and widen to four from 1000.
TEST(PrintDataBuffer, OffsetsWidenPastFFF) {
  const std::size_t length = 0x1010 + 3;
  auto data = Counting(length);
  std::string out =
      CaptureOutput([&] { PrintDataBuffer(data.data(), static_cast<DWORD>(length)); });
  // rfind from position 0 tests that the output starts with the header.
  EXPECT_EQ(out.rfind(kDumpHeader, 0), 0u);
  // Because Counting wraps at 256, row FF0 holds F0 to FF, and the next row, at offset 1000,
  // starts again at 00.
  EXPECT_NE(out.find("\n FF0  F0  F1  F2  F3  F4  F5  F6  F7   F8  F9  FA  FB  FC  FD  FE  FF   \n"
                     " 1000  00  01  02"),
            std::string::npos);
  // Ends with the three bytes of the short last row.
  const std::string tail = "\n 1010  10  11  12  \n\n";
  // Guards the substr below against an output shorter than the expected tail.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  // One row per 16 bytes plus the header lines and the closing blank line.
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // Two header lines, 4115 / 16 = 257 full rows, and two line breaks from the short row and the
  // closing line: 261 in all.
  EXPECT_EQ(lines, 2 + length / 16 + 2);
}

// ---- PrintSenseInfo -------------------------------------------------------

// A direct record inside a larger block whose bytes past the sense area are
// marked, so that a dump reaching past the 32 sense bytes shows.
struct SenseFixture {
  // alignas(8) lets the byte block be used as a PassThruDirRequest without misalignment. The extra
  // room beyond the record holds marker bytes.
  alignas(8) std::uint8_t block[160];
  PassThruDirRequest* record() { return reinterpret_cast<PassThruDirRequest*>(block); }
  SenseFixture(std::uint8_t status, std::uint8_t senseLength) {
    // Marks the whole block first, so bytes that FillPassThruDir leaves alone read EE.
    std::memset(block, 0xEE, sizeof block);
    std::uint8_t buffer[4];
    FillPassThruDir(*record(), 10, 8, buffer);
    // Re-marks everything from byte 80 on after FillPassThruDir has run. The only non-EE bytes
    // past that point are then the sense bytes written below.
    std::memset(block + 80, 0xEE, sizeof block - 80);
    record()->Sptd.ScsiStatus = status;
    record()->Sptd.SenseInfoLength = senseLength;
    // The bytes run 0x70 to 0x8F. Byte 0 (0x70) is the fixed-format response code. Byte 2 (0x72)
    // carries key 2 in its low nibble. Byte 7 (0x77) is the additional length, and bytes 12 and 13
    // give ASC 7C and ASCQ 7D, which kFixtureMeaning spells out.
    for (int i = 0; i < 32; ++i) record()->SenseArea[i] = static_cast<std::uint8_t>(0x70 + i);
  }
};

// Builds the expected text of the fixture's first `count` sense bytes in PrintSenseInfo's form:
// two uppercase hex digits and a blank per byte. cell[8] fits "XX " plus its NUL.
std::string SenseBytes(int count) {
  std::string s;
  char cell[8];
  for (int i = 0; i < count; ++i) {
    std::snprintf(cell, sizeof cell, "%02X ", 0x70 + i);
    s += cell;
  }
  return s;
}

const std::string kSenseHead =
    "SCSI Sense Info:\n--------------------------------------------------------------\n";
// The fixture's bytes as sense data: fixed format, key 2, ASC 7C and ASCQ 7D (no standard name).
const std::string kFixtureMeaning = "NOT READY: ASC=7c, ASCQ=7d (hex)";

TEST(PrintSenseInfo, NoSenseBytesPrintsTheStatusAlone) {
  // With a sense length of 0, only the status line is printed: no sense heading and no meaning.
  SenseFixture f(2, 0);
  EXPECT_EQ(CaptureOutput([&] { PrintSenseInfo(f.record()); }),
            "\nStrange reaction: SCSI Status: 02h\n\n");
}

TEST(PrintSenseInfo, EighteenSenseBytes) {
  // All 18 sense bytes go on one line, with the decoded meaning on the line below.
  SenseFixture f(2, 18);
  EXPECT_EQ(CaptureOutput([&] { PrintSenseInfo(f.record()); }),
            "\nStrange reaction: SCSI Status: 02h\n\n" + kSenseHead +
                "70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F 80 81 \n" + kFixtureMeaning +
                "\n\n");
}

TEST(PrintSenseInfo, ImpossibleLengthStopsAtTheSenseArea) {
  // A sense length of 200 exceeds the 32-byte sense area. The printout stops at 32 bytes, and the
  // status 0x18 prints as 18h.
  SenseFixture f(0x18, 200);
  std::string out = CaptureOutput([&] { PrintSenseInfo(f.record()); });
  EXPECT_EQ(out, "\nStrange reaction: SCSI Status: 18h\n\n" + kSenseHead + SenseBytes(32) + "\n" +
                     kFixtureMeaning + "\n\n");
  // No EE marker may appear, which shows nothing beyond the sense area was read.
  EXPECT_EQ(out.find("EE"), std::string::npos);
}

// ---- SenseMeaning ---------------------------------------------------------

struct SenseCase {
  // Label printed with a failing case.
  const char* name;
  // The raw sense bytes handed to SenseMeaning; their count is the length it gets.
  std::vector<std::uint8_t> sense;
  // The expected text, exactly.
  const char* meaning;
};

TEST(SenseMeaning, KeyAndAdditionalSenseInWords) {
  // The cases show the following rules. The top bit of byte 0 is ignored (0xF1 decodes like 0x71).
  // The flag bits beside the key are masked off (0x26 gives key 6). Descriptor format 0x72 reads
  // key, ASC and ASCQ from bytes 1 to 3. Codes from 0x80 up print as vendor specific. An
  // additional length of 0 hides ASC and ASCQ even when they are present. An unknown or truncated
  // header yields the unknown-format text.
  const SenseCase cases[] = {
      {"lba out of range",
       {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0x00, 0, 0, 0, 0},
       "ILLEGAL REQUEST: Logical block address out of range"},
      {"deferred error, info valid",
       {0xF1, 0, 0x03, 0, 0, 0x10, 0, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0},
       "MEDIUM ERROR: Unrecovered read error"},
      {"qualifier matters",
       {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, 0x01, 0, 0, 0, 0},
       "NOT READY: Logical unit is in process of becoming ready"},
      {"flag bits beside the key",
       {0x70, 0, 0x26, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0},
       "UNIT ATTENTION: Power on, reset, or bus device reset occurred"},
      {"descriptor format",
       {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0},
       "ILLEGAL REQUEST: Invalid field in cdb"},
      {"vendor specific code",
       {0x70, 0, 0x04, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x80, 0x12, 0, 0, 0, 0},
       "HARDWARE ERROR: vendor specific ASC=80, ASCQ=12 (hex)"},
      // Too short for ASC and ASCQ: the key alone, never a made-up "no additional sense".
      {"fixed, eight bytes", {0x70, 0, 0x05, 0, 0, 0, 0, 10}, "ILLEGAL REQUEST"},
      {"fixed, additional length says none",
       {0x70, 0, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x29, 0x00, 0, 0, 0, 0},
       "UNIT ATTENTION"},
      {"fixed, key byte missing", {0x70, 0}, "Sense data of unknown format (response code 70h)"},
      {"descriptor, header cut",
       {0x72, 0x05, 0x24},
       "Sense data of unknown format (response code 72h)"},
      {"not sense data",
       {0x00, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0},
       "Sense data of unknown format (response code 00h)"},
      {"nothing", {}, "Sense data of unknown format (response code 00h)"},
  };
  for (const SenseCase& c : cases) {
    // For the empty case the size passed is 0, and the expected text still names response code
    // 00h.
    EXPECT_EQ(SenseMeaning(c.sense.data(), c.sense.size()), c.meaning) << c.name;
  }
}

TEST(PrintSenseInfo, MeaningStandsUnderTheSenseBytes) {
  // This builds a plain request instead of the fixture, so the meaning comes from real sense
  // bytes: key 5 with ASC 21, ASCQ 00.
  PassThruDirRequest request;
  std::uint8_t buffer[8];
  FillPassThruDir(request, 10, 8, buffer);
  request.Sptd.ScsiStatus = 2;
  request.Sptd.SenseInfoLength = 18;
  const std::uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0};
  std::memcpy(request.SenseArea, sense, sizeof sense);
  EXPECT_EQ(CaptureOutput([&] { PrintSenseInfo(&request); }),
            "\nStrange reaction: SCSI Status: 02h\n\n" + kSenseHead +
                "70 00 05 00 00 00 00 0A 00 00 00 00 21 00 00 00 00 00 \n"
                "ILLEGAL REQUEST: Logical block address out of range\n\n");
}

// ---- PrintErrorMessage ----------------------------------------------------

TEST(PrintErrorMessage, PrintsTheSystemTextOfTheCode) {
  // The output is exactly the system's text for the code followed by a line break, with no prefix.
  EXPECT_EQ(CaptureOutput([] { PrintErrorMessage(ENOENT); }), "No such file or directory\n");
  EXPECT_EQ(CaptureOutput([] { PrintErrorMessage(EACCES); }), "Permission denied\n");
}

TEST(PrintErrorMessage, UnknownCodeStillGetsAText) {
  // An out-of-range code gets the C library's generic text rather than nothing.
  EXPECT_EQ(CaptureOutput([] { PrintErrorMessage(99999); }), "Unknown error 99999\n");
}

// ---- PrintStatusResults ---------------------------------------------------

TEST(PrintStatusResults, FailedCallWithGoodStatusPrintsErrnoTextThenTheRecord) {
  PassThruDirRequest request;
  std::uint8_t buffer[8];
  FillPassThruDir(request, 10, 8, buffer);
  // Opcode 0x25 lands in the record, so it also shows in the dump compared below.
  request.Sptd.Cdb[0] = 0x25;
  // The expected dump is taken from PrintDataBuffer on the same 80 bytes before the call under
  // test runs.
  std::string record = CaptureOutput([&] { PrintDataBuffer(&request, 80); });

  std::string out = CaptureOutput([&] {
    SetLastError(ENOENT);
    // A first argument of 0 means the call failed, so the code set just before (2) is printed with
    // its text. After that come the status line, with 0x1C returned and the 8-byte buffer length
    // in hex, and then the record dump.
    PrintStatusResults(0, 0x1C, &request, 80);
  });
  EXPECT_EQ(out,
            "error: 2  No such file or directory\n"
            "\nerror: Scsi status: 00h, Bytes returned: 1Ch, data buffer length: 8h\n\n\n" +
                record);
  // The dump starts at the record's first byte: Length 44 = 2C.
  EXPECT_NE(
      out.find("\n 000  2C  00  00  00  00  00  0A  18   01  00  00  00  08  00  00  00   \n"),
      std::string::npos);
}

TEST(PrintStatusResults, CheckConditionPrintsTheSenseInfoOnly) {
  SenseFixture f(2, 18);
  // When the call succeeded and the status is CHECK CONDITION, neither the error line nor the
  // record dump appears: only the sense printout, with the 18 bytes the record's length allows.
  std::string out = CaptureOutput([&] { PrintStatusResults(1, 80, f.record(), 80); });
  EXPECT_EQ(out, "\nStrange reaction: SCSI Status: 02h\n\n" + kSenseHead + SenseBytes(18) + "\n" +
                     kFixtureMeaning + "\n\n");
}

TEST(PrintStatusResults, FailedCallWithCheckConditionPrintsBoth) {
  SenseFixture f(2, 0);
  std::string out = CaptureOutput([&] {
    SetLastError(EIO);
    // A failed call with CHECK CONDITION prints the error code line (EIO is 5) and then the status
    // line. The sense length of 0 leaves no sense block, and no record dump follows.
    PrintStatusResults(0, 0, f.record(), 80);
  });
  EXPECT_EQ(out, "error: 5  Input/output error\n\nStrange reaction: SCSI Status: 02h\n\n");
}

TEST(PrintStatusResults, SucceededCallWithNothingReturnedDumpsModeSenseRecord) {
  PassThruRequest request;
  // The 192-byte data length appears in the status line as C0h.
  FillPassThru(request, 6, 192);
  request.Spt.Cdb[0] = 0x1A;
  // Each DataArea byte is 0xC0 XOR its index, so the dump shows which DataArea bytes fall into
  // which row.
  for (int i = 0; i < 512; ++i) request.DataArea[i] = static_cast<std::uint8_t>(0xC0 ^ i);
  std::string record = CaptureOutput([&] { PrintDataBuffer(&request, 272); });

  // A successful call that returned 0 bytes still gets the status line and the full 272-byte
  // record dump, with no error code line.
  std::string out = CaptureOutput([&] { PrintStatusResults(1, 0, &request, 272); });
  EXPECT_EQ(
      out, "\nerror: Scsi status: 00h, Bytes returned: 0h, data buffer length: C0h\n\n\n" + record);
  // 272 bytes: 17 rows, the last one holding DataArea bytes 176 to 191.
  EXPECT_NE(out.find("\n 100  70  71  72"), std::string::npos);
  // No row at offset 110 may exist. Row 100 begins with DataArea byte 176, since 0xC0 ^ 0xB0 =
  // 0x70, which matches the "70 71 72" found just above.
  EXPECT_EQ(out.find("\n 110  "), std::string::npos);
  EXPECT_EQ(out.find("error: 0"), std::string::npos);
}

// ---- AllocateAlignedBuffer ------------------------------------------------

// The buffers live for the process, as in a run; held here so that a leak
// checker sees them reachable.
std::uint8_t* Keep(std::uint8_t* p) {
  // The vector is never freed, so every kept buffer remains reachable through a static until the
  // process ends.
  static auto* kept = new std::vector<std::uint8_t*>;
  kept->push_back(p);
  return p;
}

TEST(AllocateAlignedBuffer, MaskZeroIsThePlainHeapBlock) {
  // With mask 0 the result must be the start of a heap block: malloc_usable_size and free accept
  // it directly, and at least the requested 1000 bytes are usable.
  std::uint8_t* p = AllocateAlignedBuffer(1000, 0);
  ASSERT_NE(p, nullptr);
  // Only the start of a heap block has a usable size.
  EXPECT_GE(malloc_usable_size(p), 1000u);
  std::memset(p, 0x5A, 1000);
  free(p);
}

TEST(AllocateAlignedBuffer, AddressesMeetTheMask) {
  // Each mask is an alignment minus one: 1 means 2 bytes, 4095 means 4096. Eight rounds per pair
  // check that repeated allocations all meet the mask, not just the first.
  const DWORD masks[] = {1, 3, 7, 511, 4095};
  const DWORD sizes[] = {1, 13, 512, 65535};
  for (DWORD mask : masks) {
    for (DWORD size : sizes) {
      for (int round = 0; round < 8; ++round) {
        std::uint8_t* p = Keep(AllocateAlignedBuffer(size, mask));
        ASSERT_NE(p, nullptr);
        // An address meets the mask when its low bits under the mask are all zero, as with 0x1000
        // & 4095.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & mask, 0u)
            << "mask " << mask << " size " << size;
        std::memset(p, 0xA5, size);  // the whole size is ours (checked by sanitizer builds)
      }
    }
  }
}

// The heap takes each buffer back from its aligned address (a wrong block
// address aborts in free, or is reported by the sanitizer builds).
TEST(AllocateAlignedBuffer, FreeGivesTheBlockBack) {
  for (DWORD mask : {0u, 1u, 7u, 511u, 4095u}) {
    for (DWORD size : {0u, 13u, 65535u}) {
      // Each buffer is freed with the same mask it was allocated with, since FreeAlignedBuffer is
      // given that mask alongside the address.
      std::uint8_t* p = AllocateAlignedBuffer(size, mask);
      ASSERT_NE(p, nullptr);
      // A zero-size buffer may not be written at all.
      if (size != 0) std::memset(p, 0x3C, size);
      FreeAlignedBuffer(p, mask);
    }
  }
  // A null pointer must be accepted without harm, whatever the mask.
  FreeAlignedBuffer(nullptr, 7);
}

TEST(AllocateAlignedBuffer, ZeroSizeStillGivesAnAddress) {
  // Even a request for 0 bytes yields a usable, non-null address, and with mask 7 it is still
  // 8-byte aligned.
  EXPECT_NE(Keep(AllocateAlignedBuffer(0, 0)), nullptr);
  std::uint8_t* p = Keep(AllocateAlignedBuffer(0, 7));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) & 7u, 0u);
}

void AllocateUnderLimit(DWORD size, DWORD mask) {
  // Runs in the death-test child. Under the 2 GiB address-space cap, a request of 0xFFFFFFFF bytes
  // (about 4 GiB) cannot be met.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t{1} << 31;  // 2 GiB of address space
  setrlimit(RLIMIT_AS, &limit);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to stdout; the matcher reads stderr
  AllocateAlignedBuffer(size, mask);
  // Reached only if the allocation returned. Exiting with 0 then fails the ExitedWithCode(1)
  // check.
  std::fprintf(stderr, "returned\n");
  std::_Exit(0);
}

TEST(AllocateAlignedBufferDeathTest, RefusedAllocationEndsTheProcess) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not run under an address-space limit";
  // The threadsafe style starts the child by re-running the test binary, so it does not inherit
  // the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AllocateUnderLimit(0xFFFFFFFFu, 0), ::testing::ExitedWithCode(1),
              "memory allocation error\\. terminating program\\.\\.\\.\n");
  // The largest mask, together with the largest size, must fail the same way as the plain request.
  EXPECT_EXIT(AllocateUnderLimit(0xFFFFFFFFu, 0xFFFFFFFFu), ::testing::ExitedWithCode(1),
              "memory allocation error\\. terminating program\\.\\.\\.\n");
}

// Two threads end the program at once: one through EndProgram, whose exit
// handlers are still running, the other on a refused allocation. The second
// must wait for the first exit instead of running one of its own, which would
// end the process under the first one's handlers.
std::atomic<bool> handlerRunning{false};
// Set by the allocating thread just before its refused request, releasing the exit handler.
std::atomic<bool> allocating{false};

// Registered with atexit, so it runs inside EndProgram's exit. It waits until the other thread is
// allocating, then holds the exit open for 300 ms. Its message can therefore only come after the
// refusal message if the refused allocation waited for this exit rather than ending the process
// itself.
void SlowExitHandler() {
  handlerRunning = true;
  while (!allocating) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "first exit finished its handlers\n");
}

void AllocationFailsDuringAnotherExit() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = rlim_t{1} << 31;
  setrlimit(RLIMIT_AS, &limit);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  std::setvbuf(stdout, nullptr, _IONBF, 0);  // the messages in the order they are printed
  // Registered before the thread starts, so the handler is already in place when EndProgram begins
  // the exit.
  std::atexit(SlowExitHandler);
  std::thread([] {
    // Waits until EndProgram's exit has reached the handler, so the refusal falls inside the first
    // exit.
    while (!handlerRunning) {
    }
    allocating = true;
    AllocateAlignedBuffer(0xFFFFFFFFu, 0);
  }).detach();
  // The first exit, whose handler keeps the process alive while the other thread's allocation is
  // refused.
  EndProgram();
}

TEST(AllocateAlignedBufferDeathTest, RefusedAllocationUsesTheOnceOnlyExit) {
  if (kSanitized) GTEST_SKIP() << "sanitizer allocators do not run under an address-space limit";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 1 with both lines in this order shows that the refusal printed its message but let
  // the first exit finish its handlers.
  EXPECT_EXIT(AllocationFailsDuringAnotherExit(), ::testing::ExitedWithCode(1),
              "memory allocation error\\. terminating program\\.\\.\\.\n"
              "first exit finished its handlers\n");
}

}  // namespace
