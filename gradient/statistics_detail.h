// The statistics of a grid whose samples are made on request (statistics.h
// for the record): the gradient of an image, say, row band by row band,
// instead of kept whole. For the tests and for callers that make their own
// grid; the in-memory grid and the image's gradient have entries of their
// own in statistics.h.
#pragma once

#include <cstdint>
#include <functional>

#include "gradient/statistics.h"

namespace edgeseg::gradient::detail {

// spans(scratch, row, column, count) returns count <= kGridSpan samples of
// the grid's row from column on, written into scratch (room for count
// floats) or found elsewhere. Called from several threads at once, each with
// its own scratch.
inline constexpr int64_t kGridSpan = 16384;
using GridSpans = std::function<const float*(float* scratch, int64_t row, int64_t column, int64_t count)>;

// GradientSummary of the width x height grid that spans gives: the same
// record, bit for bit, with no grid in memory.
GradientStats GradientSummary(const GridSpans& spans, int32_t width, int32_t height, int32_t threads = 1);

}  // namespace edgeseg::gradient::detail
