// The settings hive: a text file in the regedit export format, parsed into a
// tree of keys and values. The parser is a pure function of the text, so it
// can be tested and fuzzed apart from the file and the registry calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt.h"

namespace platform::hive {

struct Value {
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
  std::size_t line = 0;  // 1-based line of the value in the file
};

// Names are kept in lower case: key and value names compare without case.
struct Key {
  std::map<std::string, std::unique_ptr<Key>> subkeys;
  std::map<std::string, Value> values;

  const Key* FindKey(std::string_view name) const;
  // A path of names separated by backslashes; an empty path is this key.
  const Key* FindPath(std::string_view path) const;
  const Value* FindValue(std::string_view name) const;
};

struct ParseError {
  std::size_t line = 0;  // 1-based line of the fault; 0 when it concerns the whole text
  std::string message;
};

// Limits that keep a hostile file from exhausting the stack or memory.
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxNameLength = 16383;
inline constexpr std::size_t kMaxHiveBytes = 16u << 20;
// A settings file holds a few dozen; these keep a file of nested or repeated
// names to tens of megabytes of memory.
inline constexpr std::size_t kMaxKeys = 65536;
inline constexpr std::size_t kMaxValues = 65536;

// Parses `text` (UTF-8, or UTF-16 with a byte order mark) into `root` (whose subkeys are the root keys such as
// HKEY_LOCAL_MACHINE). Returns false with `error` filled on the first fault.
bool Parse(std::string_view text, Key& root, ParseError& error);

// Lower-case copy of an ASCII name (other bytes as they are).
std::string FoldCase(std::string_view name);

// The settings hive of this process: $KELVARIN_REGISTRY, or the default path.
std::string SettingsHivePath();
// Reads and parses the settings hive without printing anything; 0 or an
// errno (EINVAL for a malformed file).
int LoadSettingsHive(std::shared_ptr<const Key>& root);
// Reads the settings hive now, once, and keeps what was read: from here on
// every open of a key under HKEY_LOCAL_MACHINE and every LoadSettingsHive()
// use it (a fault as well), so that a run sees one set of settings from its
// start to its end, whatever happens to the file. A hive that holds an iSCSI
// secret makes the process undumpable for the rest of its life.
void HoldSettingsHive();

}  // namespace platform::hive
