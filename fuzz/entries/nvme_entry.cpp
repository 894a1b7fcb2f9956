// What the NVMe target takes from a controller: Identify Controller and
// Identify Namespace data (each in a heap block of exactly its size, so a
// read past the reply is caught), the disk facts and adapter report made of
// them, and completion statuses. Byte 0 bits 0-6: the reply length of
// Identify Controller in 64-byte units; byte 1 likewise for the namespace;
// bytes 2-5: the kernel's limits; the rest: both replies, then statuses.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_input.h"
#include "nvme_translation.h"

namespace fuzzentry {

int Nvme(const std::uint8_t* data, std::size_t size) {
  namespace nvme = platform::nvme;
  FuzzInput in(data, size);
  const std::size_t controllerLength = static_cast<std::size_t>(in.Byte() & 0x7F) * 64;
  const std::size_t namespaceLength = static_cast<std::size_t>(in.Byte() & 0x7F) * 64;
  nvme::QueueLimits limits;
  if (const std::uint8_t kb = in.Byte(); kb != 0) limits.maxHwSectorsKb = std::uint64_t{kb} * 4;
  if (const std::uint8_t segments = in.Byte(); segments != 0) limits.maxSegments = segments;
  if (const std::uint8_t mask = in.Byte(); mask != 0) limits.dmaAlignment = mask;
  in.Byte();

  const auto controllerBytes = in.Bytes(controllerLength);
  const auto namespaceBytes = in.Bytes(namespaceLength);
  // Exactly sized copies: the sanitizer sees any read past them.
  auto copy = [](const std::vector<std::uint8_t>& bytes) {
    auto block = std::make_unique<std::uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
    return block;
  };
  const auto c = copy(controllerBytes);
  const auto n = copy(namespaceBytes);
  const auto controller =
      nvme::ParseIdentifyController(std::span<const std::uint8_t>(c.get(), controllerBytes.size()));
  const auto ns =
      nvme::ParseIdentifyNamespace(std::span<const std::uint8_t>(n.get(), namespaceBytes.size()));
  if (ns && ns->unusable.empty()) {
    CHECK(ns->blockSize >= 512 && ns->blockSize <= 65536);
    CHECK((ns->blockSize & (ns->blockSize - 1)) == 0);
    CHECK(ns->blocks != 0 && ns->metadataBytes == 0);
  }
  if (controller && ns && ns->unusable.empty()) {
    const auto caps = nvme::Capabilities(controller->mdts, limits, ns->blockSize);
    if (caps.MaximumPhysicalPages != 0) {
      const std::uint64_t request = std::uint64_t{caps.MaximumPhysicalPages} * 4096 - ns->blockSize;
      CHECK(request % ns->blockSize == 0);
      CHECK(request <= caps.MaximumTransferLength && request <= (1u << 20));
    }
    const platform::DiskFacts facts = nvme::Facts(*controller, *ns, caps);
    CHECK(facts.vendor == "NVMe");
    CHECK(facts.product.size() <= 16 && facts.revision.size() <= 4);
    CHECK(facts.serial.empty() || facts.serial.size() == 20);
    for (const std::string* text : {&facts.product, &facts.revision, &facts.serial}) {
      for (char ch : *text) CHECK(ch >= 0x20 && ch <= 0x7E);
    }
  }
  while (in.Remaining() > 0) {
    const std::uint16_t status = in.U16();
    const auto r = nvme::TranslateStatus(status);
    if (r.transportError != 0) {
      CHECK(((status >> 8) & 7) == 3 && r.senseLength == 0);
    } else if (r.status == 0x02) {
      CHECK(r.senseLength == 18 && r.sense[0] == 0x70 && r.sense[2] != 0);
    } else {
      CHECK(r.senseLength == 0);
      CHECK((r.status == 0) == ((status & 0x7FF) == 0));
    }
    const std::uint8_t opcode = in.Byte();
    if (nvme::CommandAllowed(true, opcode)) CHECK(opcode == 0x06 || opcode == 0x02);
    if (nvme::CommandAllowed(false, opcode)) CHECK(opcode == 0x02);
  }
  return 0;
}

}  // namespace fuzzentry
