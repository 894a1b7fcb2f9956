/*
 * Prints failure and warning lines and keeps a copy of each in a fixed store of 256 slots, which
 * any thread may fill without a lock. A writer takes a slot number from an atomic counter, fills
 * that slot, then publishes it through the slot's ready flag; readers only take published slots.
 * The number of the first fatal message is held apart, so EndingMessage can hand that message to
 * the exit handler MessagesStart registers, which repeats it on standard error.
 */
#include "messages.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kelvarin.h"
#include "platform/process.h"

namespace {

// Messages past the 256th are not kept, only counted: the counter keeps rising and KeptMessages
// reports the excess as dropped.
constexpr std::uint32_t kMostMessages = 256;
constexpr std::size_t kTextBytes = 512;

// Each slot is written by the one thread that took its number, then published.
struct Slot {
  std::atomic<bool> ready{false};
  MessageKind kind = MessageKind::Failure;
  char text[kTextBytes] = {};
};

Slot slots[kMostMessages];
std::atomic<std::uint32_t> taken{0};
// The first fatal message; later ones come from threads that lost the race to exit.
std::atomic<int> ending{-1};

// Without the line breaks around it: the report's blank lines are layout.
std::string Trimmed(const char* text) {
  std::string line(text);
  // Only line breaks are stripped, and only at the ends: "\nDisk busy\n\n" keeps "Disk busy", and
  // text made of line breaks alone gives an empty string.
  const auto begin = line.find_first_not_of('\n');
  if (begin == std::string::npos) return {};
  const auto end = line.find_last_not_of('\n');
  return line.substr(begin, end - begin + 1);
}

void Keep(MessageKind kind, const std::string& text) {
  // A relaxed increment is enough to give each caller a distinct number; the slot's contents are
  // ordered by the release store of ready below.
  const std::uint32_t number = taken.fetch_add(1, std::memory_order_relaxed);
  if (number >= kMostMessages) return;
  Slot& slot = slots[number];
  slot.kind = kind;
  // Text longer than 511 bytes is cut to fit the slot.
  std::snprintf(slot.text, sizeof slot.text, "%s", text.c_str());
  if (kind == MessageKind::Fatal) {
    int none = -1;
    // The exchange succeeds only while ending still holds -1, so the first fatal message keeps its
    // place and later ones leave it alone.
    ending.compare_exchange_strong(none, static_cast<int>(number), std::memory_order_acq_rel);
  }
  // Set last, so a reader that sees ready also sees kind and text.
  slot.ready.store(true, std::memory_order_release);
}

void PrintAndKeep(MessageKind kind, const char* format, va_list arguments) {
  char text[kTextBytes];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::fputs(text, stdout);
  Keep(kind, Trimmed(text));
}

// Repeats the ending failure on standard error, where a user whose standard
// output goes to a file or a pipe looks.
void RepeatAtExit(int status, void*) {
  // Only exit status 1 with standard output not a terminal repeats the message; inner line breaks
  // become spaces so it prints as one line.
  if (status != 1 || platform::LookAtStandardStreams().outputIsTerminal) return;
  const std::string text = EndingMessage();
  if (text.empty()) return;
  std::string line = text;
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  std::fprintf(stderr, "kelvarin: %s\n", line.c_str());
}

}  // namespace

void PrintMessage(MessageKind kind, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintAndKeep(kind, format, arguments);
  va_end(arguments);
}

void PrintMessageWithSystemText(MessageKind kind, DWORD code, const char* format, ...) {
  char text[kTextBytes];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fputs(text, stdout);
  PrintErrorMessage(code);
  char system[80] = {};
  std::string kept = Trimmed(text);
  // When FormatMessageA returns 0 the kept text has no parenthesized system part.
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, system, sizeof system,
                     nullptr) != 0) {
    kept += " (" + std::string(system) + ")";
  }
  Keep(kind, kept);
}

void PrintWarning(const char* format, ...) {
  char text[kTextBytes];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "kelvarin: %s\n", text);
  // Kept as formatted, without the "kelvarin: " prefix and without trimming.
  Keep(MessageKind::Warning, text);
}

void KeepMessage(MessageKind kind, const std::string& text) { Keep(kind, Trimmed(text.c_str())); }

void MessagesStart() { platform::CallAtExit(RepeatAtExit, nullptr); }

std::vector<KeptMessage> KeptMessages(std::uint32_t* dropped) {
  const std::uint32_t count = taken.load(std::memory_order_acquire);
  std::vector<KeptMessage> kept;
  // A slot whose number was taken but is not yet published is skipped, so a message another thread
  // is still writing is left out.
  for (std::uint32_t i = 0; i < count && i < kMostMessages; ++i) {
    if (slots[i].ready.load(std::memory_order_acquire))
      kept.push_back({slots[i].kind, slots[i].text});
  }
  if (dropped != nullptr) *dropped = count > kMostMessages ? count - kMostMessages : 0;
  return kept;
}

std::string EndingMessage() {
  const int number = ending.load(std::memory_order_acquire);
  // Empty while the fatal slot is unpublished, since ending is set before ready is stored.
  if (number < 0 || !slots[number].ready.load(std::memory_order_acquire)) return {};
  return slots[number].text;
}

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Failure: return "failure";
    case MessageKind::Fatal: return "fatal";
    case MessageKind::Warning: return "warning";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}
