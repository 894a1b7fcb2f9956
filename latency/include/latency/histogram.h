// A latency histogram in nanoseconds, log-linear: values below 64 have a bin
// each; above, values are grouped by their highest bit and each power of two
// is split into 64 equal bins, so a bin's width is at most 1/64 of its lower
// bound and its middle is within 0.8 % of every value in it. Fixed memory;
// Add() neither allocates nor locks. Two histograms merge by adding bins.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace latency {

class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr std::uint64_t kSub = std::uint64_t{1} << kSubBits;  // bins per power of two
  // Values from 2^kTopBit ns (about 18 minutes) on share the last power of
  // two's bins; the exact maximum is kept apart.
  static constexpr int kTopBit = 40;
  static constexpr std::size_t kBins = (kTopBit - kSubBits + 2) * kSub;

  // The bin that holds `ns`.
  static std::size_t BinOf(std::uint64_t ns) {
    if (ns >= (std::uint64_t{1} << (kTopBit + 1))) ns = (std::uint64_t{1} << (kTopBit + 1)) - 1;
    if (ns < kSub) return static_cast<std::size_t>(ns);
    const int top = 63 - __builtin_clzll(ns);
    const int shift = top - kSubBits;
    return static_cast<std::size_t>((shift + 1) * kSub + ((ns >> shift) - kSub));
  }
  // The smallest value of bin `bin`, and the smallest value of the next one.
  static std::uint64_t LowerBound(std::size_t bin);
  static std::uint64_t UpperBound(std::size_t bin) { return LowerBound(bin + 1); }

  void Add(std::uint64_t ns) {
    ++bins_[BinOf(ns)];
    ++count_;
    sum_ += ns;
    if (ns < min_) min_ = ns;
    if (ns > max_) max_ = ns;
  }
  // `count` values in the bin whose lower bound is `lower` (as Bins() gives
  // them), each taken as the bin's middle; false, and nothing added, when
  // `lower` is no bin's lower bound or the histogram's count or sum of
  // values would pass 2^64 (bins read from a file may hold anything).
  bool AddBin(std::uint64_t lower, std::uint64_t count);
  void Merge(const Histogram& other);
  void Clear() { *this = Histogram(); }

  std::uint64_t Count() const { return count_; }
  // 0 when empty.
  std::uint64_t Min() const { return count_ == 0 ? 0 : min_; }
  std::uint64_t Max() const { return max_; }
  double Mean() const { return count_ == 0 ? 0 : static_cast<double>(sum_) / count_; }
  std::uint64_t Sum() const { return sum_; }

  // The value of rank ceil(p/100 x count) (nearest rank) as its bin's middle,
  // kept within [Min, Max]; the first and last rank exactly; 0 when empty.
  // p in [0, 100].
  double Percentile(double p) const;

  struct Bin {
    std::uint64_t lower = 0;
    std::uint64_t count = 0;
  };
  // The non-empty bins in ascending order.
  std::vector<Bin> Bins() const;

 private:
  std::array<std::uint64_t, kBins> bins_{};
  std::uint64_t count_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
};

}  // namespace latency
