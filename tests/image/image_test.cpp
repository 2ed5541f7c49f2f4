/*
 * Checks the image module through the exact bytes it writes and the pixels it accumulates. Small
 * images are built in memory, written through a test helper, and split into an expected header and
 * pixel bytes, which tables of hand-worked cases then compare. PPM cases cover tone mapping and
 * gamma, RGBE cases the shared exponent and its limits. Separate tests cover pixel addressing, a
 * failing output device, and the agreement of the gamma byte with its formula.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/about.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<int>;

// The pixels must number width × height in storage order, since nothing here checks it. One
// argument sets both isHdri and format, so the two cannot disagree.
Image imageOf(int width, int height, std::vector<Vector3f> pixels, bool isHdri) {
  Image image;
  image.width = width;
  image.height = height;
  image.pixels = std::move(pixels);
  image.isHdri = isHdri ? 1 : 0;
  image.format = isHdri ? IMAGE_RGBE : IMAGE_PPM;
  return image;
}

std::string written(const Image& image, double divider) { return TestImageBytes(image, divider); }

// Goes through unsigned char because plain char may be signed: byte 200 would otherwise become -56
// and never equal the expected 200.
Bytes bytesOf(const std::string& text) {
  Bytes bytes;
  for (char c : text) bytes.push_back(static_cast<unsigned char>(c));
  return bytes;
}

// The single newline after 255 ends the header; whatever follows is pixel data, even if it looks
// like whitespace.
std::string ppmHeader(int width, int height) {
  return std::string("P6\n# ") + PENUMBRAX_URI + "\n\n" + std::to_string(width) + " " +
         std::to_string(height) + "\n255\n";
}

std::string rgbeHeader(int width, int height) {
  // "32-bit_rle_rgbe" is the name Radiance readers accept; flat scanlines are valid under it.
  return std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=") + PENUMBRAX_URI + "\n\n-Y " +
         std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

// The pixel bytes after the expected header; a header mismatch fails the test.
Bytes pixelBytes(const std::string& file, const std::string& header) {
  EXPECT_EQ(file.substr(0, header.size()), header);
  // substr throws when its start lies past the end, so a file shorter than the header returns no
  // bytes and the test goes on to report the mismatch.
  if (file.size() < header.size()) return {};
  return bytesOf(file.substr(header.size()));
}

struct PixelCase {
  const char* name;
  int width;
  int height;
  std::vector<Vector3f> pixels;
  // Scales the stored sums before encoding: {4, 2, 1} with 0.25 must give the same record as {1,
  // 0.5, 0.25} with 1.
  double divider;
  Bytes expected;
};

TEST(ImagePpm, ToneMappedGammaEncodedBytes) {
  // Tone mapping depends on the whole image, so a pixel's byte changes with its neighbours: a unit
  // grey gives 72 alone but 123 beside a black pixel, which lowers the mean.
  const std::vector<PixelCase> cases = {
      {"all zero", 3, 2, std::vector<Vector3f>(6, ZERO), 1.0, Bytes(18, 0)},
      {"unit grey", 1, 1, {{1, 1, 1}}, 1.0, {72, 72, 72}},
      {"divider makes the mean", 1, 1, {{2, 2, 2}}, 0.5, {72, 72, 72}},
      {"saturates at 255", 1, 1, {{1000, 0, 0}}, 1.0, {255, 0, 0}},
      {"black enters the mean at the floor", 2, 1, {{1, 1, 1}, {0, 0, 0}}, 1.0,
       {123, 123, 123, 0, 0, 0}},
      {"storage order", 2, 1, {{0, 0, 0}, {1, 1, 1}}, 1.0, {0, 0, 0, 123, 123, 123}},
      {"negative writes 0", 1, 1, {{-1, 1, 1}}, 1.0, {0, 80, 80}},
  };
  for (const PixelCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Image image = imageOf(row.width, row.height, row.pixels, false);
    EXPECT_EQ(pixelBytes(written(image, row.divider), ppmHeader(row.width, row.height)),
              row.expected);
  }
}

TEST(ImagePpm, HeaderThenThreeBytesPerPixel) {
  const Image image = imageOf(200, 150, std::vector<Vector3f>(200 * 150, ZERO), false);
  const std::string file = written(image, 1.0);
  EXPECT_EQ(file, std::string("P6\n# ") + PENUMBRAX_URI + "\n\n200 150\n255\n" +
                      std::string(200 * 150 * 3, '\0'));
}

TEST(ImageRgbe, SharedExponentRecords) {
  // 2^127 is 0.5 × 2^128, and the stored exponent 128 + 128 = 256 exceeds a byte. The double just
  // below it has exponent 127 and is stored as 255.
  const double TOP = std::ldexp(1.0, 127);  // the first value whose exponent does not fit
  const double INFINITE = std::numeric_limits<double>::infinity();
  // The largest channel sets the exponent for all three. For {0.1, 0.2, 0.3}, 0.3 is 0.6 × 2^-1,
  // so the last byte is 128 - 1 = 127 and each channel is multiplied by 512: 51.2, 102.4 and 153.6
  // are cut to 51, 102 and 153.
  const std::vector<PixelCase> cases = {
      {"halves", 1, 1, {{1, 0.5, 0.25}}, 1.0, {128, 64, 32, 129}},
      {"divider makes the mean", 1, 1, {{4, 2, 1}}, 0.25, {128, 64, 32, 129}},
      {"mantissas round down", 1, 1, {{0.1, 0.2, 0.3}}, 1.0, {51, 102, 153, 127}},
      {"grey", 1, 1, {{3, 3, 3}}, 1.0, {192, 192, 192, 130}},
      {"negative counts as 0", 1, 1, {{-1, 2, 0}}, 1.0, {0, 128, 0, 130}},
      {"threshold is written", 1, 1, {{1e-9, 0, 0}}, 1.0, {137, 0, 0, 99}},
      {"below the threshold is black", 1, 1, {{9.9e-10, 1e-10, -1}}, 1.0, {0, 0, 0, 0}},
      {"largest in blue", 1, 1, {{0.25, 0.5, 1}}, 1.0, {32, 64, 128, 129}},
      {"largest that fits", 1, 1, {{std::nextafter(TOP, 0.0), 0, 0}}, 1.0, {255, 0, 0, 255}},
      // Too bright for the exponent byte: the brightest record, channels keeping their share.
      {"saturates at 2^127", 1, 1, {{TOP, TOP / 2, 0}}, 1.0, {255, 127, 0, 255}},
      {"saturates far above", 1, 1, {{1e300, 0, 1e300}}, 1.0, {255, 0, 255, 255}},
      {"saturates at infinity", 1, 1, {{INFINITE, 1, INFINITE}}, 1.0, {255, 0, 255, 255}},
  };
  for (const PixelCase& row : cases) {
    SCOPED_TRACE(row.name);
    const Image image = imageOf(row.width, row.height, row.pixels, true);
    EXPECT_EQ(pixelBytes(written(image, row.divider), rgbeHeader(row.width, row.height)),
              row.expected);
  }
}

TEST(ImageRgbe, HeightBeforeWidthAndTopRowFirst) {
  // Storage row 0 is the top row; both rows are written column 0 first.
  const Image image =
      imageOf(3, 2, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, true);
  const std::string file = written(image, 1.0);
  EXPECT_EQ(file.substr(0, rgbeHeader(3, 2).size()),
            std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nSOFTWARE=") + PENUMBRAX_URI +
                "\n\n-Y 2 +X 3\n");
  // The top row holds ones and the bottom row twos, so exponent bytes 129 and 130 tell the rows
  // apart, while the position of 128 tells the columns.
  EXPECT_EQ(pixelBytes(file, rgbeHeader(3, 2)),
            (Bytes{128, 0, 0, 129, 0, 128, 0, 129, 0, 0, 128, 129,  //
                   128, 0, 0, 130, 0, 128, 0, 130, 0, 0, 128, 130}));
}

TEST(ImageAddToPixel, RowsCountFromTheBottomAndOutsideIsIgnored) {
  Image image = imageOf(3, 2, std::vector<Vector3f>(6, ZERO), false);
  ImageAddToPixel(image, 0, 0, {1, 2, 3});
  ImageAddToPixel(image, 0, 0, {0.5, 0.5, 0.5});
  ImageAddToPixel(image, 2, 1, {4, 5, 6});
  // One step outside each edge. Without a column check, (-1, 0) would land on storage index 2, the
  // pixel that already holds {4, 5, 6}.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{-1, 0}, {3, 0}, {0, -1}, {0, 2}}) {
    ImageAddToPixel(image, x, y, {100, 100, 100});
  }
  // Row y is stored at height - 1 - y, so (0, 0) is index 3 and (2, 1) is index 2. The two
  // additions to (0, 0) must sum, not replace.
  const std::vector<Vector3f> expected = {{0, 0, 0}, {0, 0, 0}, {4, 5, 6},
                                          {1.5, 2.5, 3.5}, {0, 0, 0}, {0, 0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(image.pixels[i].x, expected[i].x) << "pixel " << i;
    EXPECT_EQ(image.pixels[i].y, expected[i].y) << "pixel " << i;
    EXPECT_EQ(image.pixels[i].z, expected[i].z) << "pixel " << i;
  }
}

TEST(ImageWrite, FailedWriteRaisesWriteError) {
  for (const bool isHdri : {false, true}) {
    SCOPED_TRACE(isHdri ? "RGBE" : "PPM");
    // Opening this device succeeds, but writes to it fail as on a full disk.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full on this system";
    // Unbuffered, so that the very first write reaches the device and fails.
    std::setvbuf(full, nullptr, _IONBF, 0);
    const Image image = imageOf(2, 2, std::vector<Vector3f>(4, ONE), isHdri);
    FailureContext failure;
    int code = 0;
    try {
      ImageWrite(image, 1.0, full, failure);
    } catch (const Failure& raised) {
      code = raised.code;
    }
    std::fclose(full);
    EXPECT_EQ(code, ERROR_WRITE_IO);
  }
}

}  // namespace

namespace {

// The clamp comes before the cast, because converting a double outside the byte's range is
// undefined; infinity thus gives 255. For 0.5, the power is about 0.732, times 255 is 186.67,
// which rounds to 187.
unsigned char gammaByFormula(double mapped) {
  const double quantized = std::floor(std::pow(mapped, 0.45) * 255.0 + 0.5);
  return static_cast<unsigned char>(quantized <= 255.0 ? quantized : 255.0);
}

// Moves a positive finite value by whole representable steps, down when steps is negative:
// neighbouring doubles of one sign have consecutive bit patterns. The result must not cross zero.
double nextUp(double value, int64_t steps) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  bits = static_cast<uint64_t>(static_cast<int64_t>(bits) + steps);
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

}  // namespace

// The PPM byte comes from a table, not from pow: it must be the formula's byte for every value,
// above all next to the values where the byte steps up.
TEST(ImageGammaByte, IsTheFormulaEverywhere) {
  // Around every step: the least value of each byte, found from the formula by bisection.
  for (int byte = 1; byte <= 255; ++byte) {
    // The formula gives 0 at the lower end and 255 at the upper, so every byte from 1 to 255
    // starts bracketed. Bisection keeps below under the byte and above at or over it.
    double below = 1e-12, above = 1.0;
    for (int i = 0; i < 200; ++i) {
      const double middle = nextUp(below, 0) + (above - below) / 2;
      // The midpoint rounds onto an end once the two are adjacent doubles, so above is then the
      // first value of this byte.
      if (middle == below || middle == above) break;
      (gammaByFormula(middle) >= byte ? above : below) = middle;
    }
    for (int64_t step = -300; step <= 300; ++step) {
      const double value = nextUp(above, step);
      ASSERT_EQ(ImageGammaByte(value), gammaByFormula(value)) << "value " << value;
    }
  }
  // And spread over every magnitude a save meets, from far below the first step to far above.
  std::mt19937_64 generator(2026);
  // Drawing the exponent rather than the value gives each power of two an equal share; uniform
  // values would hardly ever be tiny.
  std::uniform_real_distribution<double> exponent(-40.0, 4.0);
  for (int i = 0; i < 300000; ++i) {
    const double value = std::pow(2.0, exponent(generator));
    ASSERT_EQ(ImageGammaByte(value), gammaByFormula(value)) << "value " << value;
  }
  // The extremes: the smallest subnormal, both sides of 1, and infinity, which must saturate.
  for (const double value : {1e-300, 4.9e-324, 0.999999999, 1.0, 1.0000001, 1e300,
                             std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(ImageGammaByte(value), gammaByFormula(value)) << "value " << value;
  }
}
