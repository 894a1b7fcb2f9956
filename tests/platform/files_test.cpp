// Opening, reading, positioning and writing through handles; the size of a
// drive; the test-device seam's file side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "handle.h"
#include "platform/nt.h"
#include "test_kit.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// The open flags of a descriptor of this process, from /proc/self/fdinfo.
int OpenFlags(int fd) {
  // The fdinfo flags line holds the open flags in octal, hence base 8. substr(6) skips "flags:",
  // and stol skips the whitespace that follows. rfind at position 0 is a prefix test.
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags:", 0) == 0)
      return static_cast<int>(std::stol(line.substr(6), nullptr, 8));
  }
  ADD_FAILURE() << "no flags for fd " << fd;
  return -1;
}

bool DirectOpenWorks(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECT);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// Writes a one-byte file in the directory, tries to open it with O_DIRECT, and removes it, so the
// test can learn whether that filesystem accepts direct I/O.
bool DirectIoSupported(const std::string& dir) {
  const std::string probe = dir + "/direct-probe";
  WriteText(probe, "x");
  const bool works = DirectOpenWorks(probe);
  unlink(probe.c_str());
  return works;
}

HANDLE OpenExisting(const std::string& path, DWORD access = GENERIC_READ, DWORD flags = 0) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

// CREATE_NEW with no sharing, used to write a new file through a handle.
HANDLE CreateNew(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

class Files : public testing::Test {
 protected:
  // Each test gets its own temporary directory.
  TempDir dir_;
};

TEST_F(Files, OpenExistingIsReadOnlyWhateverAccessIsAsked) {
  const std::string path = dir_.File("disk.img");
  WriteText(path, "original");
  // Write access is requested, yet the descriptor must be read-only and close-on-exec.
  HANDLE handle = OpenExisting(path, GENERIC_READ | GENERIC_WRITE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_EQ(handle->kind, PlatformHandle::Kind::Device);
  auto* device = static_cast<platform::DeviceHandle*>(handle);
  EXPECT_EQ(OpenFlags(device->fd) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(OpenFlags(device->fd) & O_CLOEXEC, 0);
  // The descriptor itself refuses writes.
  EXPECT_EQ(write(device->fd, "x", 1), -1);
  // written starts at 99 so the test can see that a failed write sets it to 0.
  DWORD written = 99;
  EXPECT_EQ(WriteFile(handle, "changed", 7, &written, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(CloseHandle(handle), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(path), "original");
}

// Direct I/O where the filesystem has it; a filesystem without it (tmpfs)
// gets a buffered open instead of a failure.
TEST(NoBuffering, OpensWithDirectIoWhereTheFilesystemAllows) {
  std::vector<std::string> bases = {testing::TempDir()};
  struct stat st {};
  // /dev/shm is added only if it is a writable directory. The expected O_DIRECT flag comes from a
  // probe in the same directory, so the test holds whether or not direct I/O is available there.
  if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0) {
    bases.push_back("/dev/shm/");
  }
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    TempDir dir(base);
    const std::string path = dir.File("disk.img");
    WriteText(path, std::string(4096, 'a'));
    HANDLE handle = OpenExisting(path, GENERIC_READ, FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    auto* device = static_cast<platform::DeviceHandle*>(handle);
    EXPECT_EQ((OpenFlags(device->fd) & O_DIRECT) != 0, DirectIoSupported(dir.path()));
    EXPECT_EQ(OpenFlags(device->fd) & O_ACCMODE, O_RDONLY);
    CloseHandle(handle);
  }
}

TEST(NoBuffering, FallsBackToBufferedWhereDirectIoIsRefused) {
  const std::string path = "/proc/version";  // procfs refuses O_DIRECT with EINVAL
  // The fallback can only be tested where the direct open actually fails.
  if (DirectOpenWorks(path)) GTEST_SKIP() << "procfs accepts O_DIRECT here";
  HANDLE handle = OpenExisting(path, GENERIC_READ, FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  auto* device = static_cast<platform::DeviceHandle*>(handle);
  EXPECT_EQ(OpenFlags(device->fd) & O_DIRECT, 0);
  char buffer[5];
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &read, nullptr), 1);
  // /proc/version starts with the kernel name, so the buffered handle must read those five bytes.
  EXPECT_EQ(std::string(buffer, read), "Linux");
  CloseHandle(handle);
}

struct OpenFailure {
  const char* name;
  std::string path;
  DWORD disposition;
  int error;
};

TEST_F(Files, OpenFailuresGiveTheirErrno) {
  const std::string existing = dir_.File("results.rst");
  WriteText(existing, "old");
  const OpenFailure cases[] = {
      {"missing file", dir_.File("missing"), OPEN_EXISTING, ENOENT},
      {"directory", dir_.path(), OPEN_EXISTING, EISDIR},
      {"CREATE_NEW in a missing directory", dir_.File("no/such"), CREATE_NEW, ENOENT},
      {"unsupported disposition", existing, 2 /* CREATE_ALWAYS */, EINVAL},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    HANDLE handle = CreateFileA(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                c.disposition, 0, nullptr);
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
  }
  EXPECT_EQ(testsupport::ReadFileBytes(existing), "old");
}

// The names in the test directory.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // The names are sorted so the comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Files, CreateNewWritesAFreshFile) {
  const std::string path = dir_.File("kelvarin.rst");
  HANDLE handle = CreateNew(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const std::string data(100000, 'r');
  DWORD written = 0;
  EXPECT_EQ(WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr), 1);
  EXPECT_EQ(written, data.size());
  // Nothing carries the name before the file is published.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(FlushFileBuffers(handle), 1);
  // The data reach the name only through PublishNewFile, after the flush.
  EXPECT_EQ(PublishNewFile(handle), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(path), data);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"kelvarin.rst"});

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = umask(0);
  umask(mask);
  // A published file gets mode 0666 minus the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A second file of that name is refused when published; the first stays.
  handle = CreateNew(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteFile(handle, "other", 5, &written, nullptr), 1);
  SetLastError(0);
  // Opening a new file under a name that already exists succeeds. Publishing it fails with EEXIST,
  // and its temporary file is removed, so the directory again holds only the first file.
  EXPECT_EQ(PublishNewFile(handle), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));
  EXPECT_EQ(testsupport::ReadFileBytes(path), data);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"kelvarin.rst"});
}

TEST_F(Files, NewFileClosedUnpublishedLeavesNothing) {
  const std::string path = dir_.File("kelvarin.rst");
  HANDLE handle = CreateNew(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_EQ(WriteFile(handle, "partial", 7, &written, nullptr), 1);
  // The data goes to a file of its own beside the name, never to the name.
  const auto during = Names(dir_.path());
  ASSERT_EQ(during.size(), 1u);
  // The only entry is the name followed by a dot and a suffix, so the data live in a file beside
  // the target name.
  EXPECT_EQ(during[0].rfind("kelvarin.rst.", 0), 0u) << during[0];
  EXPECT_EQ(CloseHandle(handle), 1);
  // Closing without publishing removes that file.
  EXPECT_TRUE(Names(dir_.path()).empty());
}

TEST_F(Files, OnlyNewFilesAreFlushedOrPublished) {
  const std::string path = dir_.File("disk.img");
  WriteText(path, "original");
  HANDLE device = OpenExisting(path);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  // Null, INVALID_HANDLE_VALUE and an opened device handle are all refused with EBADF. Only a
  // handle from CreateNew can be flushed or published.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, device}) {
    SetLastError(0);
    EXPECT_EQ(FlushFileBuffers(handle), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    SetLastError(0);
    EXPECT_EQ(PublishNewFile(handle), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  }
  EXPECT_EQ(CloseHandle(device), 1);
  EXPECT_EQ(testsupport::ReadFileBytes(path), "original");
}

// A sparse file larger than 4 GiB with marks just below and above the 4 GiB line.
class LargeFile : public Files {
 protected:
  void SetUp() override {
    path_ = dir_.File("big.img");
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes the file sparse, so no 5 GiB is actually written. A filesystem that refuses
    // it skips the test instead of failing it.
    if (ftruncate(fd, kSize) != 0) {
      close(fd);
      GTEST_SKIP() << "filesystem cannot hold a sparse 5 GiB file";
    }
    // "below" ends exactly at 4 GiB. "above4GiB" starts 4096 bytes past it, and "tail" fills the
    // last four bytes.
    ASSERT_EQ(pwrite(fd, "below", 5, kFourGiB - 5), 5);
    ASSERT_EQ(pwrite(fd, "above4GiB", 9, kFourGiB + 4096), 9);
    ASSERT_EQ(pwrite(fd, "tail", 4, kSize - 4), 4);
    close(fd);
  }
  static constexpr off_t kFourGiB = off_t{1} << 32;
  static constexpr off_t kSize = kFourGiB + (off_t{1} << 30);
  std::string path_;
};

TEST_F(LargeFile, PositionAndReadPastFourGiB) {
  HANDLE handle = OpenExisting(path_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // The target 4 GiB + 4096 splits into high 1 and low 4096. The call returns the low 32 bits of
  // the new position and writes the high half back.
  const std::uint64_t target = static_cast<std::uint64_t>(kFourGiB) + 4096;
  LONG high = static_cast<LONG>(target >> 32);
  EXPECT_EQ(SetFilePointer(handle, static_cast<LONG>(target & 0xFFFFFFFFu), &high, FILE_BEGIN),
            4096u);
  EXPECT_EQ(high, 1);
  char buffer[9];
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &read, nullptr), 1);
  EXPECT_EQ(read, sizeof buffer);
  EXPECT_EQ(std::string(buffer, read), "above4GiB");

  // The low half alone is a distance below 4 GiB; 0xFFFFFFFB needs the high half 0.
  high = 0;
  // The offset 0xFFFFFFFB is 4 GiB − 5, where "below" starts.
  EXPECT_EQ(SetFilePointer(handle, static_cast<LONG>(0xFFFFFFFBu), &high, FILE_BEGIN), 0xFFFFFFFBu);
  char below[5];
  EXPECT_EQ(ReadFile(handle, below, sizeof below, &read, nullptr), 1);
  EXPECT_EQ(std::string(below, read), "below");
  CloseHandle(handle);
}

TEST_F(LargeFile, ReadAtTheEndGivesWhatIsLeftThenNothing) {
  HANDLE handle = OpenExisting(path_);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // Four bytes are left, so a 64-byte read returns 4. The next read succeeds with 0, which is how
  // end of file shows.
  const std::uint64_t target = static_cast<std::uint64_t>(kSize) - 4;
  LONG high = static_cast<LONG>(target >> 32);
  SetFilePointer(handle, static_cast<LONG>(target & 0xFFFFFFFFu), &high, FILE_BEGIN);
  char buffer[64];
  DWORD read = 99;
  EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &read, nullptr), 1);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(std::string(buffer, read), "tail");
  EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &read, nullptr), 1);
  EXPECT_EQ(read, 0u);
  CloseHandle(handle);
}

TEST_F(Files, SetFilePointerRefusesRelativeAndNegative) {
  const std::string path = dir_.File("f");
  WriteText(path, "0123456789");
  HANDLE handle = OpenExisting(path);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // A relative move is refused. The failure return 0xFFFFFFFF comes with EINVAL.
  EXPECT_EQ(SetFilePointer(handle, 2, nullptr, 1 /* FILE_CURRENT */), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  // With no high half, -1 is a negative distance and is refused.
  EXPECT_EQ(SetFilePointer(handle, -1, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  EXPECT_EQ(SetFilePointer(handle, 7, nullptr, FILE_BEGIN), 7u);
  char buffer[3];
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handle, buffer, 3, &read, nullptr), 1);
  EXPECT_EQ(std::string(buffer, read), "789");
  CloseHandle(handle);
}

// A FIFO delivers the data in pieces; ReadFile still returns the whole count.
TEST_F(Files, ReadFileCollectsShortReads) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string device = dir_.File("test-device");
  // The test device has no SCSI target, since the factory returns null. Its file side is the FIFO.
  platform::AttachTestDevice(
      device, [] { return std::unique_ptr<platform::ScsiTarget>(); }, fifo);
  std::thread writer([&fifo] {
    // The writer's open blocks until a reader opens the FIFO, here through the handle opened
    // below.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // Ten pieces of 10 bytes, 'a' to 'j', are written 5 ms apart. The single ReadFile of 100 bytes
    // must keep reading until it has all of them.
    for (char c = 'a'; c <= 'j'; ++c) {
      const std::string piece(10, c);
      if (write(fd, piece.data(), piece.size()) != 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fd);
  });
  HANDLE handle = OpenExisting(device);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  std::string buffer(100, '\0');
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handle, buffer.data(), 100, &read, nullptr), 1);
  EXPECT_EQ(read, 100u);
  EXPECT_EQ(buffer.substr(0, 10), std::string(10, 'a'));
  EXPECT_EQ(buffer.substr(90), std::string(10, 'j'));
  // The writer is joined before the handle is closed, so the FIFO keeps its reader while the
  // writer runs.
  writer.join();
  CloseHandle(handle);
  platform::DetachTestDevice(device);
}

TEST_F(Files, TestDeviceFileSide) {
  const std::string image = dir_.File("image");
  WriteText(image, "image data");
  const std::string withFile = dir_.File("dev-with-file");
  const std::string withoutFile = dir_.File("dev-without-file");
  // The factory returns no SCSI target, so these devices test only the file side.
  auto noTarget = [] { return std::unique_ptr<platform::ScsiTarget>(); };
  platform::AttachTestDevice(withFile, noTarget, image);
  platform::AttachTestDevice(withoutFile, noTarget);

  HANDLE handle = OpenExisting(withFile);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  char buffer[5];
  DWORD read = 0;
  EXPECT_EQ(ReadFile(handle, buffer, 5, &read, nullptr), 1);
  EXPECT_EQ(std::string(buffer, read), "image");
  CloseHandle(handle);

  // No file-level twin: the file-level calls fail with ENXIO, the open does not.
  handle = OpenExisting(withoutFile);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadFile(handle, buffer, 5, &read, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENXIO));
  EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENXIO));
  CloseHandle(handle);

  platform::DetachTestDevice(withFile);
  platform::DetachTestDevice(withoutFile);
  // After detaching, the path no longer opens and the error is ENOENT.
  EXPECT_EQ(OpenExisting(withFile), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST(Handles, BadHandlesAreEbadf) {
  char buffer[4];
  DWORD count = 0;
  // Null and INVALID_HANDLE_VALUE are refused with EBADF by close, read, write and positioning
  // alike.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_EQ(CloseHandle(handle), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(ReadFile(handle, buffer, 4, &count, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(WriteFile(handle, buffer, 4, &count, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  }
}

DWORD Idle(void*) { return 0; }

TEST(Handles, ThreadHandlesAreNotFiles) {
  // A thread handle is a valid handle, but not one that can be read or written. It can still be
  // closed.
  HANDLE thread = CreateThread(nullptr, 0, Idle, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  char buffer[4];
  DWORD count = 0;
  EXPECT_EQ(ReadFile(thread, buffer, 4, &count, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  EXPECT_EQ(WriteFile(thread, buffer, 4, &count, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  EXPECT_EQ(CloseHandle(thread), 1);
}

TEST_F(Files, DiskSizeOfAFile) {
  const std::string path = dir_.File("disk.img");
  WriteText(path, std::string(123456, 'd'));
  // The outputs start nonzero. Only total is checked, and it must equal the file's byte size.
  ULONGLONG freeToCaller = 1, total = 0, totalFree = 1;
  ASSERT_EQ(GetDiskFreeSpaceExA(path.c_str(), &freeToCaller, &total, &totalFree), 1);
  EXPECT_EQ(total, 123456u);
  // Null outputs are allowed.
  EXPECT_EQ(GetDiskFreeSpaceExA(path.c_str(), nullptr, nullptr, nullptr), 1);
}

TEST_F(Files, DiskSizeFailures) {
  ULONGLONG total = 0;
  // A directory has no disk size and gets ENOTBLK.
  EXPECT_EQ(GetDiskFreeSpaceExA(dir_.path().c_str(), nullptr, &total, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTBLK));
  EXPECT_EQ(GetDiskFreeSpaceExA(dir_.File("missing").c_str(), nullptr, &total, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  // A bare name is looked up under /dev.
  EXPECT_EQ(GetDiskFreeSpaceExA("kelvarin-no-such-device", nullptr, &total, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  // The bare name "null" resolves to /dev/null, a character device, so the error is ENOTBLK rather
  // than ENOENT.
  EXPECT_EQ(GetDiskFreeSpaceExA("null", nullptr, &total, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTBLK));
}

}  // namespace
