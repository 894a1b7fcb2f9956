// The process's own Drives key: read from the settings hive whenever a
// device path is opened or sized, and QueryDosDeviceA for the options block.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "drive_map.h"
#include "lun_file.h"
#include "platform/nt.h"
#include "platform/process.h"

namespace platform::drives {

namespace {

// Warns at most once per process, and only if stat succeeds and the hive's mode lets group or
// others read it. The mode is checked before the flag is set, so a hive with owner-only access
// never uses up the warning. The atomic exchange keeps the warning to one print across threads.
void WarnOnceIfOthersMayRead(const std::string& hivePath) {
  static std::atomic<bool> warned{false};
  struct stat st {};
  if (::stat(hivePath.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  if (warned.exchange(true)) return;
  std::fprintf(stderr,
               "kelvarin: warning: %s holds an iSCSI secret and may be read by group or others; "
               "make it readable by its owner only (chmod 600)\n",
               Shown(hivePath).c_str());
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed, and gethostname is given one byte less than its size, so the last byte
  // always ends the string even when the name is cut. On failure an empty name goes to
  // DefaultInitiatorName.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// As libiscsi does for a URL without credentials.
void TakeCredentialsFromEnvironment(IscsiUrl& url) {
  auto variable = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
  };
  // Environment credentials are taken only as a pair. A user with no password, or a password with
  // no user, leaves the URL as it was.
  if (url.user.empty()) {
    const std::string user = variable("LIBISCSI_CHAP_USERNAME");
    const std::string secret = variable("LIBISCSI_CHAP_PASSWORD");
    if (!user.empty() && !secret.empty()) {
      url.user = user;
      url.secret = secret;
    }
  }
  // Target credentials are taken only when an initiator user exists, which may have been set just
  // above, and no target user is given yet.
  if (url.targetUser.empty() && !url.user.empty()) {
    const std::string user = variable("LIBISCSI_CHAP_TARGET_USERNAME");
    const std::string secret = variable("LIBISCSI_CHAP_TARGET_PASSWORD");
    if (!user.empty() && !secret.empty()) {
      url.targetUser = user;
      url.targetSecret = secret;
    }
  }
}

bool EnvironmentHoldsSecret() {
  // Only the password variables count, and a variable that is set but empty does not.
  for (const char* name : {"LIBISCSI_CHAP_PASSWORD", "LIBISCSI_CHAP_TARGET_PASSWORD"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

void GuardSecretsOf(const hive::Key& root) {
  if (ReadDriveMap(root).holdsSecret || EnvironmentHoldsSecret()) ForbidCoreDumps();
}

MappedDrive LookUpDrive(const std::string& devicePath) {
  MappedDrive drive;
  std::shared_ptr<const hive::Key> root;
  // Without a readable hive there is no mapping; the settings say why.
  if (hive::LoadSettingsHive(root) != 0) return drive;
  const DriveMap map = ReadDriveMap(*root);
  if (map.holdsSecret) WarnOnceIfOthersMayRead(hive::SettingsHivePath());
  const std::vector<std::uint8_t>* bytes = FindDrive(map, devicePath);
  if (bytes == nullptr) return drive;

  const DriveValue value = ParseDriveValue(*bytes);
  drive.mapped = true;
  drive.shown = value.shown;
  drive.error = value.error;
  // A value that fails to parse still counts as mapped, so QueryDosDeviceA reports its text rather
  // than ENOENT.
  if (drive.error != 0) return drive;
  if (!value.iscsi) {
    drive.path = DevicePathOf(value.text);
    drive.shown = Shown(drive.path);  // the path that is opened
    return drive;
  }
  drive.iscsi = value.url;
  TakeCredentialsFromEnvironment(*drive.iscsi);
  // This check runs after the environment is read, because secrets may come from there and not
  // from the hive.
  if (!drive.iscsi->secret.empty() || !drive.iscsi->targetSecret.empty()) ForbidCoreDumps();
  if (map.initiatorName) {
    // The stored bytes may end in a NUL. The name is the text up to the first zero byte, or all
    // the bytes if there is none.
    const auto nul = std::find(map.initiatorName->begin(), map.initiatorName->end(), 0);
    drive.initiatorName.assign(map.initiatorName->begin(), nul);
    if (!ValidInitiatorName(drive.initiatorName)) drive.error = EINVAL;
  } else {
    drive.initiatorName = DefaultInitiatorName(HostName());
  }
  if (map.commandTimeout) {
    const std::uint32_t seconds = CommandTimeoutSeconds(*map.commandTimeout);
    // A result of 0 marks the value as invalid. Otherwise, for example, 30 seconds becomes 30000
    // ms.
    if (seconds == 0) drive.error = EINVAL;
    drive.commandTimeoutMs = seconds * 1000;
  }
  return drive;
}

}  // namespace platform::drives

namespace platform {

namespace {
// This is null until InstallNetworkLunOpener stores one, and it is atomic so that installing and
// opening may happen on different threads.
std::atomic<NetworkLunOpener> networkLunOpener{nullptr};
}  // namespace

void InstallNetworkLunOpener(NetworkLunOpener opener) { networkLunOpener.store(opener); }

std::unique_ptr<ScsiTarget> OpenNetworkLun(const drives::MappedDrive& drive, LunFile*& file,
                                           int& error) {
  // `file` is cleared first, so a failed call never leaves a stale pointer with the caller.
  file = nullptr;
  const NetworkLunOpener opener = networkLunOpener.load();
  if (opener == nullptr) {
    error = EPROTONOSUPPORT;
    return nullptr;
  }
  return opener(drive, file, error);
}

}  // namespace platform

DWORD QueryDosDeviceA(const char* deviceName, char* targetPath, DWORD size) {
  // A null targetPath is allowed only with size 0. For a mapped drive that then fails with ERANGE,
  // since the terminating NUL alone needs one byte.
  if (deviceName == nullptr || *deviceName == '\0' || (targetPath == nullptr && size != 0)) {
    SetLastError(EINVAL);
    return 0;
  }
  try {
    const auto drive = platform::drives::LookUpDrive(platform::drives::DevicePathOf(deviceName));
    if (!drive.mapped) {
      SetLastError(ENOENT);
      return 0;
    }
    // `size` must also hold the NUL. For example, "/dev/sdb" (8 characters) needs a size of 9, and
    // 9 is returned.
    if (drive.shown.size() + 1 > size) {
      SetLastError(ERANGE);
      return 0;
    }
    std::memcpy(targetPath, drive.shown.c_str(), drive.shown.size() + 1);
    return static_cast<DWORD>(drive.shown.size() + 1);
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return 0;
  }
}
