/*
 * Carries SCSI commands to a whole sd disk or an sg device through SG_IO, and answers the adapter
 * queries from sysfs with driver ioctls where sysfs is silent. SgTarget::Open checks that the
 * descriptor answers SG_GET_VERSION_NUM, finds the device's SCSI and block directories in sysfs,
 * and keeps a duplicate descriptor. Each command goes through SgDataPath::Execute, which builds
 * the header with BuildSgIoHeader, picks direct I/O or sg's reserved buffer, and turns the header
 * into a result with TranslateSgIoResult. SgDataPath keeps three relaxed atomics across calls:
 * whether direct I/O is still tried, the reserved buffer's known size, and the largest reserve
 * ever asked for.
 */
#include "sg_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <scsi/scsi.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "target_common.h"

namespace platform::sg {

namespace {

// SG_IO through /dev/sgN stays well below what sg will gather.
constexpr std::uint64_t kSgDeviceCap = 8u << 20;
// SCSI's usual limits where sysfs does not say (no block device).
constexpr std::uint64_t kDefaultMaxSectorsKb = 512;
constexpr std::uint64_t kDefaultSegments = 128;
// A mask, not a count: 3 asks for addresses and lengths that are multiples of 4.
constexpr std::uint32_t kDefaultDmaAlignment = 3;

// Host statuses that mean the request never ran, and the errno told for each.
struct HostError {
  unsigned status;
  int error;
};
// A host status not listed here still fails, with EIO, since TranslateSgIoResult sets EIO before
// searching the table.
constexpr HostError kHostErrors[] = {
    {kDidNoConnect, ENXIO}, {kDidBusBusy, EBUSY}, {kDidTimeOut, ETIMEDOUT}, {kDidBadTarget, ENXIO},
    {kDidAbort, EIO},       {kDidError, EIO},     {kDidReset, EIO},
};

// Empty when the path does not resolve, so callers test for an empty string rather than an errno.
std::string Resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string resolved = real;
  ::free(real);
  return resolved;
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads one byte short of the buffer so the terminator fits; empty on failure, and only the last
// component is kept, so a link ending in /class/scsi_generic gives "scsi_generic".
std::string ReadLinkBase(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  if (n <= 0) return {};
  target[n] = '\0';
  return BaseName(target);
}

}  // namespace

// Zeroes the whole header first, so flags, info and resid start at 0 and Execute can add
// SG_FLAG_DIRECT_IO afterwards. Data only ever moves from the device, or not at all when the span
// is empty; a CDB over 16 bytes would be cut to 16, which is why Execute refuses those before
// calling here.
void BuildSgIoHeader(sg_io_hdr_t& hdr, std::span<const std::uint8_t> cdb,
                     std::span<std::uint8_t> data, std::uint8_t* sense, std::uint8_t senseCapacity,
                     std::uint32_t timeoutMs) {
  std::memset(&hdr, 0, sizeof(hdr));
  hdr.interface_id = 'S';
  hdr.cmd_len = static_cast<unsigned char>(std::min<std::size_t>(cdb.size(), 16));
  // The kernel only reads the command; the header just has no const pointer.
  hdr.cmdp = const_cast<unsigned char*>(cdb.data());
  hdr.mx_sb_len = senseCapacity;
  hdr.sbp = sense;
  if (data.empty()) {
    hdr.dxfer_direction = SG_DXFER_NONE;
  } else {
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.dxfer_len = static_cast<unsigned int>(std::min<std::size_t>(data.size(), UINT_MAX));
    hdr.dxferp = data.data();
  }
  // A timeout of 0 asks for kDefaultTimeoutMs.
  hdr.timeout = timeoutMs == 0 ? kDefaultTimeoutMs : timeoutMs;
  hdr.pack_id = -1;
}

// Fills status, sense and transferred before checking the host and driver statuses, so a result
// with a transport error still carries whatever the device reported; only a failed ioctl returns
// with the transport error alone.
ScsiCommandResult TranslateSgIoResult(int ioctlResult, int ioctlErrno, const sg_io_hdr_t& hdr,
                                      const std::uint8_t* sense) {
  ScsiCommandResult result;
  if (ioctlResult < 0) {
    result.transportError = ioctlErrno != 0 ? ioctlErrno : EIO;
    return result;
  }
  // masked_status is the SCSI status shifted right by one, so a masked 0x01 gives CHECK CONDITION,
  // 0x02.
  result.status = hdr.status != 0 ? hdr.status : static_cast<std::uint8_t>(hdr.masked_status << 1);
  // The least of the bytes the kernel wrote, the capacity it was given and the result's own array.
  const std::size_t senseBytes =
      std::min<std::size_t>({hdr.sb_len_wr, hdr.mx_sb_len, sizeof(result.sense)});
  if (senseBytes != 0 && sense != nullptr) std::memcpy(result.sense, sense, senseBytes);
  result.senseLength = static_cast<std::uint8_t>(senseBytes);
  // resid as given: a target that never reports it (QEMU) counts as a full transfer.
  long long moved = static_cast<long long>(hdr.dxfer_len) - hdr.resid;
  // Such a target also leaves resid 0 when it refused the command (CHECK
  // CONDITION with ILLEGAL REQUEST, NOT READY ...) and sent nothing. Only a
  // recovered error completes the transfer; otherwise a failed command
  // without a residual count moved no data we can vouch for.
  if (result.status != 0 && hdr.resid == 0 &&
      scsi::SenseKey(std::span(result.sense, senseBytes)) != scsi::kRecoveredError)
    moved = 0;
  // For example dxfer_len 4096 with resid 512 gives 3584; a resid above dxfer_len would go
  // negative and clamps to 0.
  result.transferred = static_cast<std::uint32_t>(std::clamp<long long>(moved, 0, hdr.dxfer_len));

  if (hdr.host_status != kDidOk) {
    // The request did not run to its end (a buffer smaller than the
    // transfer, for one, shows GOOD with DID_ERROR): the call fails.
    result.transportError = EIO;
    for (const auto& e : kHostErrors) {
      if (e.status == hdr.host_status) result.transportError = e.error;
    }
    return result;
  }
  // Only the low nibble of driver_status is compared.
  const unsigned driver = hdr.driver_status & 0x0F;
  if (driver != kDriverOk && driver != kDriverSense) {
    result.transportError = driver == kDriverTimeout ? ETIMEDOUT : EIO;
  }
  return result;
}

// The first of the two files that reads as a number decides; when neither does, direct I/O stays
// off.
bool SgDirectIoAllowed(const std::string& sysfsRoot, const std::string& procRoot) {
  for (const std::string& path :
       {procRoot + "/scsi/sg/allow_dio", sysfsRoot + "/module/sg/parameters/allow_dio"}) {
    if (const auto value = sysfs::ReadNumber(path)) return *value != 0;
  }
  return false;
}

// A null buffer or zero length never fits; with mask 3, address 0x1004 and 4096 bytes fit, while
// 4098 bytes do not.
bool DirectIoFits(const void* buffer, std::size_t length, std::uint32_t alignmentMask) {
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  return buffer != nullptr && length != 0 && (address & alignmentMask) == 0 &&
         (length & alignmentMask) == 0;
}

// Retried while interrupted; returns a positive errno, or EIO when the failed call left errno at
// 0.
int FdSgIoctls::SgIo(sg_io_hdr_t& hdr) {
  int rc;
  do {
    rc = ::ioctl(fd_, SG_IO, &hdr);
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? 0 : (errno != 0 ? errno : EIO);
}

int FdSgIoctls::SetReservedSize(int bytes) {
  return ::ioctl(fd_, SG_SET_RESERVED_SIZE, &bytes) == 0 ? 0 : errno;
}

int FdSgIoctls::GetReservedSize(int& bytes) {
  return ::ioctl(fd_, SG_GET_RESERVED_SIZE, &bytes) == 0 ? 0 : errno;
}

// directIo_ starts from the settings and Execute only ever turns it off.
SgDataPath::SgDataPath(SgIoctls& ioctls, const Settings& settings)
    : ioctls_(ioctls), settings_(settings), directIo_(settings.directIoAllowed) {}

ScsiCommandResult SgDataPath::Execute(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data, std::uint32_t timeoutMs) {
  // Refused with EINVAL before any ioctl, so BuildSgIoHeader never truncates a CDB.
  if (cdb.empty() || cdb.size() > 16) {
    ScsiCommandResult result;
    result.transportError = EINVAL;
    return result;
  }
  std::uint8_t sense[sizeof(ScsiCommandResult::sense)] = {};
  sg_io_hdr_t hdr;
  BuildSgIoHeader(hdr, cdb, data, sense, sizeof(sense), timeoutMs);
  const bool direct = WantsDirectIo(data);
  if (direct) hdr.flags |= SG_FLAG_DIRECT_IO;
  int error = ioctls_.SgIo(hdr);
  // The retried header is built without SG_FLAG_DIRECT_IO; direct I/O is switched off only when
  // this copied retry succeeds, so a command that fails either way leaves it on.
  if (direct && error != 0) {
    // The kernel could not map the caller's pages (nothing was sent): the
    // same command through its own buffer decides.
    std::memset(sense, 0, sizeof(sense));
    BuildSgIoHeader(hdr, cdb, data, sense, sizeof(sense), timeoutMs);
    error = ioctls_.SgIo(hdr);
    if (error == 0) directIo_.store(false, std::memory_order_relaxed);
  } else if (direct && (hdr.info & SG_INFO_DIRECT_IO_MASK) != SG_INFO_DIRECT_IO) {
    // Copied after all (allow_dio switched off, an alignment the queue has
    // beyond sysfs's): from now on the reserved buffer takes such transfers.
    directIo_.store(false, std::memory_order_relaxed);
  }
  // A non-zero error becomes ioctl result -1, so TranslateSgIoResult reports it as the transport
  // error.
  return TranslateSgIoResult(error == 0 ? 0 : -1, error, hdr, sense);
}

// Only transfers through /dev/sgN larger than the reserved buffer are considered. For example,
// with 32 KiB reserved, an aligned 64 KiB read goes direct; an unaligned one, or any once direct
// I/O is off, asks GrowReserve for 64 KiB and is copied.
bool SgDataPath::WantsDirectIo(std::span<std::uint8_t> data) {
  if (!settings_.throughSg || data.empty()) return false;
  if (data.size() <= static_cast<std::size_t>(ReservedBytes())) return false;
  if (directIo_.load(std::memory_order_relaxed) &&
      DirectIoFits(data.data(), data.size(), settings_.alignmentMask)) {
    return true;
  }
  GrowReserve(data.size());
  return false;
}

// A negative value means the size is not known yet; the first call asks the driver and caches the
// answer.
int SgDataPath::ReservedBytes() {
  int reserved = reserved_.load(std::memory_order_relaxed);
  if (reserved < 0) {
    int bytes = 0;
    // Unknown: what sg gives every descriptor (so it is never shrunk).
    reserved = ioctls_.GetReservedSize(bytes) == 0 && bytes >= 0 ? bytes : SG_DEF_RESERVED_SIZE;
    reserved_.store(reserved, std::memory_order_relaxed);
  }
  return reserved;
}

// reserveAsked_ holds the largest size ever asked for, and reserved_ takes what the driver reports
// afterwards, not the size asked.
void SgDataPath::GrowReserve(std::size_t bytes) {
  // One attempt per size: the kernel may grant less (it halves the size until
  // the allocation succeeds), or refuse while a request uses the buffer; the
  // transfer then just gets a buffer of its own, as before.
  if (bytes <= reserveAsked_.load(std::memory_order_relaxed)) return;
  reserveAsked_.store(bytes, std::memory_order_relaxed);
  // The ioctl takes an int, so anything larger asks for INT_MAX.
  const int asked = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  if (ioctls_.SetReservedSize(asked) != 0) return;
  int granted = 0;
  if (ioctls_.GetReservedSize(granted) == 0)
    reserved_.store(std::max(granted, 0), std::memory_order_relaxed);
}

// %n must equal the name's length, so "0:0:0:0" parses while "0:0:0:0x" or "host0" do not.
std::optional<Hctl> ParseHctl(const std::string& name) {
  Hctl h;
  int consumed = 0;
  if (std::sscanf(name.c_str(), "%u:%u:%u:%u%n", &h.host, &h.channel, &h.target, &h.lun,
                  &consumed) != 4 ||
      static_cast<std::size_t>(consumed) != name.size()) {
    return std::nullopt;
  }
  return h;
}

// Empty when the device link does not resolve or its last component is not a
// host:channel:target:lun name.
std::string ScsiDeviceDir(const std::string& sysfsRoot, bool block, dev_t device) {
  const std::string dir =
      block ? sysfs::BlockDeviceDir(sysfsRoot, device) : sysfs::CharDeviceDir(sysfsRoot, device);
  // A partition's SCSI device is its disk's.
  const std::string resolved = Resolve((block ? sysfs::WholeDiskDir(dir) : dir) + "/device");
  if (resolved.empty() || !ParseHctl(BaseName(resolved))) return {};
  return resolved;
}

bool IsScsiGeneric(const std::string& sysfsRoot, dev_t device) {
  return ReadLinkBase(sysfs::CharDeviceDir(sysfsRoot, device) + "/subsystem") == "scsi_generic";
}

// The first entry of the device's block directory; empty when it has none.
std::string ScsiGenericBlockName(const std::string& sysfsRoot, dev_t device) {
  const auto names = sysfs::List(sysfs::CharDeviceDir(sysfsRoot, device) + "/device/block");
  return names.empty() ? std::string{} : names.front();
}

// The block size falls back to 512 when sysfs gives none, gives less than 512 or gives no power of
// two: 4096 stays, 520 becomes 512.
SgLimits ReadSgLimits(const std::string& scsiDeviceDir, const std::string& blockDeviceDir,
                      bool throughSg) {
  SgLimits limits;
  limits.throughSg = throughSg;
  if (!blockDeviceDir.empty()) limits.queue = sysfs::ReadQueueLimits(blockDeviceDir);
  if (!scsiDeviceDir.empty()) limits.queueDepth = sysfs::ReadNumber(scsiDeviceDir + "/queue_depth");
  limits.blockSize = static_cast<std::uint32_t>(limits.queue.logicalBlockSize.value_or(512));
  if (limits.blockSize < 512 || (limits.blockSize & (limits.blockSize - 1)) != 0)
    limits.blockSize = 512;
  return limits;
}

// For example max_hw_sectors_kb 1024 and max_sectors_kb 512 give a maximum transfer of 524288
// bytes. Tagged queuing is claimed only for a queue depth above 1; an unknown depth counts as 1.
IO_SCSI_CAPABILITIES SgCapabilities(const SgLimits& limits) {
  const auto& q = limits.queue;
  // The kernel refuses an SG_IO transfer above max_hw_sectors with EIO; stay
  // within the soft limit too.
  std::uint64_t maxTransfer = q.maxHwSectorsKb.value_or(kDefaultMaxSectorsKb) * 1024;
  if (q.maxSectorsKb) maxTransfer = std::min(maxTransfer, *q.maxSectorsKb * 1024);
  std::uint64_t request =
      scsi::PageMappedRequest(maxTransfer, q.maxSegments.value_or(kDefaultSegments));
  if (limits.throughSg) request = std::min(request, kSgDeviceCap);

  IO_SCSI_CAPABILITIES caps{};
  caps.Length = sizeof(IO_SCSI_CAPABILITIES);
  caps.MaximumTransferLength =
      static_cast<ULONG>(std::min<std::uint64_t>(maxTransfer, 0xFFFFFFFFu));
  caps.MaximumPhysicalPages = scsi::ChoosePhysicalPages(request, limits.blockSize);
  caps.SupportedAsynchronousEvents = 0;
  caps.AlignmentMask = static_cast<ULONG>(q.dmaAlignment.value_or(kDefaultDmaAlignment));
  caps.TaggedQueuing = limits.queueDepth.value_or(1) > 1 ? 1 : 0;
  caps.AdapterScansDown = 0;
  caps.AdapterUsesPio = 0;
  return caps;
}

// Lists every SCSI device on the same host as `self`, ordered by channel, target and LUN. A device
// without readable INQUIRY data is dropped unless it is `self` and `selfInquiry` stands in; with
// no `self` entry at all, one is added from `selfInquiry`, or EIO is returned when that is empty.
int BuildSgInquiryList(const std::string& sysfsRoot, const Hctl& self,
                       std::span<const std::uint8_t> selfInquiry, std::span<std::uint8_t> out,
                       std::uint32_t& bytesReturned) {
  struct Device {
    Hctl hctl;
    std::vector<std::uint8_t> inquiry;
    bool claimed;
  };
  constexpr std::size_t kMinInquiry = 36;
  constexpr std::size_t kMaxInquiry = 96;
  // Pads short INQUIRY data with zeros to 36 bytes; at most 96 bytes are read from sysfs.
  auto normalise = [](std::vector<std::uint8_t> bytes) {
    if (bytes.size() < kMinInquiry) bytes.resize(kMinInquiry, 0);
    return bytes;
  };

  std::vector<Device> devices;
  bool haveSelf = false;
  const std::string classDir = sysfsRoot + "/class/scsi_device";
  for (const std::string& name : sysfs::List(classDir)) {
    const auto hctl = ParseHctl(name);
    if (!hctl || hctl->host != self.host) continue;
    const std::string dev = classDir + "/" + name + "/device";
    auto inquiry = sysfs::ReadBytes(dev + "/inquiry", kMaxInquiry);
    const bool isSelf = *hctl == self;
    if (!inquiry || inquiry->empty()) {
      if (!isSelf || selfInquiry.empty()) continue;
      inquiry.emplace(selfInquiry.begin(), selfInquiry.end());
    }
    haveSelf = haveSelf || isSelf;
    // A device counts as claimed when its driver link exists.
    devices.push_back(
        {*hctl, normalise(std::move(*inquiry)), ::access((dev + "/driver").c_str(), F_OK) == 0});
  }
  if (!haveSelf) {
    if (selfInquiry.empty()) return EIO;
    devices.push_back({self, normalise({selfInquiry.begin(), selfInquiry.end()}), true});
  }
  std::sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
    return std::tie(a.hctl.channel, a.hctl.target, a.hctl.lun) <
           std::tie(b.hctl.channel, b.hctl.target, b.hctl.lun);
  });

  auto build = [&](const std::vector<const Device*>& chosen) {
    unsigned buses = 0;
    std::vector<scsi::InquiryListEntry> entries;
    for (const Device* d : chosen) {
      // Entries hold single bytes, so a device with a channel, target or LUN above 255 is left
      // out; buses is the highest channel plus one, capped at 255.
      if (d->hctl.channel > 0xFF || d->hctl.target > 0xFF || d->hctl.lun > 0xFF) continue;
      buses = std::max(buses, d->hctl.channel + 1);
      entries.push_back({static_cast<std::uint8_t>(d->hctl.channel),
                         static_cast<std::uint8_t>(d->hctl.target),
                         static_cast<std::uint8_t>(d->hctl.lun), d->claimed, d->inquiry});
    }
    return scsi::BuildInquiryDataList(entries, static_cast<std::uint8_t>(std::min(buses, 255u)),
                                      out, bytesReturned);
  };
  std::vector<const Device*> all;
  const Device* itself = nullptr;
  for (const auto& d : devices) {
    all.push_back(&d);
    if (d.hctl == self) itself = &d;
  }
  const int rc = build(all);
  // Only ENOSPC with `self` in the list retries, with `self` alone; any other result is returned
  // as it is.
  if (rc != ENOSPC || itself == nullptr) return rc;
  return build({itself});
}

// Bits 0-7 are the target, 8-15 the LUN and 16-23 the channel: 0x00010203 gives path 1, LUN 2,
// target 3.
ScsiAddress AddressFromIdlun(std::uint32_t idlun) {
  ScsiAddress address;
  address.pathId = static_cast<std::uint8_t>((idlun >> 16) & 0xFF);
  address.targetId = static_cast<std::uint8_t>(idlun & 0xFF);
  address.lun = static_cast<std::uint8_t>((idlun >> 8) & 0xFF);
  return address;
}

// ENOTTY for anything but a character or block device answering SG_GET_VERSION_NUM, which lets
// OpenScsiTarget try the next kind. The target keeps a close-on-exec duplicate, so the caller's
// descriptor stays the caller's.
std::unique_ptr<SgTarget> SgTarget::Open(const std::string& /*path*/, int fd, int& error,
                                         const std::string& sysfsRoot) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  int version = 0;
  if ((!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) ||
      ::ioctl(fd, SG_GET_VERSION_NUM, &version) != 0) {
    error = ENOTTY;
    return nullptr;
  }
  // A character device here is an sg device; a block device is an sd disk, whose SCSI and block
  // directories are the whole disk's.
  const bool isSg = S_ISCHR(st.st_mode);
  const std::string scsiDir = ScsiDeviceDir(sysfsRoot, !isSg, st.st_rdev);
  std::string blockDir;
  if (isSg) {
    const std::string name = ScsiGenericBlockName(sysfsRoot, st.st_rdev);
    if (!name.empty()) blockDir = sysfsRoot + "/class/block/" + name;
  } else {
    blockDir = sysfs::WholeDiskDir(sysfs::BlockDeviceDir(sysfsRoot, st.st_rdev));
  }
  SgDataPath::Settings data;
  data.throughSg = isSg;
  data.directIoAllowed = isSg && SgDirectIoAllowed(sysfsRoot);
  // The alignment mask is read once here, while Capabilities reads the limits afresh on each call.
  data.alignmentMask = static_cast<std::uint32_t>(
      ReadSgLimits(scsiDir, blockDir, isSg).queue.dmaAlignment.value_or(kDefaultDmaAlignment));
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    error = errno;
    return nullptr;
  }
  return std::unique_ptr<SgTarget>(new SgTarget(own, isSg, sysfsRoot, scsiDir, blockDir, data));
}

SgTarget::SgTarget(int fd, bool isSg, std::string sysfsRoot, std::string scsiDir,
                   std::string blockDir, const SgDataPath::Settings& data)
    : fd_(fd),
      isSg_(isSg),
      sysfsRoot_(std::move(sysfsRoot)),
      scsiDir_(std::move(scsiDir)),
      blockDir_(std::move(blockDir)),
      ioctls_(fd),
      data_(ioctls_, data) {}

// Closes the duplicate taken in Open.
SgTarget::~SgTarget() { ::close(fd_); }

ScsiCommandResult SgTarget::Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                    std::uint32_t timeoutMs) {
  return data_.Execute(cdb, data, timeoutMs);
}

// Reads sysfs anew on each call and always returns 0.
int SgTarget::Capabilities(IO_SCSI_CAPABILITIES& caps) {
  SgLimits limits = ReadSgLimits(scsiDir_, blockDir_, isSg_);
  if (blockDir_.empty()) {
    // No block device (a CD-ROM without its driver, a tape): sysfs shows no
    // queue, but the sg driver tells the queue's request limit, in bytes.
    int bytes = 0;
    if (::ioctl(fd_, BLKSECTGET, &bytes) == 0 && bytes >= 1024) {
      limits.queue.maxSectorsKb = static_cast<std::uint64_t>(bytes) / 1024;
    }
  }
  caps = SgCapabilities(limits);
  return 0;
}

int SgTarget::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  bytesReturned = 0;
  std::optional<Hctl> self;
  if (!scsiDir_.empty()) self = ParseHctl(BaseName(scsiDir_));
  if (!self) {
    // No sysfs: the address from the driver, and the device alone.
    if (isSg_) {
      sg_scsi_id id{};
      if (::ioctl(fd_, SG_GET_SCSI_ID, &id) != 0) return errno;
      self = Hctl{static_cast<unsigned>(id.host_no), static_cast<unsigned>(id.channel),
                  static_cast<unsigned>(id.scsi_id), static_cast<unsigned>(id.lun)};
    } else {
      int idlun[2] = {};
      if (::ioctl(fd_, SCSI_IOCTL_GET_IDLUN, idlun) != 0) return errno;
      const auto a = AddressFromIdlun(static_cast<std::uint32_t>(idlun[0]));
      int host = 0;  // the full host number; the id word holds only its low byte
      if (::ioctl(fd_, SCSI_IOCTL_GET_BUS_NUMBER, &host) != 0)
        host = static_cast<int>(static_cast<std::uint32_t>(idlun[0]) >> 24);
      self = Hctl{static_cast<unsigned>(host), a.pathId, a.targetId, a.lun};
    }
  }
  // The device's own INQUIRY stands in when sysfs does not have it.
  std::uint8_t inquiry[96] = {};
  std::span<const std::uint8_t> own;
  // The device is asked only when sysfs has no readable INQUIRY, and its answer counts only with
  // GOOD status, no transport error and at least 36 bytes.
  if (scsiDir_.empty() || ::access((scsiDir_ + "/inquiry").c_str(), R_OK) != 0) {
    const std::uint8_t cdb[6] = {scsi::kInquiry, 0, 0, 0, sizeof(inquiry), 0};
    const auto r = Execute(cdb, inquiry, kDefaultTimeoutMs);
    if (r.transportError == 0 && r.status == 0 && r.transferred >= 36)
      own = std::span(inquiry, r.transferred);
  }
  // Without a SCSI directory the listing is pointed away from the real sysfs, so the list is built
  // from the device's own address and INQUIRY.
  const std::string root = scsiDir_.empty() ? std::string("/nonexistent") : sysfsRoot_;
  return BuildSgInquiryList(root, *self, own, out, bytesReturned);
}

// The channel, target and LUN are cut to single bytes; a failed ioctl returns its errno.
int SgTarget::Address(ScsiAddress& address) {
  if (isSg_) {
    sg_scsi_id id{};
    if (::ioctl(fd_, SG_GET_SCSI_ID, &id) != 0) return errno;
    address.pathId = static_cast<std::uint8_t>(id.channel);
    address.targetId = static_cast<std::uint8_t>(id.scsi_id);
    address.lun = static_cast<std::uint8_t>(id.lun);
    return 0;
  }
  int idlun[2] = {};
  if (::ioctl(fd_, SCSI_IOCTL_GET_IDLUN, idlun) != 0) return errno;
  address = AddressFromIdlun(static_cast<std::uint32_t>(idlun[0]));
  return 0;
}

// An sg device is measured through its block device node, opened read-only and non-blocking.
// Blocks are size / logical block size, e.g. 1000204886016 / 512 = 1953525168; CHS values pass
// only when heads and sectors are both non-zero, and a missing removable file counts as fixed.
int SgTarget::Geometry(DISK_GEOMETRY& geometry) {
  int blockFd = fd_;
  int opened = -1;
  if (isSg_) {
    if (blockDir_.empty()) return ENXIO;
    opened = ::open(("/dev/" + BaseName(blockDir_)).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (opened < 0) return errno;
    blockFd = opened;
  }
  int logical = 0;
  std::uint64_t size = 0;
  hd_geometry chs{};
  int rc = 0;
  if (::ioctl(blockFd, BLKSSZGET, &logical) != 0 || ::ioctl(blockFd, BLKGETSIZE64, &size) != 0) {
    rc = errno;
  } else if (logical <= 0) {
    rc = EIO;
  }
  const bool haveChs =
      rc == 0 && ::ioctl(blockFd, HDIO_GETGEO, &chs) == 0 && chs.heads != 0 && chs.sectors != 0;
  // Closed before either result is returned, so the opened node never outlives the call.
  if (opened >= 0) ::close(opened);
  if (rc != 0) return rc;
  const bool removable = sysfs::ReadNumber(blockDir_ + "/removable").value_or(0) != 0;
  geometry = scsi::DiskGeometry(size / static_cast<std::uint64_t>(logical),
                                static_cast<std::uint32_t>(logical), removable,
                                haveChs ? chs.heads : 0, haveChs ? chs.sectors : 0);
  return 0;
}

}  // namespace platform::sg
