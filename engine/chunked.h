// The analysis of one chunk of an image cut into chunks (edgeseg.dask), each
// step the library's own on the chunk's part of the grids, so that the
// chunks joined give exactly the whole image's analysis:
//
//  - ChunkEdgeComponents: the chunk's edges (its gradient samples above the
//    threshold) and the 8-connected components of its other samples;
//  - ChunkFilled: the edges with every component that does not reach the
//    frame (the caller's join across the chunks says which do);
//  - ChunkRegionLabels: from the filled masks of the chunk and of its eight
//    neighbours, the shrunk pixel mask around the chunk and its 8-connected
//    regions there.
//
// Grids: the image is imageWidth x imageHeight pixels; its gradient grid
// (imageWidth - 1) x (imageHeight - 1). A chunk's masks on the gradient grid
// have the chunk's own size, gradient sample (x, y) at the chunk's pixel (x,
// y): the samples past the grid's last row and column, which the image's
// last chunks hold, are edges in ChunkComponents::edges and 0 in the filled
// mask. Bit masks are regions/bit_mask.h's, kept by rows.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "regions/labelling.h"

namespace edgeseg::engine {

// Where a chunk and its neighbours lie: rows[1] and rows[2] are the chunk's
// first row and one past its last, rows[0] the first row of the chunks above
// (rows[1] when there are none), rows[3] one past the last of those below
// (rows[2] when none); columns alike. The chunks beside the chunk are at
// least 3 pixels on the side that meets it (ChunkRegionLabels reads 3
// gradient rows or columns into them).
struct ChunkGrid {
  std::array<int32_t, 4> rows{};
  std::array<int32_t, 4> columns{};
  int32_t imageHeight = 0;
  int32_t imageWidth = 0;

  int32_t Height() const { return rows[2] - rows[1]; }
  int32_t Width() const { return columns[2] - columns[1]; }
};

// The components are kept as their numbering, not as labels: the callers
// read them a strip of rows at a time (numbering.Rows), and a chunk's whole
// labels would be the largest buffer of the step. Move-only: numbering reads
// open's words, which a move keeps where they are.
struct ChunkComponents {
  ChunkComponents() = default;
  ChunkComponents(ChunkComponents&&) = default;
  ChunkComponents& operator=(ChunkComponents&&) = default;
  ChunkComponents(const ChunkComponents&) = delete;
  ChunkComponents& operator=(const ChunkComponents&) = delete;
  ~ChunkComponents() = default;

  std::vector<uint64_t> edges;  // Height() x Width() bits
  std::vector<uint64_t> open;   // Height() x Width() bits, the samples that are not edges
  // Height() x Width() labels: components 1 ... count, 0 on edges.
  regions::RegionNumbering numbering;
  uint32_t count = 0;
};

// pixels: the chunk's samples with the image's next row and column where it
// has them (Height() + 1 rows of Width() + 1 samples, one fewer of each at
// the image's last row or column of chunks), rows stride apart. Raises
// std::invalid_argument when the grid is not a chunk of at least 1 x 1 of an
// image of at least 2 x 2.
ChunkComponents ChunkEdgeComponents(const uint16_t* pixels, int64_t stride, const ChunkGrid& grid, float threshold);

// filled: Height() x Width() bits, written whole. background: count + 1
// flags, background[l] set when component l reaches the frame ([0] unread).
void FilledChunk(uint64_t* filled, const ChunkComponents& components, const ChunkGrid& grid,
                 const std::vector<bool>& background);

// Move-only, as ChunkComponents: numbering reads pixels' words.
struct ChunkRegions {
  ChunkRegions() = default;
  ChunkRegions(ChunkRegions&&) = default;
  ChunkRegions& operator=(ChunkRegions&&) = default;
  ChunkRegions(const ChunkRegions&) = delete;
  ChunkRegions& operator=(const ChunkRegions&) = delete;
  ~ChunkRegions() = default;

  // The window: the chunk with up to 3 pixels around it where the image goes
  // on. numbering: windowHeight x windowWidth labels (read a strip of rows at
  // a time, as ChunkComponents'), regions 1 ... count numbered in the
  // window's raster order, no size limit. They are the shrunk pixel
  // mask's regions on the chunk and on one pixel around it (its outer
  // pixels, which the window cannot see whole, are cleared): two of the
  // chunk's pixels share a label only when they are connected, and every
  // pixel of the chunk has its true 8 neighbours in the window.
  std::vector<uint64_t> pixels;  // the shrunk pixel mask of the window, as bits
  regions::RegionNumbering numbering;
  uint32_t count = 0;
  int32_t windowWidth = 0;
  int32_t windowHeight = 0;
  int32_t top = 0;   // the chunk's first row in the window
  int32_t left = 0;  // the chunk's first column in the window
};

// filled: the filled masks (FilledChunk) of the chunks above left, above,
// above right, left, the chunk itself, ... below right, row by row; null
// where the image has none. Raises std::invalid_argument when a neighbour
// the window reads is missing or smaller than 3 pixels across.
ChunkRegions ChunkRegionLabels(const std::array<const uint64_t*, 9>& filled, const ChunkGrid& grid);

}  // namespace edgeseg::engine
