// Region labels as a TIFF file that image viewers (Fiji, napari, QuPath)
// open as a label image: one page, one unsigned sample per pixel
// (MinIsBlack), 16 bits when every label is at most 65535 and 32 bits
// otherwise, in deflate-compressed strips; BigTIFF only where the classic
// format's 32-bit offsets could not hold the file. A known pixel size goes
// into the resolution tags (pixels per unit) and, for a unit other than
// inch or centimetre, into an ImageJ description ("ImageJ=1.11a", `unit=`,
// and `spacing=` when known) with the resolution unit none, as ImageJ
// writes it.
//
// labels: width x height uint32, row-major, row 0 at the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "imagefile/pixel_size.h"

namespace edgeseg::imagefile {

// Writes the labels into `out` (an OutputFile of the caller's set, which
// commits it); raises as WriteLabelsTiff does.
void WriteLabelsTiffTo(OutputFile& out, const uint32_t* labels, int32_t width, int32_t height,
                       const PixelSize& pixelSize = {});

// Writes the labels to path, whole or not at all (OutputFile, base/file_io.h:
// an earlier file at path stays as it was on failure). Raises
// std::system_error when the file cannot be created or written and
// std::runtime_error with libtiff's reason when libtiff fails. Returns what
// the file's placing could not do once it was in place (OutputFile::warnings:
// an earlier file left under a temporary name), one line each.
std::vector<std::string> WriteLabelsTiff(const std::string& path, const uint32_t* labels, int32_t width, int32_t height,
                                         const PixelSize& pixelSize = {});

}  // namespace edgeseg::imagefile
