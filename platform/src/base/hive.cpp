// Registry calls on the settings hive. Each open key holds the hive it was
// read from; opening a key under HKEY_LOCAL_MACHINE reads the file afresh,
// unless the program holds the hive it read once (HoldSettingsHive).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "drive_map.h"
#include "handle.h"
#include "platform/hive.h"

struct RegistryKey {
  std::shared_ptr<const platform::hive::Key> hive;  // root of the whole tree
  const platform::hive::Key* key = nullptr;         // a node inside it
  std::string path;                                 // the file the hive was read from
};

namespace {

constexpr const char* kDefaultHivePath = "/etc/kelvarin/registry.reg";

// Reads the whole file; 0 or an errno. Only a regular file is read: a FIFO
// would wait for a writer, a device might never end (EINVAL, `notRegular` set).
int ReadHiveFile(const std::string& path, std::string& text, bool& notRegular) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // A socket cannot be opened at all (ENXIO): it is still no settings file.
    struct stat st {};
    if (error == ENXIO && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !S_ISDIR(st.st_mode)) {
      notRegular = true;
      return EINVAL;
    }
    return error;
  }
  int error = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    notRegular = true;
    error = EINVAL;
  } else {
    char chunk[16384];
    while (true) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      // Anything this large is not a settings file; the parser refuses it.
      if (text.size() > platform::hive::kMaxHiveBytes) break;
    }
  }
  close(fd);
  return error;
}

// What the last registry calls found of the hive file (main thread only).
std::string& SettingsFilePath() {
  static std::string* path = new std::string(platform::hive::SettingsHivePath());
  return *path;
}
int settingsFileError = 0;
std::string& LastFault() {
  static std::string* fault = new std::string;
  return *fault;
}

// The file name and the message go on one line whatever bytes they hold.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

void PrintParseError(const std::string& path, const platform::hive::ParseError& error) {
  char line[512];
  if (error.line != 0) {
    std::snprintf(line, sizeof line, "registry file %s, line %zu: %s", OneLine(path).c_str(),
                  error.line, OneLine(error.message).c_str());
  } else {
    std::snprintf(line, sizeof line, "registry file %s: %s", OneLine(path).c_str(),
                  OneLine(error.message).c_str());
  }
  std::printf("%s\n", line);
  LastFault() = line;
}

// Why a string cannot stand for a number, with the dword line to write instead
// when the string holds a decimal number.
std::string StringForNumberFault(const char* valueName, const platform::hive::Value& value) {
  std::string text(value.data.begin(), value.data.end());
  text = text.substr(0, text.find('\0'));
  std::string advice = "dword:<8 hex digits>";
  if (!text.empty() && text.size() <= 10 &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    const unsigned long long number = std::stoull(text);
    if (number <= 0xFFFFFFFFull) {
      char dword[16];
      std::snprintf(dword, sizeof dword, "dword:%08llx", number);
      advice = dword;
    }
  }
  return std::string("\"") + valueName + "\" is a number setting but holds a string; write it as " +
         advice;
}

// The settings file as read and parsed, or why it could not be.
struct LoadedHive {
  std::string path;
  int error = 0;
  bool notRegular = false;
  int readError = 0;                      // what reading the file gave, before any parse
  platform::hive::ParseError parseError;  // a malformed file: where and why
  std::shared_ptr<const platform::hive::Key> root;
};

LoadedHive LoadFile(const std::string& path) {
  LoadedHive loaded;
  loaded.path = path;
  std::string text;
  loaded.readError = ReadHiveFile(path, text, loaded.notRegular);
  loaded.error = loaded.readError;
  if (loaded.error == 0) {
    auto root = std::make_shared<platform::hive::Key>();
    if (platform::hive::Parse(text, *root, loaded.parseError)) {
      loaded.root = std::move(root);
    } else {
      loaded.error = EINVAL;
    }
  }
  // The text may hold an iSCSI secret: it goes no further than the parse.
  explicit_bzero(text.data(), text.size());
  return loaded;
}

// The hive that HoldSettingsHive() read; never freed once set.
std::atomic<const LoadedHive*> heldHive{nullptr};

// Loads and parses the hive (or takes the held one); 0 or an errno (EINVAL
// for a malformed file, after its one-line description).
int LoadHive(std::shared_ptr<const platform::hive::Key>& hive, std::string& hivePath) {
  const LoadedHive* held = heldHive.load(std::memory_order_acquire);
  const LoadedHive loaded =
      held != nullptr ? LoadedHive{} : LoadFile(platform::hive::SettingsHivePath());
  const LoadedHive& h = held != nullptr ? *held : loaded;
  SettingsFilePath() = h.path;
  settingsFileError = h.readError;
  if (h.error != 0) {
    if (h.notRegular) {
      PrintParseError(h.path, {0, "not a regular file (a FIFO, a device or a socket)"});
    } else if (h.error == EINVAL) {
      PrintParseError(h.path, h.parseError);
    }
    return h.error;
  }
  hive = h.root;
  hivePath = h.path;
  return 0;
}

LONG OpenKey(HKEY parent, const char* subKey, HKEY* result) {
  std::shared_ptr<const platform::hive::Key> hive;
  const platform::hive::Key* key = nullptr;
  std::string path;
  if (parent == HKEY_LOCAL_MACHINE) {
    LastFault().clear();
    if (const int error = LoadHive(hive, path); error != 0) return error;
    key = hive->FindKey("HKEY_LOCAL_MACHINE");
    if (key == nullptr) return ENOENT;
  } else {
    hive = parent->hive;
    key = parent->key;
    path = parent->path;
  }
  key = key->FindPath(subKey != nullptr ? subKey : "");
  if (key == nullptr) return ENOENT;
  *result =
      std::make_unique<RegistryKey>(RegistryKey{std::move(hive), key, std::move(path)}).release();
  return ERROR_SUCCESS;
}

}  // namespace

namespace platform::hive {

std::string SettingsHivePath() {
  const char* path = std::getenv("KELVARIN_REGISTRY");
  return path != nullptr && *path != '\0' ? path : kDefaultHivePath;
}

int LoadSettingsHive(std::shared_ptr<const Key>& root) {
  const LoadedHive* held = heldHive.load(std::memory_order_acquire);
  const LoadedHive loaded = held != nullptr ? LoadedHive{} : LoadFile(SettingsHivePath());
  const LoadedHive& h = held != nullptr ? *held : loaded;
  if (h.error != 0) return h.error;
  root = h.root;
  return 0;
}

void HoldSettingsHive() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never destroyed: test threads may still open keys while the process exits.
    static const LoadedHive* const held = new LoadedHive(LoadFile(SettingsHivePath()));
    if (held->root != nullptr) drives::GuardSecretsOf(*held->root);
    heldHive.store(held, std::memory_order_release);
  });
}

}  // namespace platform::hive

LONG RegOpenKeyExA(HKEY parent, const char* subKey, DWORD /*options*/, REGSAM /*desired*/,
                   HKEY* result) {
  if (result == nullptr) return EINVAL;
  *result = nullptr;
  if (parent == nullptr) return EBADF;
  try {
    return OpenKey(parent, subKey, result);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return EBADF;
  if (data != nullptr && dataSize == nullptr) return EINVAL;
  const platform::hive::Value* value = nullptr;
  try {
    value = key->key->FindValue(valueName != nullptr ? valueName : "");
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (value == nullptr) return ENOENT;
  if (type != nullptr) *type = value->type;
  const auto size = static_cast<DWORD>(value->data.size());
  if (dataSize == nullptr) return ERROR_SUCCESS;
  const DWORD capacity = *dataSize;
  *dataSize = size;
  if (data == nullptr) return ERROR_SUCCESS;  // a size query
  if (size > capacity) return EOVERFLOW;
  if (size != 0) std::memcpy(data, value->data.data(), size);
  return ERROR_SUCCESS;
}

LONG RegQueryNumberValueA(HKEY key, const char* valueName, DWORD* type, BYTE* data,
                          DWORD* dataSize) {
  if (key == nullptr || key == HKEY_LOCAL_MACHINE) return EBADF;
  LastFault().clear();
  DWORD found = REG_NONE;
  if (const LONG result = RegQueryValueExA(key, valueName, nullptr, &found, nullptr, nullptr);
      result != ERROR_SUCCESS) {
    return result;
  }
  if (found == REG_SZ || found == REG_EXPAND_SZ || found == REG_MULTI_SZ) {
    try {
      const platform::hive::Value* value =
          key->key->FindValue(valueName != nullptr ? valueName : "");
      PrintParseError(key->path, {value->line, StringForNumberFault(valueName, *value)});
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    return EINVAL;
  }
  return RegQueryValueExA(key, valueName, nullptr, type, data, dataSize);
}

const char* RegSettingsFilePath() { return SettingsFilePath().c_str(); }

int RegSettingsFileError() { return settingsFileError; }

const char* RegLastFault() { return LastFault().c_str(); }

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return EBADF;
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::unique_ptr<RegistryKey> owned(key);
  return ERROR_SUCCESS;
}
