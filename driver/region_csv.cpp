#include "driver/region_csv.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace edgeseg::driver {
namespace {

void AppendInteger(std::string& line, int64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  line.append(text, static_cast<std::size_t>(end - text));
}

void AppendReal(std::string& line, double value) {
  if (std::isnan(value)) {
    line += "nan";
    return;
  }
  char text[40];
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  line.append(text, static_cast<std::size_t>(end - text));
  if (std::memchr(text, '.', static_cast<std::size_t>(end - text)) == nullptr &&
      std::memchr(text, 'e', static_cast<std::size_t>(end - text)) == nullptr) {
    line += ".0";
  }
}

}  // namespace

std::string RegionCsvHeader(const regions::RegionTable& table, const imagefile::PixelSize& pixelSize) {
  std::string header = "label,area,bbox-0,bbox-1,bbox-2,bbox-3,centroid-0,centroid-1,centroid_x,centroid_y";
  if (table.hasIntensity) header += ",intensity_mean,intensity_min,intensity_max";
  header += ",boundary_pixels";
  if (pixelSize.Known()) header += ",area_calibrated,unit";
  return header;
}

void WriteRegionCsv(OutputFile& out, const regions::RegionTable& table, const imagefile::PixelSize& pixelSize) {
  BlockWriter writer(out.fd(), out.path());
  std::string line = RegionCsvHeader(table, pixelSize) + "\n";
  writer.Append(line.data(), line.size());
  const bool intensity = table.hasIntensity;
  const double pixelArea = pixelSize.width * pixelSize.height;
  for (std::size_t i = 0; i < table.size(); ++i) {
    line.clear();
    AppendInteger(line, table.label[i]);
    for (const auto* column : {&table.area, &table.minRow, &table.minColumn, &table.endRow, &table.endColumn}) {
      line += ',';
      AppendInteger(line, (*column)[i]);
    }
    for (const double value :
         {table.centroidRow[i], table.centroidColumn[i], table.centroidColumn[i], table.centroidRow[i]}) {
      line += ',';
      AppendReal(line, value);
    }
    if (intensity) {
      line += ',';
      AppendReal(line, table.intensityMean[i]);
      line += ',';
      AppendInteger(line, table.intensityMin[i]);
      line += ',';
      AppendInteger(line, table.intensityMax[i]);
    }
    line += ',';
    AppendInteger(line, table.boundaryPixels[i]);
    if (pixelSize.Known()) {
      line += ',';
      AppendReal(line, static_cast<double>(table.area[i]) * pixelArea);
      line += ',';
      line += pixelSize.unit;
    }
    line += '\n';
    writer.Append(line.data(), line.size());
  }
  writer.Finish();
}

}  // namespace edgeseg::driver
