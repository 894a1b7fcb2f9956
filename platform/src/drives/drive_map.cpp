#include "drive_map.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>

namespace platform::drives {

namespace {

constexpr std::string_view kIscsiScheme = "iscsi";
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kDefaultIqnPrefix = "iqn.2025-01.org.kelvarin:";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

int HexDigit(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of "scheme" when the text starts with "scheme://", otherwise 0.
std::size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && (IsAlpha(text[n]) || IsDigit(text[n]) || text[n] == '+' ||
                             text[n] == '.' || text[n] == '-')) {
    ++n;
  }
  return text.substr(n).starts_with(kSchemeEnd) ? n : 0;
}

// Decimal digits only, at most `limit`.
bool ParseNumber(std::string_view text, std::uint32_t limit, std::uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > limit) return false;
  value = static_cast<std::uint32_t>(v);
  return true;
}

// %XX escapes decoded; false for a broken escape or a byte that cannot be in a name.
bool DecodeName(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      if (high < 0 || low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (!IsPrintable(static_cast<unsigned char>(c)) || c == ' ') return false;
    out.push_back(c);
  }
  return !out.empty();
}

bool ValidHostName(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '.' || c == '-' || c == '_';
  });
}

// "host[:port]" or "[v6 address][:port]".
int ParsePortal(std::string_view portal, IscsiUrl& url) {
  std::string_view host = portal;
  std::string_view port;
  if (portal.starts_with('[')) {
    const auto close = portal.find(']');
    if (close == std::string_view::npos) return EINVAL;
    host = portal.substr(1, close - 1);
    const std::string_view rest = portal.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return EINVAL;
      port = rest.substr(1);
      if (port.empty()) return EINVAL;
    }
    in6_addr address{};
    if (host.empty() || inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) {
      return EINVAL;
    }
    url.ipv6 = true;
  } else {
    const auto colon = portal.find(':');
    if (colon != std::string_view::npos) {
      host = portal.substr(0, colon);
      port = portal.substr(colon + 1);
      if (port.empty()) return EINVAL;
    }
    if (!ValidHostName(host)) return EINVAL;
  }
  url.host = std::string(host);
  if (!port.empty()) {
    std::uint32_t number = 0;
    if (!ParseNumber(port, 65535, number) || number == 0) return EINVAL;
    url.port = static_cast<std::uint16_t>(number);
  }
  return 0;
}

// "key=value&key=value": the arguments libiscsi takes.
int ParseArguments(std::string_view query, IscsiUrl& url) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view argument = query.substr(0, amp);
    const auto eq = argument.find('=');
    if (argument.empty() || eq == std::string_view::npos) return EINVAL;
    const std::string_view key = argument.substr(0, eq);
    const std::string_view value = argument.substr(eq + 1);
    if (key == "header_digest") {
      if (value == "crc32c") {
        url.headerDigest = HeaderDigest::Crc32c;
      } else if (value == "none") {
        url.headerDigest = HeaderDigest::None;
      } else {
        return EINVAL;
      }
    } else if (key == "target_user") {
      if (value.empty()) return EINVAL;
      url.targetUser = std::string(value);
    } else if (key == "target_password") {
      if (value.empty()) return EINVAL;
      url.targetSecret = std::string(value);
    } else if (key == "iser") {
      return EPROTONOSUPPORT;  // RDMA is not offered here
    } else {
      return EINVAL;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Mutual CHAP needs both halves, and the initiator's own CHAP.
  if (url.targetUser.empty() != url.targetSecret.empty()) return EINVAL;
  if (!url.targetUser.empty() && url.user.empty()) return EINVAL;
  return 0;
}

// Splits the part after "scheme://" into what stands before the first '?'
// and the arguments after it.
void SplitQuery(std::string_view rest, std::string_view& main, std::string_view& query,
                bool& hasQuery) {
  const auto question = rest.find('?');
  hasQuery = question != std::string_view::npos;
  main = rest.substr(0, question);
  query = hasQuery ? rest.substr(question + 1) : std::string_view{};
}

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!IsPrintable(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

}  // namespace

std::string IscsiUrl::Portal() const {
  const std::string port = ":" + std::to_string(this->port);
  return ipv6 ? "[" + host + "]" + port : host + port;
}

bool LooksLikeUrl(std::string_view text) { return SchemeLength(text) != 0; }

int ParseIscsiUrl(std::string_view text, IscsiUrl& url) {
  url = IscsiUrl{};
  const std::size_t scheme = SchemeLength(text);
  if (scheme == 0) return EINVAL;
  if (!EqualNoCase(text.substr(0, scheme), kIscsiScheme)) return EPROTONOSUPPORT;
  const std::string_view rest = text.substr(scheme + kSchemeEnd.size());
  if (rest.size() > kMaxUrlLength) return ENAMETOOLONG;
  if (!std::all_of(rest.begin(), rest.end(),
                   [](char c) { return IsPrintable(static_cast<unsigned char>(c)) && c != ' '; })) {
    return EINVAL;
  }

  std::string_view main;
  std::string_view query;
  bool hasQuery = false;
  SplitQuery(rest, main, query, hasQuery);

  // The credentials end at the first '@', as libiscsi reads them; the
  // secret follows the first '%' (or ':') of them.
  const auto at = main.find('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = main.substr(0, at);
    auto split = credentials.find('%');
    if (split == std::string_view::npos) split = credentials.find(':');
    if (split == std::string_view::npos) return EINVAL;  // a user without a secret
    url.user = std::string(credentials.substr(0, split));
    url.secret = std::string(credentials.substr(split + 1));
    if (url.user.empty() || url.secret.empty()) return EINVAL;
    main.remove_prefix(at + 1);
  }
  if (main.find('@') != std::string_view::npos) return EINVAL;

  const auto slash = main.find('/');
  if (slash == std::string_view::npos) return EINVAL;
  if (const int error = ParsePortal(main.substr(0, slash), url); error != 0) return error;
  const std::string_view path = main.substr(slash + 1);
  const auto lunSlash = path.find('/');
  if (lunSlash == std::string_view::npos) return EINVAL;
  if (!DecodeName(path.substr(0, lunSlash), url.target)) return EINVAL;
  if (url.target.size() > kMaxIscsiNameLength) return ENAMETOOLONG;
  if (!ParseNumber(path.substr(lunSlash + 1), kMaxLun, url.lun)) return EINVAL;

  if (hasQuery) return ParseArguments(query, url);
  return 0;
}

std::string Shown(std::string_view value) {
  const std::size_t scheme = SchemeLength(value);
  if (scheme == 0) return Printable(value);
  const std::string_view rest = value.substr(scheme + kSchemeEnd.size());
  std::string_view main;
  std::string_view query;
  bool hasQuery = false;
  SplitQuery(rest, main, query, hasQuery);
  // Everything up to the last '@' may be credentials, however malformed.
  const auto at = main.rfind('@');
  if (at != std::string_view::npos) main.remove_prefix(at + 1);
  std::string shown = std::string(value.substr(0, scheme + kSchemeEnd.size())) + std::string(main);
  // Of the arguments only the digest is shown; the others name credentials.
  std::string kept;
  while (hasQuery) {
    const auto amp = query.find('&');
    const std::string_view argument = query.substr(0, amp);
    if (argument.starts_with("header_digest=")) {
      kept += (kept.empty() ? "" : "&") + std::string(argument);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!kept.empty()) shown += "?" + kept;
  return Printable(shown);
}

bool HoldsSecret(std::string_view value) {
  const std::size_t scheme = SchemeLength(value);
  if (scheme == 0) return false;
  std::string_view main;
  std::string_view query;
  bool hasQuery = false;
  SplitQuery(value.substr(scheme + kSchemeEnd.size()), main, query, hasQuery);
  const auto at = main.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = main.substr(0, at);
    if (credentials.find('%') != std::string_view::npos ||
        credentials.find(':') != std::string_view::npos) {
      return true;
    }
  }
  return hasQuery && (query.starts_with("target_password=") ||
                      query.find("&target_password=") != std::string_view::npos);
}

DriveValue ParseDriveValue(std::span<const std::uint8_t> bytes) {
  DriveValue value;
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  value.text.assign(bytes.begin(), nul);
  if (value.text.empty()) {
    value.error = EINVAL;
  } else if (value.text.size() > kMaxValueLength) {
    value.error = ENAMETOOLONG;
  } else if (!std::all_of(value.text.begin(), value.text.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b >= 0x20 && b != 0x7F;
             })) {
    value.error = EINVAL;  // a control character is no part of a name
  } else if (LooksLikeUrl(value.text)) {
    value.iscsi = true;
    value.error = ParseIscsiUrl(value.text, value.url);
  }
  return value;
}

std::string DevicePathOf(std::string_view driveName) {
  if (driveName.find('/') != std::string_view::npos) return std::string(driveName);
  return "/dev/" + std::string(driveName);
}

std::string DefaultInitiatorName(std::string_view hostName) {
  std::string host;
  for (char c : hostName) {
    const char l = Lower(c);
    host.push_back((IsAlpha(l) || IsDigit(l) || l == '.' || l == '-') ? l : '-');
  }
  if (host.empty()) host = "localhost";
  std::string name = std::string(kDefaultIqnPrefix) + host;
  if (name.size() > kMaxIscsiNameLength) name.resize(kMaxIscsiNameLength);
  return name;
}

bool ValidInitiatorName(std::string_view name) {
  if (name.size() < 5 || name.size() > kMaxIscsiNameLength) return false;
  const std::string_view type = name.substr(0, 4);
  if (!EqualNoCase(type, "iqn.") && !EqualNoCase(type, "eui.") && !EqualNoCase(type, "naa.")) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '.' || c == ':' || c == '-';
  });
}

DriveMap ReadDriveMap(const hive::Key& root) {
  DriveMap map;
  const hive::Key* machine = root.FindKey("HKEY_LOCAL_MACHINE");
  const hive::Key* key = machine != nullptr ? machine->FindPath(kDrivesKeyPath) : nullptr;
  if (key == nullptr) return map;
  const std::string initiator = hive::FoldCase(kInitiatorNameValue);
  for (const auto& [name, value] : key->values) {
    if (name == initiator) {
      map.initiatorName = value.data;
      continue;
    }
    map.values[name] = value.data;
    const auto nul = std::find(value.data.begin(), value.data.end(), std::uint8_t{0});
    if (HoldsSecret(std::string(value.data.begin(), nul))) map.holdsSecret = true;
  }
  return map;
}

const std::vector<std::uint8_t>* FindDrive(const DriveMap& map, std::string_view devicePath) {
  // A name with a '/' is its own path; any other name is reached as /dev/name.
  std::vector<std::string> names;
  if (devicePath.find('/') != std::string_view::npos) names.push_back(hive::FoldCase(devicePath));
  constexpr std::string_view kDev = "/dev/";
  if (devicePath.starts_with(kDev) &&
      devicePath.substr(kDev.size()).find('/') == std::string_view::npos) {
    names.push_back(hive::FoldCase(devicePath.substr(kDev.size())));
  }
  for (const std::string& name : names) {
    const auto it = map.values.find(name);
    if (it != map.values.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace platform::drives
