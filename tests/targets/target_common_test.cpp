// What the targets share: the list of commands that may be sent at all.
#include "target_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace {

TEST(ReadOnlyCommands, OnlyCommandsThatReadAreListed) {
  using platform::scsi::ReadOnlyCommand;
  using Cdb = std::vector<std::uint8_t>;
  for (const Cdb& cdb : std::vector<Cdb>{{0x00},
                                         {0x03},
                                         {0x12},
                                         {0x1A},
                                         {0x5A},
                                         {0x25},
                                         {0x28},
                                         {0xA8},
                                         {0x88},
                                         {0x37},
                                         {0xB7},
                                         {0xA0},
                                         {0x9E, 0x10}}) {
    EXPECT_TRUE(ReadOnlyCommand(cdb)) << std::hex << int{cdb[0]};
  }
  for (const Cdb& cdb : std::vector<Cdb>{{},
                                         {0x2A},  // WRITE(10)
                                         {0x8A},  // WRITE(16)
                                         {0x0A},  // WRITE(6)
                                         {0x2E},  // WRITE AND VERIFY(10)
                                         {0x41},  // WRITE SAME(10)
                                         {0x93},  // WRITE SAME(16)
                                         {0x42},  // UNMAP
                                         {0x04},  // FORMAT UNIT
                                         {0x15},  // MODE SELECT(6)
                                         {0x55},  // MODE SELECT(10)
                                         {0x35},  // SYNCHRONIZE CACHE
                                         {0x1B},  // START STOP UNIT
                                         {0x9E},  // SERVICE ACTION IN without an action
                                         {0x9E, 0x12},
                                         {0x9F, 0x10}}) {
    EXPECT_FALSE(ReadOnlyCommand(cdb)) << (cdb.empty() ? -1 : int{cdb[0]});
  }
}

}  // namespace
