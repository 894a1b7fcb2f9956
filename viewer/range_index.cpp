/*
 * Builds and queries a min/max pyramid over a span of samples. The constructor summarises each
 * whole block of kBlock samples, pairs the entries level by level up to one, and folds in the
 * trailing partial block to get the whole file's range. Of answers a stretch from the loose
 * samples at its two ends plus whole blocks taken level by level. Columns splits the file into
 * pixel columns and calls Of for each.
 */
#include "range_index.h"

#include "vector_clones.h"

#include <algorithm>

namespace pelora {

namespace {

SampleRange Merge(SampleRange a, SampleRange b) {
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// A stretch of any length: whole groups of a fixed count in vector lanes,
// then the rest one by one.
PELORA_VECTOR_CLONES
SampleRange Scan(const quint32* from, std::size_t count, SampleRange range) {
  constexpr std::size_t kLanes = 16;
  std::size_t i = 0;
  // Sixteen separate lane minima and maxima let the inner loop be vectorised, and the last fewer
  // than 16 samples are done one by one. range seeds the result, so a count of zero returns it
  // unchanged.
  if (count >= kLanes) {
    quint32 lo[kLanes], hi[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) lo[k] = hi[k] = from[k];
    for (i = kLanes; i + kLanes <= count; i += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) {
        lo[k] = std::min(lo[k], from[i + k]);
        hi[k] = std::max(hi[k], from[i + k]);
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      range.lo = std::min(range.lo, lo[k]);
      range.hi = std::max(range.hi, hi[k]);
    }
  }
  for (; i < count; ++i) {
    range.lo = std::min(range.lo, from[i]);
    range.hi = std::max(range.hi, from[i]);
  }
  return range;
}

// The one pass over every sample.
PELORA_VECTOR_CLONES
void SummariseBlocks(const quint32* samples, std::size_t blocks, SampleRange* into) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const quint32* block = samples + b * RangeIndex::kBlock;
    // The seeds are the identities of min and max.
    quint32 lo = 0xFFFFFFFFu, hi = 0;
    for (std::size_t i = 0; i < RangeIndex::kBlock; ++i) {
      lo = std::min(lo, block[i]);
      hi = std::max(hi, block[i]);
    }
    into[b] = {lo, hi};
  }
}

}  // namespace

RangeIndex::RangeIndex(std::span<const quint32> samples) : samples_(samples) {
  const std::size_t whole = samples.size() / kBlock;
  if (whole == 0) {
    // With fewer than kBlock samples there are no levels and all_ comes from a direct scan. An
    // empty file keeps all_ at {0, 0}.
    if (!samples.empty()) all_ = Scan(samples.data(), samples.size(), {0xFFFFFFFFu, 0});
    return;
  }
  std::vector<SampleRange> blocks(whole);
  SummariseBlocks(samples.data(), whole, blocks.data());
  levels_.push_back(std::move(blocks));
  while (levels_.back().size() > 1) {
    const std::vector<SampleRange>& below = levels_.back();
    std::vector<SampleRange> above((below.size() + 1) / 2);
    for (std::size_t i = 0; i < above.size(); ++i) {
      // An odd count carries its last entry up unchanged: 5 blocks give levels of 3, then 2, then
      // 1.
      above[i] = 2 * i + 1 < below.size() ? Merge(below[2 * i], below[2 * i + 1]) : below[2 * i];
    }
    levels_.push_back(std::move(above));
  }
  // The top level's single entry already covers every whole block, so only the remainder after
  // them is scanned.
  all_ = Scan(samples.data() + whole * kBlock, samples.size() - whole * kBlock,
              levels_.back().front());
}

SampleRange RangeIndex::Of(std::size_t begin, std::size_t end) const {
  SampleRange range{0xFFFFFFFFu, 0};
  // begin is rounded up and end rounded down, so only blocks wholly inside [begin, end) are used.
  // begin 10 and end 200 use blocks 1 and 2 (samples 64 to 191), and scan 10 to 63 and 192 to 199.
  const std::size_t firstBlock = (begin + kBlock - 1) / kBlock;
  const std::size_t endBlock = end / kBlock;
  // Without a whole block inside, the stretch is under 2 * kBlock samples and is scanned directly.
  // This is also the only path when levels_ is empty.
  if (firstBlock >= endBlock) return Scan(samples_.data() + begin, end - begin, range);

  range = Scan(samples_.data() + begin, firstBlock * kBlock - begin, range);
  range = Scan(samples_.data() + endBlock * kBlock, end - endBlock * kBlock, range);
  // Whole blocks [a, b), climbing a level while both ends are even.
  std::size_t a = firstBlock, b = endBlock;
  for (const std::vector<SampleRange>& level : levels_) {
    if (a >= b) break;
    // An odd left index is not the first of its pair, so it is taken alone and a moves right;
    // likewise an odd right end takes entry b - 1. Halving then moves to the parent level. For a =
    // 1 and b = 5 this takes blocks 1 and 4, then the pair that covers blocks 2 and 3.
    if (a & 1) range = Merge(range, level[a++]);
    if (b & 1) range = Merge(range, level[--b]);
    a /= 2;
    b /= 2;
  }
  return range;
}

std::vector<Column> RangeIndex::Columns(int width) const {
  std::vector<Column> columns;
  const std::size_t n = samples_.size();
  if (n == 0 || width <= 0) return columns;
  columns.reserve(std::size_t(width));
  // A results file has fewer than 2^30 samples: the product fits in 64 bits.
  const auto edge = [n, width](std::size_t c) {
    return std::size_t(quint64(c) * quint64(n) / quint64(width));
  };
  for (std::size_t c = 0; c < std::size_t(width); ++c) {
    // begin is clamped to the last sample and end forced past it, so 3 samples in 6 columns give
    // columns over steps 0, 0, 1, 1, 2, 2, none of them empty.
    const std::size_t begin = std::min(edge(c), n - 1);
    const std::size_t end = std::max(begin + 1, edge(c + 1));
    const SampleRange range = Of(begin, end);
    columns.push_back({begin, end, range.lo, range.hi, samples_[begin], samples_[end - 1]});
  }
  return columns;
}

}  // namespace pelora
