// The smallest and largest sample of any stretch of a file's samples, for
// drawing a million samples in a few hundred pixel columns without losing a
// single slow step to an average.
//
// Built once per file in one pass: the minimum and maximum of every block of
// kBlock samples, then of every pair of blocks, and so on up. A stretch is
// then answered from at most two partial blocks of samples and two entries a
// level, so the columns of any window width come at the cost of a few
// hundred samples each, not of the whole file.
#pragma once

#include <QtGlobal>

#include <cstddef>
#include <span>
#include <vector>

namespace pelora {

struct SampleRange {
  quint32 lo;
  quint32 hi;
};

// One pixel column of a plot: the steps [begin, end) it covers, the smallest
// and largest sample among them, and the first and last one (to join the
// column to its neighbours).
struct Column {
  std::size_t begin;
  std::size_t end;
  quint32 lo;
  quint32 hi;
  quint32 first;
  quint32 last;
};

class RangeIndex {
 public:
  static constexpr std::size_t kBlock = 64;

  // Keeps a view of `samples`, which must outlive the index. Throws
  // std::bad_alloc when there is no memory for the summary.
  explicit RangeIndex(std::span<const quint32> samples);

  std::size_t size() const { return samples_.size(); }
  // Smallest and largest of samples [begin, end); begin < end <= size().
  SampleRange Of(std::size_t begin, std::size_t end) const;
  // Of the whole file; {0, 0} for a file of no sample.
  SampleRange All() const { return all_; }

  // `width` columns across the whole file. Column c covers steps
  // [c * size / width, (c + 1) * size / width), and at least the step it
  // starts at: with fewer steps than columns a step spans several columns.
  // Every step is in some column. Empty for a file of no sample.
  std::vector<Column> Columns(int width) const;

 private:
  std::span<const quint32> samples_;
  std::vector<std::vector<SampleRange>> levels_;  // levels_[0]: blocks of kBlock samples
  SampleRange all_{0, 0};
};

}  // namespace pelora
