// End-to-end cases: the four output files of each committed input must match
// the committed bytes. Each expected set was checked by hand once against the
// pipeline's rules; the comment of each case says what it shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "display/colour_maps.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunEdgeseg;
using testsupport::TempDir;
using testsupport::WriteFile;

const std::string kGolden = std::string(EDGESEG_SOURCE_DIR) + "/tests/golden/";
const char* const kSuffixes[] = {"", "_In.bmp", "_Reg.bmp", "_Grad.bmp"};

struct GoldenCase {
  const char* name;
  const char* shows;
};

// clang-format off
const GoldenCase kCases[] = {
    // 24 x 18, background 100: a solid 8 x 8 block of 3000 (rows 3-10, cols 2-9),
    // a hollow one-pixel ring of 3000 (rows 2-13, cols 13-21), a solid 4 x 4
    // block (rows 13-16, cols 3-6) and one dim dot of 2000 at (15, 10). The dot's
    // gradient 1900 is the first rise after bin 0, so the threshold is 1900 and
    // every 3000 edge (2900 and 4101.2) is strong. The ring's inside is enclosed
    // and filled, giving 7 x 10 pixels after the transfer and the erosion; its
    // first pixel (row 3) precedes the block's (row 4), so the ring is 1 and the
    // block (6 x 6) is 2; the 4 x 4 block erodes to 4 pixels and is dropped.
    // Previews: 100 -> jet 6, 3000 -> jet 186, 2000 -> jet 124; the dot's
    // gradient 1900 over Max 4101.2 -> jet 118.
    {"stages", "enclosed area, dropped region, two numbered regions"},
    // Constant 2056: gradient 0 everywhere, threshold 1, no edges, all labels
    // 0; the input preview is jet 128 and the flat gradient preview jet 0.
    {"flat", "constant image"},
    // Column ramp 0..5: every gradient sample is sqrt(2), bin 0 is empty, the
    // threshold falls right after the peak (2) and no sample is an edge.
    {"ramp", "histogram without an empty-enough bin 0"},
    // A 96 x 64 crop of the bundled sample (noise, cells cut by the border):
    // the cell whose membrane closes becomes 1, the cut cell's closed nucleus
    // becomes 2, and the cut cell itself is background.
    {"cells_crop", "realistic noisy input"},
};
// clang-format on

TEST(Golden, OutputsMatchCommittedBytes) {
  for (const auto& c : kCases) {
    TempDir dir;
    WriteFile(dir / "input.txt", ReadFile(kGolden + c.name + "/input.txt"));
    const auto run = RunEdgeseg(dir, {"input.txt", "out"});
    ASSERT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    for (const char* suffix : kSuffixes) {
      const std::string expected = ReadFile(kGolden + c.name + "/out" + suffix);
      ASSERT_FALSE(expected.empty()) << c.name << suffix;
      EXPECT_TRUE(ReadFile(dir / (std::string("out") + suffix)) == expected) << c.name << suffix << ": " << c.shows;
    }
  }
}

// Decodes a BMP with Pillow (an independent decoder) and returns "W H" and
// then the top-down RGB bytes as hex, or an empty string when Pillow is absent.
std::string DecodeWithPillow(const std::string& path) {
  const std::string script =
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
      "print(im.format, im.size[0], im.size[1])\nprint(im.convert('RGB').tobytes().hex())\n";
  std::string cmd = "/usr/bin/python3 -c ";
  cmd += testsupport::Quote(script);
  cmd += ' ';
  cmd += testsupport::Quote(path);
  cmd += " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) out.append(chunk, n);
  return out;
}

std::vector<int> ReadNumbers(const std::string& text) {
  std::vector<int> values;
  std::istringstream in(text);
  for (int v; in >> v;) values.push_back(v);
  return values;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

TEST(Golden, PreviewsDecodeInPillow) {
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "Pillow (Debian python3-pil) is not installed; scripts/deps.sh installs it";
  const std::string dir = kGolden + "stages/";
  const std::vector<int> input = ReadNumbers(ReadFile(dir + "input.txt"));
  const std::vector<int> labels = ReadNumbers(ReadFile(dir + "out"));
  ASSERT_EQ(input.size(), 24u * 18u);
  ASSERT_EQ(labels.size(), input.size());

  // Expected pictures, top row first, from the integer form of the input
  // mapping (index min(255, 255 s / 4095)) and the label palette.
  std::vector<uint8_t> in;
  std::vector<uint8_t> reg;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const int index = std::min(255, 255 * input[i] / 4095);
    for (int ch = 0; ch < 3; ++ch) in.push_back(edgeseg::display::JetTable[ch][index]);
    const uint8_t* bgr = edgeseg::display::RegionPalette[labels[i] % 16];
    const bool background = labels[i] == 0;
    reg.push_back(background ? 0 : bgr[2]);
    reg.push_back(background ? 0 : bgr[1]);
    reg.push_back(background ? 0 : bgr[0]);
  }
  EXPECT_EQ(DecodeWithPillow(dir + "out_In.bmp"), "BMP 24 18\n" + Hex(in) + "\n");
  EXPECT_EQ(DecodeWithPillow(dir + "out_Reg.bmp"), "BMP 24 18\n" + Hex(reg) + "\n");

  // The gradient preview: its size, the flat background (jet 0) at the top
  // left and the dim dot's block (row 15, column 10) at jet 118.
  const std::string grad = DecodeWithPillow(dir + "out_Grad.bmp");
  ASSERT_EQ(grad.substr(0, 10), "BMP 23 17\n");
  const std::string pixels = grad.substr(10);
  const auto pixelAt = [&](int row, int col) {
    return pixels.substr(static_cast<std::size_t>((row * 23 + col) * 6), 6);
  };
  EXPECT_EQ(pixelAt(0, 0), Hex({0, 0, 131}));
  EXPECT_EQ(pixelAt(15, 10), Hex({91, 255, 163}));
}

}  // namespace
