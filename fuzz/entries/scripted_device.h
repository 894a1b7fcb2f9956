// A scripted drive behind main's device handle whose every answer the fuzz
// input decides: for each command, in the order the report sends them, the
// status, the sense bytes, the reported counts and the data.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "scripted_target.h"

namespace fuzzentry {

// One reply read from the input:
//   byte 0: bits 0-1 the outcome (0 GOOD, 1 CHECK CONDITION, 2 the status of
//           the next byte, 3 a transport failure), bit 2 sense bytes follow,
//           bit 3 a sense length of its own follows, bit 4 a transferred
//           count of its own follows;
//   then as flagged: the status, the errno; sense count (mod 33) and bytes;
//   the sense length; the transferred count (4 bytes);
//   then a 16-bit data length and up to that many data bytes.
testsupport::ScsiReply ReadReply(FuzzInput& input);

// Opens ScsiPortHandMain on a scripted drive that answers each of `opcodes`
// from the input; adapter-level answers are left to the caller through
// script(). Undone on destruction.
class ScriptedDevice {
 public:
  // The data buffers of commands with opcode `ownedBufferOpcode` (0: none)
  // are heap blocks that the report never releases (its buffers live for the
  // whole run); they are freed on destruction, so that a long fuzzing run does
  // not grow. That needs the adapter's alignment mask 0: the buffer is then
  // the heap block itself.
  ScriptedDevice(FuzzInput& input, std::initializer_list<std::uint8_t> opcodes,
                 std::uint8_t ownedBufferOpcode = 0);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  testsupport::ScsiScript& script() { return *script_; }
  bool opened() const { return opened_; }

 private:
  std::shared_ptr<testsupport::ScsiScript> script_;
  std::shared_ptr<std::vector<void*>> buffers_;
  bool opened_ = false;
};

}  // namespace fuzzentry
