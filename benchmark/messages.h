// The lines a run prints that are not report lines: failures and warnings.
// Each is printed where it always was and kept, for the run record and for
// standard error: the failure that ends a run (exit code 1) is repeated there
// in one line when standard output is not a terminal, so `kelvarin >
// report.txt` does not fail in silence. Any thread may print one; no lock is
// taken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt.h"

enum class MessageKind {
  Failure,  // a failure the run goes on after
  Fatal,    // a failure that ends the run with exit code 1
  Warning,  // on standard error, "kelvarin: " in front
};

// Prints on standard output in one write, as the report prints it, and keeps
// the text without its surrounding line breaks.
void PrintMessage(MessageKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same, then the system's text for `code` on the next line
// (PrintErrorMessage), which is kept with the message.
void PrintMessageWithSystemText(MessageKind kind, DWORD code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Prints "kelvarin: <text>" on standard error and keeps it as a warning.
void PrintWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Keeps a line that was printed elsewhere (by the platform) as a failure.
void KeepMessage(MessageKind kind, const std::string& text);

// From here on the ending failure is repeated on standard error at exit.
// Main thread, at start.
void MessagesStart();

struct KeptMessage {
  MessageKind kind;
  std::string text;
};
// Every message kept so far, in the order printed, and the number of those
// that did not fit the store.
std::vector<KeptMessage> KeptMessages(std::uint32_t* dropped = nullptr);
// The fatal failure that ended the run, or nothing (empty).
std::string EndingMessage();
const char* MessageKindName(MessageKind kind);
