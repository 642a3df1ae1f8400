// The minimum, maximum and 4096-bin histogram of the gradient statistics
// (statistics.h), gathered from the samples shown to a SampleSummary: one
// sample, four or eight at a time, or a row of Roberts samples made from two
// image rows in the registers (histogram.cpp, and its AVX-512 twin in
// histogram_avx512.cpp).
//
// The counts are kept in 32-bit tables, interleaved so that repeated bins
// (the gradient of a smooth area falls into a few) count into different
// tables and do not wait on each other:
//   tables_  kTables tables of kTable counts: bins 0 to 4095, and one more
//            where the samples without a bin go, so that the bin is chosen
//            without a branch (never read)
//   pairs_   kPairTables tables of kPairBins^2 counts: entry a kPairBins + b
//            counts a pair of samples, one in bin a and one in bin b (eight
//            neighbouring samples all below kPairBins, most of a smooth
//            area's, take four increments instead of eight)
// FoldInto adds both into a 64-bit histogram and clears them; the callers
// fold before 2^32 samples have been shown, so no count overflows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/simd.h"
#include "gradient/statistics.h"

namespace edgeseg::gradient::detail {

// One table of counts: every bin and the bin of uncounted samples.
inline constexpr int32_t kTable = kHistogramBins + 1;

// One sample into a running minimum and maximum (sample-order comparisons:
// a NaN never wins) and into a count table: one bin per unit, 4095 also
// takes everything above; negative and non-finite samples have no bin and go
// to the extra one.
inline void CountOne(float v, float& lowest, float& highest, uint32_t* table) {
  lowest = v < lowest ? v : lowest;
  highest = v > highest ? v : highest;
  const bool binned = v >= 0.0f && v <= std::numeric_limits<float>::max();
  ++table[static_cast<int32_t>(binned ? std::min(v, 4095.0f) : 4096.0f)];
}

#if EDGESEG_SSE2
// Four samples at a time: lane k keeps its own minimum and maximum and counts
// into table k. minps and maxps return their second operand unless the first
// one is smaller or larger: the scalar comparisons lane by lane.
class FourLanes {
 public:
  explicit FourLanes(float first) : lowest_(_mm_set1_ps(first)), highest_(_mm_set1_ps(first)) {}

  void Four(const float* p, uint32_t* tables) { FourValues(_mm_loadu_ps(p), tables); }

  void FourValues(__m128 v, uint32_t* tables) {
    lowest_ = _mm_min_ps(v, lowest_);
    highest_ = _mm_max_ps(v, highest_);
    const __m128 binned =
        _mm_and_ps(_mm_cmpge_ps(v, _mm_setzero_ps()), _mm_cmple_ps(v, _mm_set1_ps(std::numeric_limits<float>::max())));
    const __m128i bin = _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(4095.0f)));
    const __m128i mask = _mm_castps_si128(binned);
    Count(_mm_or_si128(_mm_and_si128(mask, bin), _mm_andnot_si128(mask, _mm_set1_epi32(kHistogramBins))), tables);
  }

  // The bins of four samples known to be finite and not negative (roots of
  // exact sums of squares, every one with a bin), which join the lanes'
  // minimum and maximum.
  __m128i MagnitudeBins(__m128 v) {
    lowest_ = _mm_min_ps(v, lowest_);
    highest_ = _mm_max_ps(v, highest_);
    return _mm_cvttps_epi32(_mm_min_ps(v, _mm_set1_ps(4095.0f)));
  }

  // Counts lane k's bin in table k.
  static void Count(__m128i bins, uint32_t* tables) {
    const __m128i index = _mm_add_epi32(bins, _mm_setr_epi32(0, kTable, 2 * kTable, 3 * kTable));
    const LanePairs lanes = TakeLanes(index);
    ++tables[static_cast<uint32_t>(lanes.low)];
    ++tables[lanes.low >> 32];
    ++tables[static_cast<uint32_t>(lanes.high)];
    ++tables[lanes.high >> 32];
  }

  // lowest and highest combined with the lanes' own.
  float Lowest(float lowest) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, lowest_);
    for (float v : lanes) lowest = v < lowest ? v : lowest;
    return lowest;
  }
  float Highest(float highest) const {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, highest_);
    for (float v : lanes) highest = v > highest ? v : highest;
    return highest;
  }

 private:
  __m128 lowest_;
  __m128 highest_;
};
#else
class FourLanes {
 public:
  explicit FourLanes(float first) : lowest_(first), highest_(first) {}

  void Four(const float* p, uint32_t* tables) {
    for (int32_t k = 0; k < 4; ++k) CountOne(p[k], lowest_, highest_, tables + k * kTable);
  }
  float Lowest(float lowest) const { return lowest_ < lowest ? lowest_ : lowest; }
  float Highest(float highest) const { return highest_ > highest ? highest_ : highest; }

 private:
  float lowest_;
  float highest_;
};
#endif

// Minimum, maximum and histogram of the samples shown to it. The minimum and
// maximum follow sample-order comparisons (v < lowest, v > highest: a NaN
// never wins, a NaN first sample is never replaced), except that of a zero
// result the sign may be another zero's.
class SampleSummary {
 public:
  explicit SampleSummary(float first) : lowest_(first), highest_(first), lanes_(first) {
    std::memset(tables_, 0, sizeof tables_);
    std::memset(pairs_, 0, sizeof pairs_);
  }

  void One(float v) { CountOne(v, lowest_, highest_, tables_); }
  void Four(const float* p) { lanes_.Four(p, tables_); }
  // values[0, count) eight at a time; returns how many it took (a multiple
  // of eight). The lanes are copied out for the loop, as in MagnitudeRow.
  size_t Eights(const float* values, size_t count) {
    FourLanes lanes = lanes_;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      lanes.Four(values + i, tables_);
      lanes.Four(values + i + 4, tables_ + 4 * kTable);
    }
    lanes_ = lanes;
    return i;
  }

  // The samples of one grid row of the Roberts gradient of image rows top
  // and bottom (RobertsGradientRow's), eight at a time from the SSE2
  // registers where EightMagnitudes gives them and through scratch (room for
  // eight) where it cannot. Returns how many it took: a multiple of eight
  // (none in a build without the SSE2 forms); the rest of count is the
  // caller's.
  size_t MagnitudeRow(const uint16_t* top, const uint16_t* bottom, size_t count, float* scratch);
  // MagnitudeRow with AVX-512 (F, BW), 32 samples at a time, where the CPU
  // has it: stops before the first 32 that read a pixel of 2^15 or more or
  // have a sum of squares of 2^24 or more, and where fewer than 32 remain;
  // returns how many it took.
  size_t MagnitudeRowAvx512(const uint16_t* top, const uint16_t* bottom, size_t count);

  float Lowest() const { return lanes_.Lowest(lowest_); }
  float Highest() const { return lanes_.Highest(highest_); }

  // Adds the counts to histogram and starts them again from zero.
  void FoldInto(int64_t* histogram) {
    for (int32_t t = 0; t < kTables; ++t) {
      for (int32_t k = 0; k < kHistogramBins; ++k) histogram[k] += tables_[t * kTable + k];
    }
    std::memset(tables_, 0, sizeof tables_);
    for (int32_t t = 0; t < kPairTables; ++t) {
      for (int32_t k = 0; k < kPairBins * kPairBins; ++k) {
        const uint32_t n = pairs_[t * kPairBins * kPairBins + k];
        histogram[k / kPairBins] += n;
        histogram[k % kPairBins] += n;
      }
    }
    std::memset(pairs_, 0, sizeof pairs_);
  }

  // One table for each of eight neighbouring samples.
  static constexpr int32_t kTables = 8;
  // Bins below kPairBins are counted in pairs, in kPairTables tables.
  static constexpr int32_t kPairShift = 6;
  static constexpr int32_t kPairBins = 1 << kPairShift;
  static constexpr int32_t kPairTables = 4;
  static constexpr int32_t kPairTable = kPairBins * kPairBins;

 private:
  float lowest_;
  float highest_;
  FourLanes lanes_;
  uint32_t tables_[kTables * kTable];
  uint32_t pairs_[kPairTables * kPairTable];
};

}  // namespace edgeseg::gradient::detail
