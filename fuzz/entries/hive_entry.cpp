// The settings hive as the driver reads it: the file is parsed afresh by the
// open of "SOFTWARE", and each of the nine values is copied into storage of
// exactly its size, so a read past a value's storage shows up at once.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_entries.h"
#include "kelvarin.h"
#include "platform/nt.h"

namespace fuzzentry {
namespace {

int hiveFd = -1;

struct Setting {
  const char* name;
  DWORD size;
};
constexpr Setting kSettings[] = {
    {"NumberOfThreads", 4},    {"ShowDefectList", 4}, {"DebugOutput", 4},
    {"SameSectorIo", 4},       {"DriveToTest", 16},   {"ShowCacheSpeed", 4},
    {"NumberOfIoRequests", 4}, {"SoftwareIo", 4},     {"SingleStepInKBytes", 4},
};

}  // namespace

// The hive lives in an anonymous memory file: nothing is left on disk, and
// the registry calls open it by its /proc path like any other file.
void InitHive() {
  if (hiveFd >= 0) return;
  hiveFd = memfd_create("kelvarin-hive", MFD_CLOEXEC);
  if (hiveFd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  const std::string path = "/proc/self/fd/" + std::to_string(hiveFd);
  setenv("KELVARIN_REGISTRY", path.c_str(), 1);
}

int Hive(const std::uint8_t* data, std::size_t size) {
  InitHive();
  if (ftruncate(hiveFd, 0) != 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = pwrite(hiveFd, data + written, size - written, static_cast<off_t>(written));
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }

  HKEY software = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software) != ERROR_SUCCESS) {
    return 0;
  }
  HKEY kelvarin = nullptr;
  if (RegOpenKeyExA(software, "Kelvarin", 0, KEY_READ, &kelvarin) == ERROR_SUCCESS) {
    for (const Setting& setting : kSettings) {
      auto storage = std::make_unique<BYTE[]>(setting.size);
      DWORD type = 0;
      DWORD length = setting.size;
      // The numbers are read as the driver reads them: a string is refused.
      const LONG result =
          setting.size == 16
              ? RegQueryValueExA(kelvarin, setting.name, nullptr, &type, storage.get(), &length)
              : RegQueryNumberValueA(kelvarin, setting.name, &type, storage.get(), &length);
      if (result == ERROR_SUCCESS && setting.size == 16) {
        // The device path from a name that may fill its storage without a NUL.
        char path[28];
        BuildDevicePath(reinterpret_cast<const char*>(storage.get()), setting.size, path,
                        sizeof path);
        if (std::strlen(path) >= sizeof path) std::abort();
      }
    }
    RegCloseKey(kelvarin);
  }
  RegCloseKey(software);
  return 0;
}

}  // namespace fuzzentry
