/*
 * Implements bin bounds as the inverse of BinOf, adding pre-binned counts, merging, nearest-rank
 * percentiles and listing the non-empty bins.
 */
#include "latency/histogram.h"

#include <algorithm>
#include <cmath>

namespace latency {

std::uint64_t Histogram::LowerBound(std::size_t bin) {
  if (bin < kSub) return bin;
  // For example, bin 130 gives shift 1 and lower bound (64 + 2) << 1 = 132, and BinOf(132) gives
  // 130 back.
  const std::size_t shift = bin / kSub - 1;
  return (kSub + bin % kSub) << shift;
}

bool Histogram::AddBin(std::uint64_t lower, std::uint64_t count) {
  const std::size_t bin = BinOf(lower);
  if (bin >= kBins || LowerBound(bin) != lower) return false;
  if (count == 0) return true;
  // Within a bin only its bounds are known: its middle stands for each of its
  // values, the extremes included.
  const std::uint64_t middle = lower + (UpperBound(bin) - 1 - lower) / 2;
  std::uint64_t total = 0, values = 0, sum = 0;
  // Every overflow check runs before any field changes, so a refused bin leaves the histogram
  // untouched.
  if (__builtin_add_overflow(count_, count, &total) ||
      __builtin_mul_overflow(middle, count, &values) ||
      __builtin_add_overflow(sum_, values, &sum)) {
    return false;
  }
  bins_[bin] += count;
  count_ = total;
  sum_ = sum;
  min_ = std::min(min_, middle);
  max_ = std::max(max_, middle);
  return true;
}

void Histogram::Merge(const Histogram& other) {
  // An empty other keeps min_ at UINT64_MAX and max_ at 0, so it leaves both extremes unchanged.
  for (std::size_t i = 0; i < kBins; ++i) bins_[i] += other.bins_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

double Histogram::Percentile(double p) const {
  if (count_ == 0) return 0;
  p = std::clamp(p, 0.0, 100.0);
  // For example, count 10 and p 50 give rank 5, while p 0 gives 0, which is raised to 1 and so
  // returns Min.
  auto rank = static_cast<std::uint64_t>(std::ceil(p / 100.0 * static_cast<double>(count_)));
  rank = std::clamp<std::uint64_t>(rank, 1, count_);
  // The extremes are known exactly.
  if (rank == 1) return static_cast<double>(Min());
  if (rank == count_) return static_cast<double>(max_);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBins; ++i) {
    seen += bins_[i];
    if (seen < rank) continue;
    // Below 64 each bin holds one value, which is exact. Above that, the middle is a real number,
    // such as 132.5 for bin 130, clamped because it may lie outside the values seen.
    const double middle =
        i < kSub
            ? static_cast<double>(i)
            : (static_cast<double>(LowerBound(i)) + static_cast<double>(UpperBound(i) - 1)) / 2;
    return std::clamp(middle, static_cast<double>(Min()), static_cast<double>(max_));
  }
  return static_cast<double>(max_);
}

std::vector<Histogram::Bin> Histogram::Bins() const {
  std::vector<Bin> bins;
  for (std::size_t i = 0; i < kBins; ++i) {
    if (bins_[i] != 0) bins.push_back({LowerBound(i), bins_[i]});
  }
  return bins;
}

}  // namespace latency
