#include "drive_map.h"

#include <arpa/inet.h>
#include <string.h>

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

std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (!IsPrintable(static_cast<unsigned char>(c))) c = '?';
  }
  return out;
}

// Of a query, the arguments that may be shown: the digest alone, the others
// name credentials.
std::string ShownQuery(std::string_view query) {
  std::string kept;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view argument = query.substr(0, amp);
    if (argument.starts_with("header_digest=")) {
      kept += (kept.empty() ? "?" : "&") + std::string(argument);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return kept;
}

bool AsksTargetSecret(std::string_view query) {
  return query.starts_with("target_password=") ||
         query.find("&target_password=") != std::string_view::npos;
}

// Length of a word that may be a scheme ("iscsi", "nfs") followed by ':'
// (the word, without the colon), otherwise 0.
std::size_t SchemeWordLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  std::size_t n = 1;
  while (n < text.size() && (IsAlpha(text[n]) || IsDigit(text[n]) || text[n] == '+' ||
                             text[n] == '.' || text[n] == '-')) {
    ++n;
  }
  return n < text.size() && text[n] == ':' ? n : 0;
}

// `prefix`, then "***@" for whatever stands before the last '@' of `rest`,
// then what follows it with only the arguments that may be shown.
std::string Redacted(std::string_view prefix, std::string_view rest) {
  std::string shown(prefix);
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    shown += "***@";
    rest.remove_prefix(at + 1);
  }
  const auto question = rest.find('?');
  shown += std::string(rest.substr(0, question));
  if (question != std::string_view::npos) shown += ShownQuery(rest.substr(question + 1));
  return Printable(shown);
}

// A value as it is read once: whether it is a path, a URL or refused, the
// parts of a URL, what may be shown of it and whether it holds a secret.
// The parse, the shown form and the warning all come from this one reading,
// so they cannot disagree about where the credentials end.
struct Reading {
  enum class Kind { Path, Url, Refused };
  Kind kind = Kind::Path;
  std::string_view scheme;    // Url
  std::string_view userInfo;  // Url: before the '@' that ends it
  bool hasUserInfo = false;
  std::string_view main;  // Url: portal, target and LUN
  std::string_view query;
  bool hasQuery = false;
  std::string shown;
  bool secret = false;
};

Reading Read(std::string_view text) {
  Reading r;
  const std::size_t scheme = SchemeLength(text);
  if (scheme != 0) {
    const std::string_view prefix = text.substr(0, scheme + kSchemeEnd.size());
    const std::string_view rest = text.substr(prefix.size());
    // The user info ends at the first '@'. A '?' before it may start the
    // arguments or belong to the secret, and a second '@' may end the user
    // info or belong to it: neither can be told apart, so both are refused.
    const auto at = rest.find('@');
    std::string_view after = rest;
    if (at != std::string_view::npos) {
      r.hasUserInfo = true;
      r.userInfo = rest.substr(0, at);
      after = rest.substr(at + 1);
    }
    const auto question = after.find('?');
    r.main = after.substr(0, question);
    r.hasQuery = question != std::string_view::npos;
    if (r.hasQuery) r.query = after.substr(question + 1);
    if (r.userInfo.find('?') != std::string_view::npos ||
        r.main.find('@') != std::string_view::npos) {
      r.kind = Reading::Kind::Refused;
      r.shown = Redacted(prefix, rest);
      r.secret = true;
      return r;
    }
    r.kind = Reading::Kind::Url;
    r.scheme = text.substr(0, scheme);
    r.shown = Printable(std::string(prefix) + std::string(r.main) +
                        (r.hasQuery ? ShownQuery(r.query) : std::string()));
    r.secret = r.userInfo.find_first_of("%:") != std::string_view::npos ||
               (r.hasQuery && AsksTargetSecret(r.query));
    return r;
  }
  // Not a well-formed URL, but meant as one: a scheme word and a colon after
  // any blanks ("iscsi:/", " iscsi://"), or user info before an '@' where no
  // path begins with '/'.
  const std::size_t blanks = std::min(text.find_first_not_of(" \t"), text.size());
  const std::size_t word = SchemeWordLength(text.substr(blanks));
  const auto at = text.rfind('@');
  if (word == 0 && (at == std::string_view::npos || text.starts_with('/'))) {
    r.shown = Printable(text);
    return r;
  }
  r.kind = Reading::Kind::Refused;
  std::size_t prefix = 0;
  if (word != 0) {
    prefix = blanks + word + 1;
    while (prefix < text.size() && text[prefix] == '/') ++prefix;
  }
  r.shown = Redacted(text.substr(0, prefix), text.substr(prefix));
  r.secret = at != std::string_view::npos || AsksTargetSecret(text.substr(text.find('?') + 1));
  return r;
}

int ParseIscsiUrl(const Reading& r, std::string_view text, IscsiUrl& url) {
  url = IscsiUrl{};
  if (r.kind != Reading::Kind::Url) return EINVAL;
  if (!EqualNoCase(r.scheme, kIscsiScheme)) return EPROTONOSUPPORT;
  const std::string_view rest = text.substr(r.scheme.size() + kSchemeEnd.size());
  if (rest.size() > kMaxUrlLength) return ENAMETOOLONG;
  if (!std::all_of(rest.begin(), rest.end(),
                   [](char c) { return IsPrintable(static_cast<unsigned char>(c)) && c != ' '; })) {
    return EINVAL;
  }

  // The secret follows the first '%' (or ':') of the user info.
  if (r.hasUserInfo) {
    auto split = r.userInfo.find('%');
    if (split == std::string_view::npos) split = r.userInfo.find(':');
    if (split == std::string_view::npos) return EINVAL;  // a user without a secret
    url.user = std::string(r.userInfo.substr(0, split));
    url.secret = std::string(r.userInfo.substr(split + 1));
    if (url.user.empty() || url.secret.empty()) return EINVAL;
  }

  const std::string_view main = r.main;
  const auto slash = main.find('/');
  if (slash == std::string_view::npos) return EINVAL;
  if (const int error = ParsePortal(main.substr(0, slash), url); error != 0) return error;
  const std::string_view path = main.substr(slash + 1);
  const auto lunSlash = path.find('/');
  if (lunSlash == std::string_view::npos) return EINVAL;
  if (!DecodeName(path.substr(0, lunSlash), url.target)) return EINVAL;
  if (url.target.size() > kMaxIscsiNameLength) return ENAMETOOLONG;
  if (!ParseNumber(path.substr(lunSlash + 1), kMaxLun, url.lun)) return EINVAL;

  if (r.hasQuery) return ParseArguments(r.query, url);
  return 0;
}

}  // namespace

void Scrub(std::string& text) { explicit_bzero(text.data(), text.size()); }

IscsiUrl::~IscsiUrl() {
  Scrub(secret);
  Scrub(targetSecret);
}

DriveValue::~DriveValue() { Scrub(text); }

DriveMap::~DriveMap() {
  for (auto& [name, bytes] : values) explicit_bzero(bytes.data(), bytes.size());
}

std::string IscsiUrl::Portal() const {
  const std::string port = ":" + std::to_string(this->port);
  return ipv6 ? "[" + host + "]" + port : host + port;
}

bool LooksLikeUrl(std::string_view text) { return Read(text).kind != Reading::Kind::Path; }

int ParseIscsiUrl(std::string_view text, IscsiUrl& url) {
  return ParseIscsiUrl(Read(text), text, url);
}

std::string Shown(std::string_view value) { return Read(value).shown; }

bool HoldsSecret(std::string_view value) { return Read(value).secret; }

DriveValue ParseDriveValue(std::span<const std::uint8_t> bytes) {
  DriveValue value;
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  value.text.assign(bytes.begin(), nul);
  if (value.text.size() > kMaxValueLength) {
    // Too long to be shown in the options: said in words, and nothing of it.
    value.error = ENAMETOOLONG;
    value.shown = "(a value of " + std::to_string(value.text.size()) + " bytes, longer than the " +
                  std::to_string(kMaxValueLength) + " a name may stand for)";
    value.secret = HoldsSecret(value.text);
    return value;
  }
  const Reading reading = Read(value.text);
  value.shown = reading.shown;
  value.secret = reading.secret;
  if (value.text.empty()) {
    value.error = EINVAL;
  } else if (!std::all_of(value.text.begin(), value.text.end(), [](char c) {
               const auto b = static_cast<unsigned char>(c);
               return b >= 0x20 && b != 0x7F;
             })) {
    value.error = EINVAL;  // a control character is no part of a name
  } else if (reading.kind != Reading::Kind::Path) {
    value.iscsi = true;
    value.error = ParseIscsiUrl(reading, value.text, value.url);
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
  const std::string timeout = hive::FoldCase(kCommandTimeoutValue);
  for (const auto& [name, value] : key->values) {
    if (name == initiator) {
      map.initiatorName = value.data;
      continue;
    }
    if (name == timeout) {
      map.commandTimeout = value.data;
      continue;
    }
    map.values[name] = value.data;
    if (ParseDriveValue(value.data).secret) map.holdsSecret = true;
  }
  return map;
}

std::uint32_t CommandTimeoutSeconds(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4) return 0;
  const std::uint32_t seconds =
      static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
      static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return seconds <= kMaxCommandTimeoutSeconds ? seconds : 0;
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
