// The device report's walk of the adapter's inquiry data list. The list sits
// in a heap block of exactly the size of AuxBuffer, so any read outside the
// list is caught.
#include <algorithm>
#include <cstring>
#include <memory>

#include "fuzz_entries.h"
#include "kelvarin.h"
#include "run_state.h"

namespace fuzzentry {

int InquiryData(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t pathId = data[0];
  const std::uint8_t targetId = data[1];
  const std::uint8_t lun = data[2];
  constexpr std::size_t kListSize = sizeof AuxBuffer;
  auto list = std::make_unique<std::uint8_t[]>(kListSize);
  std::memcpy(list.get(), data + 3, std::min(size - 3, kListSize));
  PrintInquiryData(list.get(), pathId, targetId, lun);
  return 0;
}

}  // namespace fuzzentry
