// The histogram's figures against the exact nearest-rank percentiles of the
// same samples, sorted.
#include "latency/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using latency::Histogram;

// The percentiles every case is checked at, from 0 (the minimum) to 100 (the maximum), with
// several points packed into the far tail.
constexpr double kPercentiles[] = {0, 1, 10, 50, 90, 99, 99.9, 99.99, 99.999, 100};

// Nearest-rank: the rank is ceil(p percent of n), clamped to 1..n, and the value at that 1-based
// rank is returned. For n = 7 and p = 50 the rank is ceil(3.5) = 4, the fourth smallest. For p = 0
// the rank is 0 and is clamped to 1, the minimum. The vector must already be sorted.
double ExactPercentile(std::vector<std::uint64_t> sorted, double p) {
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

// Adds each sample once, in the given order, so the histogram sees the same sequence the exact
// sort does.
Histogram Of(const std::vector<std::uint64_t>& samples) {
  Histogram h;
  for (std::uint64_t s : samples) h.Add(s);
  return h;
}

// The samples are taken by value, so the sort below reorders only this copy, after the histogram
// has been built from the original order. The count is asserted first because every later check
// indexes the sorted samples by it.
void ExpectMatchesSort(const std::string& name, std::vector<std::uint64_t> samples) {
  SCOPED_TRACE(name);
  const Histogram h = Of(samples);
  std::sort(samples.begin(), samples.end());
  ASSERT_EQ(h.Count(), samples.size());
  EXPECT_EQ(h.Min(), samples.front());
  EXPECT_EQ(h.Max(), samples.back());
  const double sum = std::accumulate(samples.begin(), samples.end(), 0.0);
  // The mean must equal the exact sum over the count to within a few ULPs, so it cannot be an
  // estimate from bin positions.
  EXPECT_DOUBLE_EQ(h.Mean(), sum / static_cast<double>(samples.size()));
  for (double p : kPercentiles) {
    const double exact = ExactPercentile(samples, p);
    const double got = h.Percentile(p);
    // Under 1 % off, and exact below 128 ns where every bin is one value wide.
    EXPECT_LE(std::fabs(got - exact), exact * 0.01) << "p" << p << ": " << got << " vs " << exact;
    if (exact < 128) {
      EXPECT_EQ(got, exact) << "p" << p;
    }
  }
}

std::vector<std::uint64_t> Random(std::uint32_t seed, std::size_t n) {
  std::mt19937_64 engine(seed);
  // Log-normal around 100 us: latencies spread over several powers of two.
  std::lognormal_distribution<double> spread(std::log(100000.0), 1.5);
  std::vector<std::uint64_t> samples(n);
  // The cast drops the fraction, and the +1 keeps every sample at least 1 even when a draw falls
  // below 1.
  for (auto& s : samples) s = static_cast<std::uint64_t>(spread(engine)) + 1;
  return samples;
}

TEST(LatencyHistogram, PercentilesWithinOnePercentOfAnExactSort) {
  std::vector<std::uint64_t> powers;
  // For each bit from 0 to 40, the power and its two neighbours sit on both sides of the bin
  // edges. At bit 0 these are 1, 0 and 2, so zero is covered too.
  for (int bit = 0; bit <= 40; ++bit) {
    powers.push_back(std::uint64_t{1} << bit);
    powers.push_back((std::uint64_t{1} << bit) - 1);
    powers.push_back((std::uint64_t{1} << bit) + 1);
  }
  // With n = 100001, p99.999 has rank ceil(0.99999 × 100001) = ceil(99999.99999) = 100000, which
  // is still 20000. Only p100 must reach the outlier.
  std::vector<std::uint64_t> outlier(100000, 20000);
  outlier.push_back(std::uint64_t{900} * 1000000000u);  // one 15-minute request
  std::vector<std::uint64_t> small;
  // The values 0..299 cross 128, where exact equality stops being required and only the 1 % bound
  // applies.
  for (std::uint64_t v = 0; v < 300; ++v) small.push_back(v);
  const struct {
    const char* name;
    std::vector<std::uint64_t> samples;
  } kCases[] = {
      {"random", Random(1, 200000)},
      {"random, few", Random(2, 7)},
      {"one sample", {123456}},
      {"all equal", std::vector<std::uint64_t>(5000, 87654)},
      {"all zero", std::vector<std::uint64_t>(10, 0)},
      {"powers of two and their neighbours", powers},
      {"one huge outlier", outlier},
      {"every value below 300 ns", small},
  };
  // Each case gets its own name in the failure trace through SCOPED_TRACE.
  for (const auto& c : kCases) ExpectMatchesSort(c.name, c.samples);
}

// The last bin is skipped because it has no upper end. Since width × 64 ≤ max(lower, 64), every
// bin below 128 is exactly one value wide. Above that, a bin is at most lower/64 wide: [128, 130)
// gives 2 × 64 = 128 ≤ 128. Both ends of each bin must map back to it through BinOf.
TEST(LatencyHistogram, EveryBinIsAtMostOneSixtyFourthOfItsLowerBound) {
  for (std::size_t bin = 0; bin + 1 < Histogram::kBins; ++bin) {
    const std::uint64_t lower = Histogram::LowerBound(bin);
    const std::uint64_t upper = Histogram::UpperBound(bin);
    ASSERT_LT(lower, upper) << bin;
    ASSERT_LE((upper - lower) * 64, std::max<std::uint64_t>(lower, 64)) << bin;
    ASSERT_EQ(Histogram::BinOf(lower), bin);
    ASSERT_EQ(Histogram::BinOf(upper - 1), bin);
  }
}

TEST(LatencyHistogram, ValuesBeyondTheTopShareTheLastBinButKeepTheExactMaximum) {
  Histogram h;
  // Both values fall in the last bin, which Bins() then reports as a single non-empty entry. The
  // maximum, though, is kept exactly.
  h.Add(UINT64_MAX);
  h.Add(std::uint64_t{1} << 50);
  EXPECT_EQ(h.Max(), UINT64_MAX);
  ASSERT_EQ(h.Bins().size(), 1u);
  EXPECT_EQ(h.Bins()[0].lower, Histogram::LowerBound(Histogram::kBins - 1));
  EXPECT_EQ(h.Percentile(100), static_cast<double>(UINT64_MAX));
}

TEST(LatencyHistogram, EmptyGivesZeros) {
  // An empty histogram reports zero for everything, including a percentile, and has no bins to
  // list.
  const Histogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Min(), 0u);
  EXPECT_EQ(h.Max(), 0u);
  EXPECT_EQ(h.Mean(), 0);
  EXPECT_EQ(h.Percentile(99), 0);
  EXPECT_TRUE(h.Bins().empty());
}

TEST(LatencyHistogram, MergeEqualsTheHistogramOfTheUnion) {
  const auto a = Random(3, 50000);
  // A value far below and one far above the log-normal bulk are added to b, so the union's
  // extremes come from the histogram passed to Merge.
  auto b = Random(4, 30000);
  b.push_back(7);
  b.push_back(std::uint64_t{1} << 39);
  Histogram merged = Of(a);
  merged.Merge(Of(b));
  std::vector<std::uint64_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  const Histogram whole = Of(all);
  EXPECT_EQ(merged.Count(), whole.Count());
  EXPECT_EQ(merged.Min(), whole.Min());
  EXPECT_EQ(merged.Max(), whole.Max());
  // The sum is compared exactly, since it is an integer total of the samples.
  EXPECT_EQ(merged.Sum(), whole.Sum());
  const auto mergedBins = merged.Bins();
  const auto wholeBins = whole.Bins();
  ASSERT_EQ(mergedBins.size(), wholeBins.size());
  // The bins are compared entry by entry, so a merge must add the counts per bin and keep the same
  // order as a histogram built in one pass.
  for (std::size_t i = 0; i < wholeBins.size(); ++i) {
    EXPECT_EQ(mergedBins[i].lower, wholeBins[i].lower);
    EXPECT_EQ(mergedBins[i].count, wholeBins[i].count);
  }
  for (double p : kPercentiles) EXPECT_EQ(merged.Percentile(p), whole.Percentile(p)) << p;
  // Merging an empty one changes nothing.
  Histogram again = whole;
  again.Merge(Histogram());
  EXPECT_EQ(again.Min(), whole.Min());
  EXPECT_EQ(again.Percentile(50), whole.Percentile(50));
}

TEST(LatencyHistogram, BinsReadBackGiveTheSamePercentiles) {
  const Histogram h = Of(Random(5, 20000));
  Histogram back;
  // Only each bin's lower bound and count are carried over. AddBin must accept every bound that
  // Bins() reports.
  for (const auto& bin : h.Bins()) ASSERT_TRUE(back.AddBin(bin.lower, bin.count));
  EXPECT_EQ(back.Count(), h.Count());
  for (double p : {50.0, 90.0, 99.0, 99.9}) {
    EXPECT_NEAR(back.Percentile(p), h.Percentile(p), h.Percentile(p) * 0.01) << p;
  }
  // The extremes as their bins' middles: within 1 %.
  EXPECT_NEAR(double(back.Min()), double(h.Min()), h.Min() * 0.01);
  EXPECT_NEAR(double(back.Max()), double(h.Max()), h.Max() * 0.01);
  EXPECT_NEAR(back.Mean(), h.Mean(), h.Mean() * 0.01);
}

TEST(LatencyHistogram, AddBinRefusesWhatIsNoBinsLowerBound) {
  Histogram h;
  EXPECT_FALSE(h.AddBin(129, 5));  // inside the bin [128, 130)
  // 2^50 already lands in the last bin, so that bin's lower bound is at most 2^50, and 2^60 cannot
  // be any bin's lower bound.
  EXPECT_FALSE(h.AddBin(std::uint64_t{1} << 60, 1));
  EXPECT_TRUE(h.AddBin(130, 5));
  EXPECT_EQ(h.Count(), 5u);
}

TEST(LatencyHistogram, AddBinRefusesCountsPastWhatItHolds) {
  // The bin that holds one second.
  const std::uint64_t lower = Histogram::LowerBound(Histogram::BinOf(1000000000));
  const struct {
    const char* what;
    std::uint64_t first, then;
  } cases[] = {
      {"count", 130, UINT64_MAX},            // 5 + 2^64 - 1 values
      {"sum of values", lower, 1ull << 40},  // about 2^70 ns
  };
  for (const auto& c : cases) {
    Histogram h;
    // Each case starts from the same state: 5 values at 130, so the sum is 650.
    ASSERT_TRUE(h.AddBin(130, 5));
    EXPECT_FALSE(h.AddBin(c.first, c.then)) << c.what;
    // Nothing of the refused bin is kept.
    EXPECT_EQ(h.Count(), 5u) << c.what;
    EXPECT_EQ(h.Bins().size(), 1u) << c.what;
    EXPECT_EQ(h.Sum(), 5u * 130) << c.what;
  }
}

}  // namespace
