/*
 * Reads sysfs attributes through ReadBytes, on which ReadText (trailing blanks, line breaks and
 * NULs trimmed) and ReadNumber (strtoull on that text) build, so a file that cannot be opened or
 * read becomes nullopt rather than an error. Device directories are built as <root>/dev/block or
 * <root>/dev/char plus MAJ:MIN, and a partition is mapped to its disk by going up one directory.
 * ReadDiskIdentity and ReadQueueLimits combine these readers, and a missing attribute just leaves
 * its field empty or unset. Nothing is cached: every call reads the files again.
 */
#include "sysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "target_common.h"

namespace platform::sysfs {

namespace {

// Closes the descriptor on every path out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string DeviceNumbers(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadBytes(const std::string& path, std::size_t limit) {
  // O_CLOEXEC keeps the descriptor out of any program started by exec while it is open.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) return std::nullopt;
  // The buffer takes the full `limit` up front and is shrunk to what was read; a zero limit gives
  // an empty vector without reading.
  std::vector<std::uint8_t> bytes(limit);
  std::size_t have = 0;
  // read may return fewer bytes than asked, hence the loop; it ends at end of file (n == 0) or at
  // `limit`, so a longer attribute is cut off silently.
  while (have < limit) {
    const ssize_t n = ::read(file.fd, bytes.data() + have, limit - have);
    if (n < 0) {
      // A read interrupted by a signal is retried; any other error discards what was already read.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

std::optional<std::string> ReadText(const std::string& path, std::size_t limit) {
  auto bytes = ReadBytes(path, limit);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // Only the end is trimmed: leading blanks stay, which is why ReadNumber and ReadDiskIdentity
  // skip them themselves.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::optional<std::uint64_t> ReadNumber(const std::string& path) {
  // 64 bytes holds any 64-bit value, whether in 20 decimal digits or 0x plus 16 hex digits.
  auto text = ReadText(path, 64);
  if (!text || text->empty()) return std::nullopt;
  const char* begin = text->c_str();
  while (*begin == ' ') ++begin;
  // strtoull would accept "-1" and negate it to 2^64-1, so a minus sign is rejected here, as is a
  // text of spaces only.
  if (*begin == '-' || *begin == '\0') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  // Base 0 also reads a leading 0 as octal: "010" gives 8.
  const unsigned long long value = std::strtoull(begin, &end, 0);
  // errno catches overflow (ERANGE), and *end != '\0' rejects trailing text such as "512k".
  if (errno != 0 || end == begin || *end != '\0') return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::vector<std::string> List(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives no order, so the names are sorted bytewise, which puts "sda10" before "sda2".
  std::sort(names.begin(), names.end());
  return names;
}

std::string BlockDeviceDir(const std::string& root, dev_t device) {
  return root + "/dev/block/" + DeviceNumbers(device);
}

std::string CharDeviceDir(const std::string& root, dev_t device) {
  return root + "/dev/char/" + DeviceNumbers(device);
}

bool IsPartition(const std::string& deviceDir) {
  return ::access((deviceDir + "/partition").c_str(), F_OK) == 0;
}

// The ".." stays in the path for the kernel to resolve on open, so it leads up from wherever the
// MAJ:MIN symlink points.
std::string WholeDiskDir(const std::string& deviceDir) {
  // A partition's directory sits inside its disk's directory.
  return IsPartition(deviceDir) ? deviceDir + "/.." : deviceDir;
}

namespace {

using scsi::InquiryText;

// The translation's product revision: after the right-hand padding of the
// 8-byte firmware revision, its last four bytes.
std::string LastFour(const std::string& firmware) {
  // Example: "12345" pads to "12345   ", trailing blanks stop at 5, giving "2345"; "1.0" stops at
  // 4 and gives "1.0 ".
  std::string field = firmware.substr(0, 8);
  field.resize(8, ' ');
  std::size_t end = field.size();
  while (end > 4 && field[end - 1] == ' ') --end;
  return field.substr(end - 4, 4);
}

// A bus's numeric vendor ID (virtio's "0x1af4") is no vendor name.
bool IsNumber(const std::string& text) {
  // "0x" alone, with no digit after it, is not counted as a number.
  return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// The serial number of a SCSI unit serial number page image.
std::optional<std::string> SerialOfPage80(const std::string& path) {
  const auto page = ReadBytes(path, 256);
  // Byte 1 is the page code and must be 0x80; bytes 2 and 3 hold the page length, big-endian.
  if (!page || page->size() < 4 || (*page)[1] != 0x80) return std::nullopt;
  // The stated length is clamped to what was read: a header claiming 40 bytes with only 20 after
  // it yields 20.
  const std::size_t length =
      std::min<std::size_t>((std::size_t{(*page)[2]} << 8 | (*page)[3]), page->size() - 4);
  return std::string(page->begin() + 4, page->begin() + 4 + static_cast<std::ptrdiff_t>(length));
}

}  // namespace

DiskIdentity ReadDiskIdentity(const std::string& diskDir) {
  constexpr std::size_t kSerialLimit = 252;  // what one VPD page of 255 bytes holds
  DiskIdentity identity;
  const std::string device = diskDir + "/device/";
  // A namespace has its ID; its controller (or, with multipathing, its
  // subsystem) is the device behind it.
  if (ReadText(diskDir + "/nsid") && ReadText(device + "firmware_rev")) {
    identity.vendor = "NVMe";
    identity.product = InquiryText(ReadText(device + "model").value_or(""), 16);
    // firmware_rev was already read successfully by the condition above, which is what the
    // dereference relies on.
    identity.revision = InquiryText(LastFour(*ReadText(device + "firmware_rev")), 4);
    identity.serial = InquiryText(ReadText(device + "serial").value_or(""), kSerialLimit);
    // The translation's page holds the whole 20-byte field, padded.
    if (!identity.serial.empty() && identity.serial.size() < 20) identity.serial.resize(20, ' ');
    return identity;
  }
  // The vendor stays empty when the attribute is unreadable or is a numeric bus ID.
  if (auto vendor = ReadText(device + "vendor"); vendor && !IsNumber(*vendor)) {
    identity.vendor = InquiryText(*vendor, 8);
  }
  identity.product = InquiryText(ReadText(device + "model").value_or(""), 16);
  identity.revision = InquiryText(ReadText(device + "rev").value_or(""), 4);
  // The VPD page image takes precedence over the disk's own serial attribute.
  auto serial = SerialOfPage80(device + "vpd_pg80");
  if (!serial) serial = ReadText(diskDir + "/serial");
  // Serial numbers are often padded on the left.
  std::string text = serial.value_or("");
  // An all-blank serial is erased entirely; "   ABC" becomes "ABC".
  text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size()
                                                                 : text.find_first_not_of(' '));
  identity.serial = InquiryText(text, kSerialLimit);
  return identity;
}

QueueLimits ReadQueueLimits(const std::string& deviceDir) {
  const std::string queue = WholeDiskDir(deviceDir) + "/queue/";
  QueueLimits limits;
  limits.maxSectorsKb = ReadNumber(queue + "max_sectors_kb");
  limits.maxHwSectorsKb = ReadNumber(queue + "max_hw_sectors_kb");
  limits.maxSegments = ReadNumber(queue + "max_segments");
  limits.dmaAlignment = ReadNumber(queue + "dma_alignment");
  limits.logicalBlockSize = ReadNumber(queue + "logical_block_size");
  limits.physicalBlockSize = ReadNumber(queue + "physical_block_size");
  // Any nonzero value counts as rotational; a missing attribute leaves the field unset.
  if (auto rotational = ReadNumber(queue + "rotational")) limits.rotational = *rotational != 0;
  // Any other write_cache text leaves writeBack unset.
  if (auto cache = ReadText(queue + "write_cache")) {
    if (*cache == "write back") limits.writeBack = true;
    if (*cache == "write through") limits.writeBack = false;
  }
  return limits;
}

}  // namespace platform::sysfs
