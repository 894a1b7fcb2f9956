// The scripted target's own behaviours where a fault could hide: sequences
// shared across handles, rule precedence, truncation, the log.
#include "scripted_target.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

namespace {

using testsupport::ScsiScript;

using testsupport::Read10Cdb;

TEST(ScriptedTarget, SequenceCountsCallsAcrossAllTargetsOfOneScript) {
  auto script = std::make_shared<ScsiScript>();
  // The sequence is shared by every target this script creates. Each matching call takes the next
  // reply, and once both replies are used, the third argument answers every later call.
  script->OnSequence(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                     {testsupport::MediumError(7), testsupport::TransportFailure(EIO)},
                     testsupport::GoodTransferred(512));
  // Both handles come from one factory, so the log numbers them 0 and 1 in the order they were
  // created.
  auto factory = script->Factory();
  auto a = factory();
  auto b = factory();
  std::array<std::uint8_t, 512> buf{};
  const auto cdb = Read10Cdb(7, 1);

  // The first call through any handle takes the first reply. Its fixed-format sense holds the
  // sense key in byte 2, the low byte of the information field (the 7 given to MediumError) in
  // byte 6, and the additional sense code in byte 12.
  auto r0 = a->Execute(cdb, buf, 1000);
  EXPECT_EQ(r0.status, 2);
  ASSERT_EQ(r0.senseLength, 18);
  EXPECT_EQ(r0.sense[0], 0xF0);
  EXPECT_EQ(r0.sense[2], 0x03);
  EXPECT_EQ(r0.sense[6], 7);
  EXPECT_EQ(r0.sense[12], 0x11);
  // Handle b has made no call before, yet it gets the second reply. This shows the position in the
  // sequence belongs to the script, not to the handle.
  auto r1 = b->Execute(cdb, buf, 1000);
  EXPECT_EQ(r1.transportError, EIO);
  // The sequence is used up, so the fallback reply applies from here on.
  auto r2 = a->Execute(cdb, buf, 1000);
  EXPECT_EQ(r2.transportError, 0);
  EXPECT_EQ(r2.status, 0);
  EXPECT_EQ(r2.transferred, 512u);

  // Each Execute is logged with the index of its handle, its timeout and the size of the buffer it
  // was given.
  auto log = script->Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].targetIndex, 0u);
  EXPECT_EQ(log[1].targetIndex, 1u);
  EXPECT_EQ(log[2].timeoutMs, 1000u);
  EXPECT_EQ(log[2].bufferSize, 512u);
  EXPECT_EQ(script->TargetsCreated(), 2u);
}

TEST(ScriptedTarget, NewestMatchingRuleWinsAndUnscriptedGetsIllegalRequest) {
  auto script = std::make_shared<ScsiScript>();
  // Both rules match MODE SENSE(6), and the rule added later is tried first. In CdbMatch, {{2,
  // 0x05}} pairs a CDB byte index with the value that byte must hold.
  script->On(scsi::kModeSense6, testsupport::Good({1, 2, 3}));
  script->On(testsupport::CdbMatch{scsi::kModeSense6, {{2, 0x05}}, {}},
             testsupport::InvalidFieldInCdb());
  auto target = script->NewTarget();
  std::array<std::uint8_t, 192> buf{};
  const std::array<std::uint8_t, 6> page8{0x1A, 0, 0x08, 0, 0xC0, 0};
  const std::array<std::uint8_t, 6> page5{0x1A, 0, 0x05, 0, 0xC0, 0};
  const std::array<std::uint8_t, 6> unknown{0x5A, 0, 0, 0, 0, 0};
  // Page 8 fails the narrow rule's byte-2 test, so it falls back to the broad rule's Good reply.
  EXPECT_EQ(target->Execute(page8, buf, 0).status, 0);
  auto r5 = target->Execute(page5, buf, 0);
  EXPECT_EQ(r5.status, 2);
  EXPECT_EQ(r5.sense[12], 0x24);
  // An opcode with no rule gets CHECK CONDITION with sense key 0x05 and additional sense code
  // 0x20.
  auto ru = target->Execute(unknown, buf, 0);
  EXPECT_EQ(ru.status, 2);
  EXPECT_EQ(ru.sense[2], 0x05);
  EXPECT_EQ(ru.sense[12], 0x20);
  // A CDB byte beyond the CDB never matches: a 1-byte CDB falls to the broad rule.
  const std::array<std::uint8_t, 1> shortCdb{0x1A};
  EXPECT_EQ(target->Execute(shortCdb, buf, 0).status, 0);
}

TEST(ScriptedTarget, ReplyDataIsCutToTheBufferAndTransferredCountsWhatWasCopied) {
  auto script = std::make_shared<ScsiScript>();
  // Each byte holds its own index modulo 256, so the copied prefix can be checked byte by byte.
  std::vector<std::uint8_t> reply(300);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  script->On(scsi::kInquiry, testsupport::Good(reply));
  auto target = script->NewTarget();
  std::array<std::uint8_t, 100> small;
  small.fill(0xEE);
  const std::array<std::uint8_t, 6> inquiry{0x12, 0, 0, 0, 100, 0};
  // Only 36 bytes of the 100-byte array are offered, and the 300-byte reply is cut to fit them.
  auto r = target->Execute(inquiry, std::span(small).first(36), 0);
  EXPECT_EQ(r.transferred, 36u);
  EXPECT_EQ(small[35], 35);
  EXPECT_EQ(small[36], 0xEE);  // nothing beyond the span offered
  // Sense longer than 32 bytes is cut to 32.
  script->On(scsi::kTestUnitReady,
             testsupport::CheckConditionSense(std::vector<std::uint8_t>(40, 0x70)));
  // The all-zero CDB is matched by the TEST UNIT READY rule. The empty buffer shows that sense is
  // returned even when no data buffer is given.
  const std::array<std::uint8_t, 6> tur{};
  EXPECT_EQ(target->Execute(tur, {}, 0).senseLength, 32);
}

TEST(ScriptedTarget, FailReadsAtChosenLbas) {
  auto script = std::make_shared<ScsiScript>();
  // A read whose block range covers LBA 135 or 270 gets the medium error. 69120 is 135 blocks of
  // 512 bytes, so every other read reports a full transfer.
  script->FailReadsAt({135, 270}, testsupport::MediumError(135),
                      testsupport::GoodTransferred(69120));
  auto target = script->NewTarget();
  std::vector<std::uint8_t> buf(69120);
  // Blocks 0..134 and 405..539 contain neither failing LBA, while the reads starting at 135 and
  // 270 each contain one.
  EXPECT_EQ(target->Execute(Read10Cdb(0, 135), buf, 0).status, 0);
  EXPECT_EQ(target->Execute(Read10Cdb(135, 135), buf, 0).status, 2);
  EXPECT_EQ(target->Execute(Read10Cdb(270, 135), buf, 0).status, 2);
  EXPECT_EQ(target->Execute(Read10Cdb(405, 135), buf, 0).status, 0);
  // CountOf counts every READ(10) seen, whether it failed or not.
  EXPECT_EQ(script->CountOf(scsi::kRead10), 4u);
}

TEST(ScriptedTarget, SequenceAndLogHoldUnderConcurrentHandles) {
  auto script = std::make_shared<ScsiScript>();
  // The four threads share 100 failing replies. However the calls interleave, exactly 100 of the
  // 1000 reads fail only if taking the next reply is atomic.
  script->OnSequence(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                     std::vector<testsupport::ScsiReply>(100, testsupport::MediumError(0)),
                     testsupport::GoodTransferred(512));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&script, &failures] {
      auto target = script->NewTarget();
      std::array<std::uint8_t, 512> buf{};
      for (int i = 0; i < 250; ++i) {
        if (target->Execute(Read10Cdb(1, 1), buf, 0).status != 0) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 100);
  // Four threads times 250 calls each: the log must keep every one of them.
  EXPECT_EQ(script->Log().size(), 1000u);
  EXPECT_EQ(script->CountOf(scsi::kRead10), 1000u);
  script->ClearLog();
  EXPECT_TRUE(script->Log().empty());
}

TEST(ScriptedTargetBuilders, InquiryDataListChainsEntriesPerBus) {
  const auto disk = testsupport::StandardInquiry(0x00, "ACME", "DISK", "1.0");
  const auto tape = testsupport::StandardInquiry(0x01, "ACME", "TAPE", "2.0");
  // Each entry is {bus, target, lun, inquiry data, claimed}. The first and third share bus 0, so
  // the builder must chain them.
  const auto list = testsupport::InquiryDataList(
      {{0, 1, 0, disk, true}, {1, 2, 0, tape, false}, {0, 3, 1, disk, true}});
  ASSERT_EQ(list[0], 2);  // buses
  // The list begins with a bus count byte. One 8-byte record per bus follows from offset 4,
  // holding its unit count and, at +4, the 32-bit little-endian offset of its first unit.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{list[at]} | std::uint32_t{list[at + 1]} << 8 |
           std::uint32_t{list[at + 2]} << 16 | std::uint32_t{list[at + 3]} << 24;
  };
  const std::uint32_t bus0 = le32(4 + 4);
  const std::uint32_t bus1 = le32(12 + 4);
  EXPECT_EQ(list[4], 2);  // units on bus 0
  EXPECT_EQ(list[bus0 + 1], 1);
  // Bytes 0..3 of a unit hold bus, target, lun and the claimed flag. The data length is at +4, the
  // next unit's offset is at +8 (0 ends the chain), and the inquiry data starts at +12.
  const std::uint32_t next = le32(bus0 + 8);
  ASSERT_NE(next, 0u);
  EXPECT_EQ(list[next + 1], 3);
  EXPECT_EQ(list[next + 2], 1);
  EXPECT_EQ(le32(next + 8), 0u);
  EXPECT_EQ(list[bus1 + 1], 2);
  // Byte 0 of the inquiry data is the device type, and bytes 16..31 hold the product name padded
  // with spaces.
  EXPECT_EQ(list[bus1 + 12], 0x01);
  EXPECT_EQ(std::string(list.begin() + bus1 + 12 + 16, list.begin() + bus1 + 12 + 32),
            "TAPE            ");
  EXPECT_EQ(le32(bus1 + 8), 0u);
}

TEST(ScriptedTargetBuilders, ModeSenseReplyLayout) {
  // The expected size is 18 bytes: a 4-byte header, an 8-byte block descriptor, and the page's
  // code and length bytes plus its 4 data bytes.
  const auto reply =
      testsupport::ModeSense6Reply(testsupport::ModePage(0x08, {0x04, 0, 0xFF, 0xFF}),
                                   testsupport::BlockDescriptor{0x123456, 512, 0}, 0x80);
  ASSERT_EQ(reply.size(), 18u);
  // Byte 0 is the mode data length, which does not count itself: 18 - 1 = 17. Byte 2 takes the
  // 0x80 argument and byte 3 the descriptor length.
  EXPECT_EQ(reply[0], 17);
  EXPECT_EQ(reply[2], 0x80);
  EXPECT_EQ(reply[3], 8);
  // The descriptor holds the block count 0x123456 big-endian in bytes 5..7 and the block length
  // 512 = 0x000200 in bytes 9..11, so byte 10 is 0x02.
  EXPECT_EQ(reply[5], 0x12);
  EXPECT_EQ(reply[7], 0x56);
  EXPECT_EQ(reply[10], 0x02);
  EXPECT_EQ(reply[12], 0x08);
  EXPECT_EQ(reply[13], 4);
  // Without a descriptor, the raw page bytes follow the header directly at offset 4. That gives 4
  // + 2 = 6 bytes with a descriptor length of 0.
  const auto noDescriptor = testsupport::ModeSense6Reply({0x01, 0}, std::nullopt);
  ASSERT_EQ(noDescriptor.size(), 6u);
  EXPECT_EQ(noDescriptor[3], 0);
  EXPECT_EQ(noDescriptor[4], 0x01);
}

}  // namespace
