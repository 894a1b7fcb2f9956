// SCSI commands through the kernel's SG_IO (sg and sd devices). The pieces
// that need no device (the request header, its translation back, the sysfs
// look-ups) are free functions so that they can be tested without a SCSI
// stack; the sysfs root is always a parameter.
#pragma once

#include <scsi/sg.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/scsi_target.h"
#include "sysfs.h"

namespace platform::sg {

// Host adapter status codes the midlayer reports in host_status.
inline constexpr unsigned kDidOk = 0x00;
inline constexpr unsigned kDidNoConnect = 0x01;
inline constexpr unsigned kDidBusBusy = 0x02;
inline constexpr unsigned kDidTimeOut = 0x03;
inline constexpr unsigned kDidBadTarget = 0x04;
inline constexpr unsigned kDidAbort = 0x05;
inline constexpr unsigned kDidError = 0x07;
inline constexpr unsigned kDidReset = 0x08;
// Driver status: the low nibble of driver_status.
inline constexpr unsigned kDriverOk = 0x00;
inline constexpr unsigned kDriverTimeout = 0x06;
inline constexpr unsigned kDriverSense = 0x08;

// Used when the caller gives no timeout: every request carries one.
inline constexpr std::uint32_t kDefaultTimeoutMs = 60000;

// Fills `hdr` for one data-in command (no-data when `data` is empty); sense
// goes to `sense` (up to 32 bytes: ScsiCommandResult::sense).
void BuildSgIoHeader(sg_io_hdr_t& hdr, std::span<const std::uint8_t> cdb,
                     std::span<std::uint8_t> data, std::uint8_t* sense, std::uint8_t senseCapacity,
                     std::uint32_t timeoutMs);

// The result of an SG_IO ioctl: `ioctlResult` and `ioctlErrno` as the call
// left them, the header as the kernel filled it, the sense bytes it wrote.
ScsiCommandResult TranslateSgIoResult(int ioctlResult, int ioctlErrno, const sg_io_hdr_t& hdr,
                                      const std::uint8_t* sense);

// ---- the data path ----

// The sg driver's allow_dio setting: /proc/scsi/sg/allow_dio, or the module
// parameter where the kernel has no SCSI proc files. False when neither reads.
bool SgDirectIoAllowed(const std::string& sysfsRoot, const std::string& procRoot = "/proc");

// True when the kernel can map `length` bytes at `buffer` into a request:
// address and length both on the adapter's alignment (a mask).
bool DirectIoFits(const void* buffer, std::size_t length, std::uint32_t alignmentMask);

// The calls the data path makes on one open sg or sd device; each returns 0
// or the errno of the failed call.
class SgIoctls {
 public:
  virtual ~SgIoctls() = default;
  virtual int SgIo(sg_io_hdr_t& hdr) = 0;
  virtual int SetReservedSize(int bytes) = 0;
  virtual int GetReservedSize(int& bytes) = 0;
};

// The ioctls of a descriptor (SG_IO is repeated when a signal interrupts it).
class FdSgIoctls final : public SgIoctls {
 public:
  explicit FdSgIoctls(int fd) : fd_(fd) {}
  int SgIo(sg_io_hdr_t& hdr) override;
  int SetReservedSize(int bytes) override;
  int GetReservedSize(int& bytes) override;

 private:
  int fd_;
};

// Runs the commands of one descriptor. Through an sg node the data of a
// command passes the driver's buffer, and a transfer larger than the
// descriptor's reserved buffer gets a freshly allocated and zeroed one for
// every command. Such a transfer therefore goes straight into the caller's
// buffer (direct I/O) where allow_dio and the buffer's alignment permit;
// otherwise the reserved buffer is grown to its size first, once. When the
// kernel copies a direct request after all, or cannot map the buffer, the
// reserved buffer serves from then on. Through a block device SG_IO maps the
// caller's pages by itself. Safe to call from several threads.
class SgDataPath {
 public:
  struct Settings {
    bool throughSg = false;        // the descriptor is an sg node
    bool directIoAllowed = false;  // SgDirectIoAllowed() when it was opened
    std::uint32_t alignmentMask = 0;
  };
  SgDataPath(SgIoctls& ioctls, const Settings& settings);

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs);

 private:
  bool WantsDirectIo(std::span<std::uint8_t> data);
  int ReservedBytes();
  void GrowReserve(std::size_t bytes);

  SgIoctls& ioctls_;
  const Settings settings_;
  std::atomic<bool> directIo_;
  std::atomic<int> reserved_{-1};  // the reserved buffer's size; -1 before the first look
  std::atomic<std::size_t> reserveAsked_{0};  // the largest size asked for
};

// H:C:T:L of a SCSI device.
struct Hctl {
  unsigned host = 0, channel = 0, target = 0, lun = 0;
  bool operator==(const Hctl&) const = default;
};
std::optional<Hctl> ParseHctl(const std::string& name);

// The sysfs directory of the SCSI device behind a block (sd) or character
// (sg) device number, resolved; empty when there is none.
std::string ScsiDeviceDir(const std::string& sysfsRoot, bool block, dev_t device);

// True when the character device `device` is an sg device.
bool IsScsiGeneric(const std::string& sysfsRoot, dev_t device);
// Name of the block device of the sg device `device` ("sda"), or empty.
std::string ScsiGenericBlockName(const std::string& sysfsRoot, dev_t device);

// Adapter capabilities from the queue limits of the device (the SCSI device
// directory and, where there is one, its block device directory).
struct SgLimits {
  sysfs::QueueLimits queue;
  std::optional<std::uint64_t> queueDepth;  // the SCSI device's queue_depth
  std::uint32_t blockSize = 512;
  bool throughSg = false;  // requests go through /dev/sgN rather than the block device
};
SgLimits ReadSgLimits(const std::string& scsiDeviceDir, const std::string& blockDeviceDir,
                      bool throughSg);
IO_SCSI_CAPABILITIES SgCapabilities(const SgLimits& limits);

// The adapter's inquiry data list: every SCSI device of the host of `self`
// that sysfs lists under <root>/class/scsi_device, with the INQUIRY data of
// its "device/inquiry" attribute; `selfInquiry` stands in for the device's
// own attribute when that cannot be read. Buses are the channels. When the
// whole list does not fit, the device itself alone.
int BuildSgInquiryList(const std::string& sysfsRoot, const Hctl& self,
                       std::span<const std::uint8_t> selfInquiry, std::span<std::uint8_t> out,
                       std::uint32_t& bytesReturned);

// The address fields from SCSI_IOCTL_GET_IDLUN's first word.
ScsiAddress AddressFromIdlun(std::uint32_t idlun);

// A target on an open sg or sd device. `fd` stays the caller's.
class SgTarget final : public ScsiTarget {
 public:
  static std::unique_ptr<SgTarget> Open(const std::string& path, int fd, int& error,
                                        const std::string& sysfsRoot = sysfs::kRoot);
  ~SgTarget() override;
  SgTarget(const SgTarget&) = delete;
  SgTarget& operator=(const SgTarget&) = delete;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs) override;
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override;
  int Address(ScsiAddress& address) override;
  int Geometry(DISK_GEOMETRY& geometry) override;
  const char* BackendName() const override { return "SG_IO"; }

 private:
  SgTarget(int fd, bool isSg, std::string sysfsRoot, std::string scsiDir, std::string blockDir,
           const SgDataPath::Settings& data);

  int fd_;
  bool isSg_;
  std::string sysfsRoot_;
  std::string scsiDir_;   // <root>/devices/.../H:C:T:L, resolved
  std::string blockDir_;  // the block device's sysfs directory, or empty
  FdSgIoctls ioctls_;
  SgDataPath data_;
};

}  // namespace platform::sg
