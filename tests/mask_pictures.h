// Small 16-bit masks drawn as pictures, one string a row, for the tests of
// the region operations: '.' is 0, '#' is 1, 'M' is MarkValue, a digit is
// itself. A Mask is row-major, width x height samples in v; every row of a
// picture has the same length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference/regions.h"

namespace fixtures {

struct Mask {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint16_t> v;
};

inline Mask FromPicture(const std::vector<std::string>& rows) {
  Mask m;
  m.height = static_cast<int32_t>(rows.size());
  m.width = rows.empty() ? 0 : static_cast<int32_t>(rows[0].size());
  for (const std::string& row : rows) {
    for (char ch : row) {
      if (ch == '.')
        m.v.push_back(0);
      else if (ch == '#')
        m.v.push_back(1);
      else if (ch == 'M')
        m.v.push_back(edgeseg::reference::MarkValue);
      else
        m.v.push_back(static_cast<uint16_t>(ch - '0'));
    }
  }
  return m;
}

// The picture of a mask; a value without a character of its own shows as '?'.
inline std::vector<std::string> ToPicture(const uint16_t* v, int32_t width, int32_t height) {
  std::vector<std::string> rows;
  for (int64_t r = 0; r < height; ++r) {
    std::string row;
    for (int64_t c = 0; c < width; ++c) {
      const uint16_t x = v[r * width + c];
      if (x == 0)
        row += '.';
      else if (x == 1)
        row += '#';
      else if (x == edgeseg::reference::MarkValue)
        row += 'M';
      else if (x < 10)
        row += static_cast<char>('0' + x);
      else
        row += '?';
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace fixtures
