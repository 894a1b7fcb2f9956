// Parser of the regedit export format: header, [key] lines, "name"=value
// lines with string, dword and hex data, comments after ';' and hex lists
// continued over lines with a trailing backslash.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/hive.h"

namespace platform::hive {
namespace {

// Only space and tab count as blanks. Lines has already dropped the carriage return, and any other
// control character is content.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  return s.substr(i);
}

std::string_view TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && IsBlank(s[n - 1])) --n;
  return s.substr(0, n);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// What may follow a complete line: blanks and a comment.
bool OnlyComment(std::string_view rest) {
  rest = TrimLeft(rest);
  // True for "" and for "  ; note", false for " x".
  return rest.empty() || rest.front() == ';';
}

// Text before an unquoted ';'.
std::string_view StripComment(std::string_view s) {
  // The first ';' is taken whether or not it is inside quotes. It is used on hex lists, where no
  // quote can appear.
  const std::size_t semicolon = s.find(';');
  return semicolon == std::string_view::npos ? s : s.substr(0, semicolon);
}

// Returns -1 for anything else. Callers test for >= 0 both to end a run of digits and to reject a
// character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII only: bytes of 0x80 and above pass unchanged, so non-ASCII letters in names still match
// only with the same case.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `prefix` is lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  // The length test also keeps the loop from reading past the end of `s`.
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (FoldChar(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Splits the text into lines, dropping a carriage return before each line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', pos_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    line = text_.substr(pos_, stop - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Stays at the end after an unterminated last line, so the next call returns false.
    pos_ = stop == text_.size() ? stop : stop + 1;
    ++number_;
    return true;
  }
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Reads the lines in one pass. KeyLine sets `current_`, which later value lines fill. Fail records
// where parsing stopped, and keys_ and values_ cap the totals over the whole file.
class Parser {
 public:
  Parser(std::string_view text, Key& root, ParseError& error)
      : lines_(text), root_(root), error_(error) {}

  bool Run() {
    std::string_view line;
    bool first = true;
    while (lines_.Next(line)) {
      // A UTF-8 byte order mark is removed from the first physical line only.
      if (first && lines_.number() == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
      const std::string_view content = Trim(line);
      // Blank and comment lines are skipped before the header test, so a comment may come before
      // the header.
      if (content.empty() || content.front() == ';') continue;
      if (first) {
        first = false;
        // The header is optional. A first content line that is not a header is parsed like any
        // other, and a header on any later line fails as an unknown line.
        if (content == "Windows Registry Editor Version 5.00" || content == "REGEDIT4") continue;
      }
      bool ok = false;
      if (content.front() == '[') {
        ok = KeyLine(content);
      } else if (content.front() == '"' || content.front() == '@') {
        ok = ValueLine(content);
      } else {
        ok = Fail("not a [key] line, a \"name\"=value line or a comment");
      }
      if (!ok) return false;
    }
    return true;
  }

 private:
  // Takes the number of the line just read from lines_. Inside a continued hex list, that is the
  // continuation line. Always returns false, so callers can `return Fail(...)`.
  bool Fail(std::string message) {
    error_.line = lines_.number();
    error_.message = std::move(message);
    return false;
  }

  // Each backslash-separated part is looked up by its folded name and created when missing. So
  // [A\B] and later [a\b\c] share A and B, and every level made counts towards kMaxKeys. The last
  // key becomes `current_`.
  bool KeyLine(std::string_view content) {
    const std::size_t close = content.find(']');
    if (close == std::string_view::npos) return Fail("key line without closing ']'");
    if (!OnlyComment(content.substr(close + 1))) return Fail("text after the key's closing ']'");
    // The name ends at the first ']', so a key name cannot contain one.
    const std::string_view path = content.substr(1, close - 1);
    if (path.empty()) return Fail("empty key name");
    if (path.front() == '-') return Fail("key deletion ([-...]) is not supported");
    Key* key = &root_;
    std::size_t depth = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('\\', start);
      const std::string_view name = path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (name.empty()) return Fail("empty key name between backslashes");
      if (name.size() > kMaxNameLength) return Fail("key name too long");
      // Counts the parts of this line only: [a\b\c] reaches 3.
      if (++depth > kMaxKeyDepth) return Fail("key path nested too deeply");
      // operator[] inserts an empty pointer for a new name, and the test below then makes the Key.
      std::unique_ptr<Key>& child = key->subkeys[FoldCase(name)];
      if (!child) {
        if (++keys_ > kMaxKeys) return Fail("more than 65536 keys");
        child = std::make_unique<Key>();
      }
      key = child.get();
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    current_ = key;
    return true;
  }

  // A quoted string at the start of `s`; `s` is left after the closing quote.
  bool QuotedString(std::string_view& s, std::string& out) {
    std::size_t i = 1;  // past the opening quote
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        s.remove_prefix(i + 1);
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= s.size()) break;
        const char escaped = s[i + 1];
        if (escaped != '\\' && escaped != '"') {
          return Fail("unknown escape in string (only \\\\ and \\\" are allowed)");
        }
        out.push_back(escaped);
        i += 2;
        continue;
      }
      out.push_back(c);
      ++i;
    }
    return Fail("string without closing '\"'");
  }

  // '@' names the default value with an empty name. A later line with the same folded name in the
  // same key replaces the earlier value without counting it again.
  bool ValueLine(std::string_view content) {
    if (current_ == nullptr) return Fail("value line before any [key] line");
    std::string name;
    std::string_view rest = content;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (!QuotedString(rest, name)) {
      return false;
    }
    if (name.size() > kMaxNameLength) return Fail("value name too long");
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Fail("value line without '=' after the name");
    rest = TrimLeft(rest.substr(1));

    Value value;
    // Kept with the value, so a later message about this setting can name its line.
    value.line = lines_.number();
    // A ';' right after '=' means the data is only a comment.
    if (rest.empty() || rest.front() == ';') return Fail("value line without data after '='");
    if (rest.front() == '"') {
      std::string text;
      if (!QuotedString(rest, text)) return false;
      if (!OnlyComment(rest)) return Fail("text after the closing '\"' of a string value");
      value.type = REG_SZ;
      value.data.assign(text.begin(), text.end());
      // Stored with its terminating zero byte: "ab" gives 61 62 00.
      value.data.push_back(0);
    } else if (rest.front() == '-') {
      return Fail("value deletion (=-) is not supported");
    } else if (StartsWithNoCase(rest, "dword:")) {
      if (!Dword(rest.substr(6), value)) return false;
    } else if (StartsWithNoCase(rest, "hex")) {
      if (!Hex(rest.substr(3), value)) return false;
    } else {
      return Fail("unknown value type (expected \"text\", dword: or hex:)");
    }
    // try_emplace makes the slot only for a new name. `added` is false for a repeated one, which
    // the value limit then skips.
    auto [slot, added] = current_->values.try_emplace(FoldCase(name));
    if (added && ++values_ > kMaxValues) return Fail("more than 65536 values");
    slot->second = std::move(value);
    return true;
  }

  // Reads one to eight hex digits, most significant first, and stores the number little-endian.
  // For example, "0000012c" is 300, stored as 2c 01 00 00. "1" gives 01 00 00 00.
  bool Dword(std::string_view rest, Value& value) {
    std::uint32_t number = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && HexDigit(rest[digits]) >= 0) {
      // This fires on a ninth digit, before the shift, so `number` never loses bits.
      if (digits == 8) return Fail("dword value with more than 8 hex digits");
      number = (number << 4) | static_cast<std::uint32_t>(HexDigit(rest[digits]));
      ++digits;
    }
    if (digits == 0) return Fail("dword value without hex digits");
    // "12 ; note" passes; "12 x" fails.
    if (!OnlyComment(rest.substr(digits))) return Fail("unexpected text after a dword value");
    value.type = REG_DWORD;
    value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    return true;
  }

  // "hex:" or "hex(N):" then bytes; `rest` starts after "hex".
  bool Hex(std::string_view rest, Value& value) {
    value.type = REG_BINARY;
    // Plain "hex:" keeps REG_BINARY. "hex(7):" sets type 7 and "hex(b):" sets 0xb. close == 1 is
    // "()", and close > 9 means more than eight digits.
    if (!rest.empty() && rest.front() == '(') {
      const std::size_t close = rest.find(')');
      if (close == std::string_view::npos || close == 1 || close > 9) {
        return Fail("hex(N) type needs 1 to 8 hex digits between the brackets");
      }
      std::uint32_t type = 0;
      for (std::size_t i = 1; i < close; ++i) {
        const int digit = HexDigit(rest[i]);
        if (digit < 0) return Fail("hex(N) type needs 1 to 8 hex digits between the brackets");
        type = (type << 4) | static_cast<std::uint32_t>(digit);
      }
      value.type = type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != ':') return Fail("hex value without ':'");
    rest.remove_prefix(1);

    // Both flags carry over continuation lines, so "01,\" followed by "02" gives 01 02. An empty
    // "hex:" passes with zero bytes.
    bool afterComma = false;  // a byte must come next
    bool afterByte = false;   // a comma must come next
    while (true) {
      std::string_view segment = TrimRight(StripComment(rest));
      const bool continued = !segment.empty() && segment.back() == '\\';
      if (continued) segment.remove_suffix(1);
      std::size_t i = 0;
      while (true) {
        while (i < segment.size() && IsBlank(segment[i])) ++i;
        if (i >= segment.size()) break;
        if (segment[i] == ',') {
          if (!afterByte) return Fail("hex list with a missing byte before ','");
          afterByte = false;
          afterComma = true;
          ++i;
          continue;
        }
        if (HexDigit(segment[i]) < 0)
          return Fail("hex list with a character that is not a hex digit");
        if (afterByte) return Fail("hex list with a missing ',' between bytes");
        unsigned byte = 0;
        std::size_t digits = 0;
        while (i < segment.size() && HexDigit(segment[i]) >= 0) {
          // One or two digits per byte: "1" gives 01, "abc" fails.
          if (++digits > 2) return Fail("hex byte with more than two digits");
          byte = (byte << 4) | static_cast<unsigned>(HexDigit(segment[i]));
          ++i;
        }
        value.data.push_back(static_cast<std::uint8_t>(byte));
        afterByte = true;
        afterComma = false;
      }
      if (!continued) break;
      std::string_view next;
      // The next line is read through the shared lines_, so Run never sees it as a line of its
      // own. Its leading blanks are skipped like any others.
      if (!lines_.Next(next)) return Fail("hex list continued with '\\' on the last line");
      rest = next;
    }
    // "hex:01,02," fails, even when the comma ends a continued line followed by a blank one.
    if (afterComma) return Fail("hex list ends with ','");
    // Only hex(b) has its length checked; other types take any number of bytes.
    if (value.type == REG_QWORD && value.data.size() != 8) {
      return Fail("hex(b) value needs exactly 8 bytes, has " + std::to_string(value.data.size()));
    }
    return true;
  }

  Lines lines_;
  Key& root_;
  ParseError& error_;
  Key* current_ = nullptr;
  // Also counts the levels made on the way to a deeper key.
  std::size_t keys_ = 0;  // made so far, the root keys included
  // Counts distinct names over all keys, not replacements.
  std::size_t values_ = 0;
};

// UTF-16 text after its byte order mark, as UTF-8. A fault names the line it
// is on (counted in the text converted so far). Decoded here rather than
// with iconv, which loads its converters at run time, also into the static
// build that runs where none are installed.
bool Utf16ToUtf8(std::string_view text, bool littleEndian, std::string& out, ParseError& error) {
  // The line is the number of newlines converted so far plus one, so a fault on the third line
  // reports 3.
  auto fail = [&](const char* message) {
    error.line = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) + 1;
    error.message = message;
    return false;
  };
  // The loop condition makes sure two bytes are there before each call.
  auto unit = [&](std::size_t at) {
    const auto first = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return littleEndian ? static_cast<char32_t>(first | second << 8)
                        : static_cast<char32_t>(first << 8 | second);
  };
  // A 2-byte unit gives at most 3 UTF-8 bytes, and a 4-byte pair gives 4, so this size is enough
  // for all the output.
  out.reserve(text.size() / 2 * 3);
  std::size_t at = 0;
  for (; at + 2 <= text.size(); at += 2) {
    char32_t c = unit(at);
    // A low surrogate with no high one before it is refused.
    if (c >= 0xDC00 && c <= 0xDFFF) return fail("UTF-16 text with an invalid character");
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 4 > text.size()) return fail("UTF-16 text ends inside a character");
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return fail("UTF-16 text with an invalid character");
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98
      // 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  // A lone trailing byte leaves `at` one short of the size.
  if (at != text.size()) return fail("UTF-16 text with an odd number of bytes");
  return true;
}

}  // namespace

// All key and value names are stored and looked up through this, so lookups ignore ASCII case.
std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = FoldChar(c);
  return folded;
}

const Key* Key::FindKey(std::string_view name) const {
  auto it = subkeys.find(FoldCase(name));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// Empty parts are skipped, so "a\\b", "\a\b" and "a\b" all find the same key, and "" returns this
// key. The walk stops with nullptr at the first missing part.
const Key* Key::FindPath(std::string_view path) const {
  const Key* key = this;
  std::size_t start = 0;
  while (key != nullptr && start < path.size()) {
    const std::size_t slash = path.find('\\', start);
    const std::size_t stop = slash == std::string_view::npos ? path.size() : slash;
    if (stop > start) key = key->FindKey(path.substr(start, stop - start));
    start = stop + 1;
  }
  return key;
}

const Value* Key::FindValue(std::string_view name) const {
  auto it = values.find(FoldCase(name));
  return it == values.end() ? nullptr : &it->second;
}

// Checks the byte size before any decoding. FF FE starts UTF-16LE and FE FF UTF-16BE, and any
// other text goes to the parser as it is. On failure `root` may already hold part of the tree.
bool Parse(std::string_view text, Key& root, ParseError& error) {
  if (text.size() > kMaxHiveBytes) {
    error.line = 0;
    error.message = "file larger than 16 MiB";
    return false;
  }
  try {
    // regedit exports UTF-16LE with a byte order mark.
    const bool little = text.starts_with("\xFF\xFE");
    if (little || text.starts_with("\xFE\xFF")) {
      std::string utf8;
      if (!Utf16ToUtf8(text.substr(2), little, utf8, error)) return false;
      // `utf8` lives until Run returns, and the string views the parser takes point into it.
      return Parser(utf8, root, error).Run();
    }
    return Parser(text, root, error).Run();
  } catch (const std::bad_alloc&) {
    error.line = 0;
    error.message = "out of memory";
    return false;
  }
}

}  // namespace platform::hive
