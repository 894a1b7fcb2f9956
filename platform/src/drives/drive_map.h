// The Drives key of the settings hive: short names that stand for a device or
// file path, or for an iSCSI LUN in libiscsi's URL form
//   iscsi://[<user>[%<secret>]@]<host>[:<port>]/<target-iqn>/<lun>[?<arguments>]
// The parsers are pure functions of the text, so that they can be tested and
// fuzzed apart from the hive file and the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hive.h"

namespace platform::drives {

// The key, under HKEY_LOCAL_MACHINE.
inline constexpr char kDrivesKeyPath[] = "SOFTWARE\\Kelvarin\\Drives";
// The value that names this initiator. Longer than any DriveToTest can be,
// so that no drive name can mean it.
inline constexpr char kInitiatorNameValue[] = "IscsiInitiatorName";
// The value that bounds how long one iSCSI command may wait for its answer,
// in seconds (a dword); a name no drive can have either.
inline constexpr char kCommandTimeoutValue[] = "IscsiCommandTimeout";
// A user-space initiator has no path to fail over to: a target that does not
// answer within this long is taken as gone.
inline constexpr std::uint32_t kDefaultCommandTimeoutSeconds = 30;
inline constexpr std::uint32_t kMaxCommandTimeoutSeconds = 3600;
// The longest value taken as what a name stands for.
inline constexpr std::size_t kMaxValueLength = 4095;
// libiscsi keeps a URL, and each name of it, in 255 characters.
inline constexpr std::size_t kMaxUrlLength = 255;
// iSCSI names are at most 223 bytes long.
inline constexpr std::size_t kMaxIscsiNameLength = 223;
inline constexpr std::uint16_t kDefaultIscsiPort = 3260;
// The LUN goes into the 8-bit LUN field of the request records.
inline constexpr std::uint32_t kMaxLun = 255;

enum class HeaderDigest { None, Crc32c };

struct IscsiUrl {
  std::string host;  // a name or an address; an IPv6 address without its brackets
  bool ipv6 = false;
  std::uint16_t port = kDefaultIscsiPort;
  std::string target;  // the target's iSCSI name, %XX escapes decoded
  std::uint32_t lun = 0;
  std::string user;  // CHAP: the user and the secret, both or neither
  std::string secret;
  std::string targetUser;  // mutual CHAP: how the target names itself, and its secret
  std::string targetSecret;
  std::optional<HeaderDigest> headerDigest;  // as the URL asks; libiscsi's choice otherwise

  IscsiUrl() = default;
  IscsiUrl(const IscsiUrl&) = default;
  IscsiUrl& operator=(const IscsiUrl&) = default;
  // The secrets are cleared before their memory goes back to the heap.
  ~IscsiUrl();

  // "host:port", or "[address]:port" for IPv6: what libiscsi connects to.
  std::string Portal() const;
};

// Overwrites the bytes of a text that held a secret.
void Scrub(std::string& text);

// Parses an iSCSI URL. 0, or the errno that an open of it reports: EINVAL
// for a malformed URL, ENAMETOOLONG for one longer than libiscsi takes,
// EPROTONOSUPPORT for another scheme (iSER included).
int ParseIscsiUrl(std::string_view text, IscsiUrl& url);

// True for a value meant as a URL: "scheme://..." (any scheme), or, not well
// formed, a scheme word and a colon after any blanks ("iscsi:/...", " iscsi:..."),
// or user info before an '@' in a value that does not begin with '/'.
bool LooksLikeUrl(std::string_view text);
// A value as it may be shown: a URL without its user, secret and credential
// arguments; a URL whose user info cannot be told apart for certain (a '?'
// before its first '@', or a second '@'), or a value meant as a URL that is
// none, with everything before its last '@' replaced by "***"; other bytes
// than printable ASCII as '?'.
std::string Shown(std::string_view value);
// True when the value carries a secret, or may: a URL with a password part or
// a target_password argument, or one refused with user info in it.
bool HoldsSecret(std::string_view value);

// A value of the key as RegQueryValueExA hands it over.
struct DriveValue {
  std::string text;   // up to the first NUL
  int error = 0;      // nothing it can stand for: the errno its open reports
  std::string shown;  // what may be shown of it (a value too long to show: its length)
  bool secret = false;
  bool iscsi = false;  // meant as a URL
  IscsiUrl url;        // when iscsi and error is 0
  DriveValue() = default;
  DriveValue(const DriveValue&) = default;
  DriveValue& operator=(const DriveValue&) = default;
  ~DriveValue();  // the text may hold a secret: cleared
};
DriveValue ParseDriveValue(std::span<const std::uint8_t> bytes);

// The path that a drive name designates: "/dev/" + name, or the name itself
// when it holds a '/'.
std::string DevicePathOf(std::string_view driveName);

// An initiator name made from the host name: iqn.2025-01.org.kelvarin:<host>.
std::string DefaultInitiatorName(std::string_view hostName);
// An iSCSI name of the iqn., eui. or naa. form, in the characters those allow.
bool ValidInitiatorName(std::string_view name);

// What the key of a parsed hive holds.
struct DriveMap {
  std::map<std::string, std::vector<std::uint8_t>> values;  // name (lower case) -> bytes
  std::optional<std::vector<std::uint8_t>> initiatorName;
  std::optional<std::vector<std::uint8_t>> commandTimeout;
  bool holdsSecret = false;
  DriveMap() = default;
  DriveMap(const DriveMap&) = default;
  DriveMap& operator=(const DriveMap&) = default;
  ~DriveMap();  // the values may hold secrets: cleared
};
DriveMap ReadDriveMap(const hive::Key& root);
// The command timeout in seconds that the key's value gives: a dword of 1
// to kMaxCommandTimeoutSeconds; 0 for anything else.
std::uint32_t CommandTimeoutSeconds(std::span<const std::uint8_t> bytes);
// The value of the name that `devicePath` designates, or nullptr.
const std::vector<std::uint8_t>* FindDrive(const DriveMap& map, std::string_view devicePath);

// ---- the process's own mapping (reads the settings hive) ----

struct MappedDrive {
  bool mapped = false;
  int error = 0;                  // the open of it fails with this errno
  std::string shown;              // Shown() of the value
  std::string path;               // a path value: what is opened instead
  std::optional<IscsiUrl> iscsi;  // an iSCSI value, with credentials from the environment
  std::string initiatorName;      // for an iSCSI value
  std::uint32_t commandTimeoutMs = kDefaultCommandTimeoutSeconds * 1000;
};

// What the device path of a name of the Drives key stands for, read from
// the settings hive afresh. A hive that holds a secret while group or others
// may read it gets a warning on standard error, once per process.
MappedDrive LookUpDrive(const std::string& devicePath);

// Makes the process undumpable when the hive's Drives key, or the
// environment's CHAP variables, hold a secret: no core file then carries it.
void GuardSecretsOf(const hive::Key& root);

}  // namespace platform::drives
