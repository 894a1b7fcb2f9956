// The Drives key and libiscsi's URL form. Byte 0 bit 0 clear: the rest is a
// settings hive, whose Drives key is read and looked up by device path as
// the platform does; set: the rest is one value's bytes as RegQueryValueExA
// hands them over. Whatever the bytes, what may be shown of a value never
// holds its user info, and a parsed URL keeps to its limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "drive_map.h"
#include "fuzz_entries.h"
#include "platform/hive.h"

namespace fuzzentry {
namespace {

using platform::drives::DriveValue;

bool Printable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

void CheckValue(std::span<const std::uint8_t> bytes) {
  const DriveValue value = platform::drives::ParseDriveValue(bytes);
  const std::string shown = platform::drives::Shown(value.text);
  CHECK(Printable(shown));
  // Of a value meant as a URL, no user info is shown: before its arguments
  // the shown form has no '@', or one that follows the "***" put in its place.
  if (platform::drives::LooksLikeUrl(value.text)) {
    const std::string_view head = std::string_view(shown).substr(0, shown.find('?'));
    const auto at = head.find('@');
    if (at != std::string_view::npos) {
      CHECK(at >= 3 && head.substr(at - 3, 3) == "***");
      CHECK(head.find('@', at + 1) == std::string_view::npos);
    }
  }
  if (value.iscsi && value.error == 0) {
    const auto& url = value.url;
    CHECK(!url.host.empty() && url.port != 0);
    CHECK(!url.target.empty() && url.target.size() <= platform::drives::kMaxIscsiNameLength);
    CHECK(url.lun <= platform::drives::kMaxLun);
    CHECK(url.user.empty() == url.secret.empty());
    CHECK(url.targetUser.empty() == url.targetSecret.empty());
    CHECK(url.targetUser.empty() || !url.user.empty());
    CHECK(platform::drives::HoldsSecret(value.text) == !url.secret.empty());
    // Of the arguments only the digest is shown.
    const auto arguments = shown.find('?');
    if (arguments != std::string::npos) {
      CHECK(shown.find("target_", arguments) == std::string::npos);
    }
  }
  const std::string initiator = platform::drives::DefaultInitiatorName(value.text);
  CHECK(platform::drives::ValidInitiatorName(initiator));
}

}  // namespace

int Drives(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    CheckValue(rest);
    return 0;
  }
  platform::hive::Key root;
  platform::hive::ParseError error;
  if (!platform::hive::Parse(
          std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), root, error)) {
    return 0;
  }
  const auto map = platform::drives::ReadDriveMap(root);
  bool secret = false;
  for (const auto& [name, bytes] : map.values) {
    // Every name is found through its own device path.
    CHECK(platform::drives::FindDrive(map, platform::drives::DevicePathOf(name)) != nullptr);
    CheckValue(bytes);
    const DriveValue value = platform::drives::ParseDriveValue(bytes);
    secret = secret || platform::drives::HoldsSecret(value.text);
  }
  CHECK(secret == map.holdsSecret);
  if (map.initiatorName) {
    const DriveValue name = platform::drives::ParseDriveValue(*map.initiatorName);
    (void)platform::drives::ValidInitiatorName(name.text);
  }
  return 0;
}

}  // namespace fuzzentry
