// Decoded values of the reports, as the run record keeps them: each printed
// line's value, typed, under a stable snake_case key. The same decoded value
// feeds the printed line (through its verbatim format) and the record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct DecodedField {
  enum class Kind : std::uint8_t {
    Flag,    // number 0 or 1: a boolean
    Number,  // number
    Code,    // number, and the text it is looked up as
    Text,    // text
    None,    // no value: null
  };
  const char* key = "";
  Kind kind = Kind::Number;
  std::uint64_t number = 0;
  std::string text;
};

// A record key: lower-case letters, digits and single underscores, starting
// with a letter and not ending with an underscore.
constexpr bool WellFormedKey(std::string_view key) {
  if (key.empty() || key.front() < 'a' || key.front() > 'z' || key.back() == '_') return false;
  char before = '\0';
  for (char c : key) {
    const bool letter = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
    if (c == '_' && before == '_') return false;
    before = c;
  }
  return true;
}

// Every key well-formed, and none twice.
constexpr bool SoundKeys(std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!WellFormedKey(keys[i])) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (keys[j] == keys[i]) return false;
    }
  }
  return true;
}
