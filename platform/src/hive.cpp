// Registry calls on the settings hive. Each open key holds the hive it was
// read from; opening a key under HKEY_LOCAL_MACHINE reads the file afresh.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "handle.h"
#include "platform/hive.h"

struct RegistryKey {
  std::shared_ptr<const platform::hive::Key> hive;  // root of the whole tree
  const platform::hive::Key* key = nullptr;         // a node inside it
};

namespace {

constexpr const char* kDefaultHivePath = "/etc/kelvarin/registry.reg";

// Reads the whole file; 0 or an errno.
int ReadHiveFile(const std::string& path, std::string& text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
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

// The file name and the message go on one line whatever bytes they hold.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

void PrintParseError(const std::string& path, const platform::hive::ParseError& error) {
  if (error.line != 0) {
    std::printf("registry file %s, line %zu: %s\n", OneLine(path).c_str(), error.line,
                OneLine(error.message).c_str());
  } else {
    std::printf("registry file %s: %s\n", OneLine(path).c_str(), OneLine(error.message).c_str());
  }
}

// Loads and parses the hive; 0 or an errno (EINVAL for a malformed file,
// after its one-line description).
int LoadHive(std::shared_ptr<const platform::hive::Key>& hive) {
  const std::string path = platform::hive::SettingsHivePath();
  std::string text;
  if (const int error = ReadHiveFile(path, text); error != 0) return error;
  auto root = std::make_shared<platform::hive::Key>();
  platform::hive::ParseError parseError;
  if (!platform::hive::Parse(text, *root, parseError)) {
    PrintParseError(path, parseError);
    return EINVAL;
  }
  hive = std::move(root);
  return 0;
}

LONG OpenKey(HKEY parent, const char* subKey, HKEY* result) {
  std::shared_ptr<const platform::hive::Key> hive;
  const platform::hive::Key* key = nullptr;
  if (parent == HKEY_LOCAL_MACHINE) {
    if (const int error = LoadHive(hive); error != 0) return error;
    key = hive->FindKey("HKEY_LOCAL_MACHINE");
    if (key == nullptr) return ENOENT;
  } else {
    hive = parent->hive;
    key = parent->key;
  }
  key = key->FindPath(subKey != nullptr ? subKey : "");
  if (key == nullptr) return ENOENT;
  *result = std::make_unique<RegistryKey>(RegistryKey{std::move(hive), key}).release();
  return ERROR_SUCCESS;
}

}  // namespace

namespace platform::hive {

std::string SettingsHivePath() {
  const char* path = std::getenv("KELVARIN_REGISTRY");
  return path != nullptr && *path != '\0' ? path : kDefaultHivePath;
}

int LoadSettingsHive(std::shared_ptr<const Key>& root) {
  std::string text;
  if (const int error = ReadHiveFile(SettingsHivePath(), text); error != 0) return error;
  auto parsed = std::make_shared<Key>();
  ParseError ignored;
  if (!Parse(text, *parsed, ignored)) return EINVAL;
  root = std::move(parsed);
  return 0;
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

LONG RegCloseKey(HKEY key) {
  if (key == nullptr) return EBADF;
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  std::unique_ptr<RegistryKey> owned(key);
  return ERROR_SUCCESS;
}
