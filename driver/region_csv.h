// The region table (regions/region_table.h) as CSV: one header line, then
// one line per region, comma-separated, every line ended by a line feed.
// Integers in decimal; a real number as its shortest decimal form that reads
// back as the same double, with ".0" added to a whole number and "nan" for
// a label without pixels (the text Python's csv module writes for a float).
//
// Columns: label, area, bbox-0, bbox-1, bbox-2, bbox-3, centroid-0,
// centroid-1, centroid_x, centroid_y, then with an image intensity_mean,
// intensity_min, intensity_max, then boundary_pixels, then with a known
// pixel size area_calibrated (area x pixel width x pixel height) and unit
// (the pixel size's unit, so area_calibrated is in unit squared).
#pragma once

#include <string>

#include "base/file_io.h"
#include "imagefile/pixel_size.h"
#include "regions/region_table.h"

namespace edgeseg::driver {

// The header line's names, without the line feed.
std::string RegionCsvHeader(const regions::RegionTable& table, const imagefile::PixelSize& pixelSize);

// Writes the table into `out` (the caller commits it).
void WriteRegionCsv(OutputFile& out, const regions::RegionTable& table, const imagefile::PixelSize& pixelSize);

}  // namespace edgeseg::driver
