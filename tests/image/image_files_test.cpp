// The PNG and OpenEXR forms, read back with the libraries themselves: the PNG's pixels are the
// PPM's bytes, the OpenEXR file's values the means as 32-bit floats, both top row first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_exr.h"
#include "image/image_png.h"
#include "support/test_support.h"

#if PENUMBRAX_TEST_PNG
#include <png.h>
#endif
#if PENUMBRAX_TEST_EXR
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#endif

namespace {

// Every kind of value a sum can hold: varied, zero, negative, NaN, infinite, past a float.
Image testImage(ImageFormat format) {
  Image image;
  image.width = 7;
  image.height = 5;
  image.format = format;
  // The flag has to agree with the format: set for the two formats that store floating-point
  // values, clear for PPM and PNG.
  image.isHdri = format == IMAGE_RGBE || format == IMAGE_EXR;
  for (int i = 0; i < image.width * image.height; ++i) {
    image.pixels.push_back(Vector3f{0.37 * i, 1.0 / (i + 1), (i % 3) * 2.5});
  }
  // Pixel 3 holds a zero, a negative and a NaN, which all have to come out as 0 in the OpenEXR
  // test.
  image.pixels[3] = Vector3f{0.0, -2.0, std::numeric_limits<double>::quiet_NaN()};
  // Pixel 9 holds infinity, a sum too large for a float and one so small that its mean, 2.5e-41,
  // is a subnormal float but not zero.
  image.pixels[9] = Vector3f{std::numeric_limits<double>::infinity(), 1e300, 1e-40};
  return image;
}

// Multiplied into the sums, not divided by, so it stands for four samples per pixel. Being a power
// of two, it scales ordinary values without rounding.
constexpr double DIVIDER = 0.25;

}  // namespace

#if PENUMBRAX_TEST_PNG
TEST(ImagePng, PixelsAreThePpmBytesTopRowFirst) {
  ASSERT_TRUE(ImagePngIsAvailable());
  const std::string ppm = TestImageBytes(testImage(IMAGE_PPM), DIVIDER);
  const std::string png = TestImageBytes(testImage(IMAGE_PNG), DIVIDER);
  png_image read{};
  // libpng's simplified reader requires the version to be set and the rest of the structure zeroed
  // before the first call.
  read.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&read, png.data(), png.size()), 0) << read.message;
  EXPECT_EQ(read.width, 7u);
  EXPECT_EQ(read.height, 5u);
  // Until it is overwritten below, this field describes the file itself, so the check must come
  // before the next assignment.
  EXPECT_EQ(read.format, static_cast<png_uint_32>(PNG_FORMAT_RGB)) << "8-bit RGB, no alpha";
  read.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(read), '\0');
  // A row stride of 0 means tightly packed rows, top row first, the same layout as the PPM's pixel
  // data.
  ASSERT_NE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr), 0) << read.message;
  // The PPM's text header is skipped by counting from the end: the last 7 * 5 * 3 = 105 bytes are
  // the pixels.
  EXPECT_EQ(pixels, ppm.substr(ppm.size() - 7 * 5 * 3));
}
#endif

#if PENUMBRAX_TEST_EXR
TEST(ImageExr, ValuesAreTheMeansAsFloatsTopRowFirst) {
  ASSERT_TRUE(ImageExrIsAvailable());
  const Image image = testImage(IMAGE_EXR);
  const std::string directory = TestTemporaryDirectory();
  const std::string path = directory + "/image.exr";
  TestWriteFile(path, TestImageBytes(image, DIVIDER));
  Imf::InputFile file(path.c_str());
  const Imath::Box2i window = file.header().dataWindow();
  ASSERT_EQ(window.min.x, 0);
  ASSERT_EQ(window.min.y, 0);
  // The data window includes its maximum, so a width of 7 ends at 6 and a height of 5 at 4.
  ASSERT_EQ(window.max.x, 6);
  ASSERT_EQ(window.max.y, 4);
  std::vector<std::string> names;
  for (auto channel = file.header().channels().begin(); channel != file.header().channels().end();
       ++channel) {
    names.push_back(channel.name());
    EXPECT_EQ(channel.channel().type, Imf::FLOAT) << channel.name();
  }
  // OpenEXR keeps channels sorted by name, hence B, G, R and not the order of the vector's
  // components.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "G", "R"}));
  // Expected values are never negative, so a slot the reader did not fill shows up as -1.
  std::vector<float> values(7 * 5 * 3, -1.0f);
  Imf::FrameBuffer frame;
  const char* channels[] = {"R", "G", "B"};
  for (int c = 0; c < 3; ++c) {
    // The three channels are interleaved: 12 bytes to the next pixel, 84 to the next row. Red of
    // column 2 in row 1 lands at index 3 * (7 + 2) = 27.
    frame.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(values.data() + c),
                                         3 * sizeof(float), 3 * 7 * sizeof(float)));
  }
  file.setFrameBuffer(frame);
  // Both scan line numbers are inclusive, so 0 to 4 reads all five rows.
  file.readPixels(0, 4);
  // Negatives and NaN are 0, as the RGBE form writes them; the rest the nearest float.
  const auto expected = [](double sum) {
    // Scaled in double and narrowed last, so the value is rounded to float only once. A NaN fails
    // the comparison with 0 and takes the zero branch.
    const double mean = sum * DIVIDER;
    return mean > 0.0 ? static_cast<float>(mean) : 0.0f;
  };
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    EXPECT_EQ(values[3 * i], expected(image.pixels[i].x));
    EXPECT_EQ(values[3 * i + 1], expected(image.pixels[i].y));
    EXPECT_EQ(values[3 * i + 2], expected(image.pixels[i].z));
  }
  // Green of pixel 9, whose sum is 1e300: it must be stored as infinity and not clamped to the
  // largest float.
  EXPECT_TRUE(std::isinf(values[3 * 9 + 1])) << "past the largest float";
}
#endif

#if PENUMBRAX_TEST_EXR
// Layers (a denoised save's raw mean, albedo, normal) are further float channels by their names.
TEST(ImageExr, LayersAreNamedChannelsBesideTheMeans) {
  Image image = testImage(IMAGE_EXR);
  const size_t pixels = image.pixels.size();
  image.layers = {ImageLayer{"albedo.R", std::vector<float>(pixels)},
                  ImageLayer{"raw.G", std::vector<float>(pixels)}};
  for (size_t i = 0; i < pixels; ++i) {
    // Multiples of a quarter this small are exact in a float, so the layers can be compared for
    // equality. Each pixel gets its own value, which exposes swapped rows or columns.
    image.layers[0].values[i] = 0.5f + static_cast<float>(i);
    image.layers[1].values[i] = -0.25f * static_cast<float>(i);
  }
  const std::string directory = TestTemporaryDirectory();
  const std::string path = directory + "/image.exr";
  TestWriteFile(path, TestImageBytes(image, DIVIDER));
  Imf::InputFile file(path.c_str());
  std::vector<std::string> names;
  for (auto channel = file.header().channels().begin(); channel != file.header().channels().end();
       ++channel) {
    names.push_back(channel.name());
  }
  // Names sort by character code, which puts capitals before small letters, so the layers follow
  // the colour channels.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "G", "R", "albedo.R", "raw.G"}));
  std::vector<float> values(7 * 5 * 3, -1.0f);
  Imf::FrameBuffer frame;
  // Only three of the five channels are requested; OpenEXR skips those without a slice in the
  // frame buffer.
  const char* channels[] = {"R", "albedo.R", "raw.G"};
  for (int c = 0; c < 3; ++c) {
    frame.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(values.data() + c),
                                         3 * sizeof(float), 3 * 7 * sizeof(float)));
  }
  file.setFrameBuffer(frame);
  file.readPixels(0, 4);
  for (size_t i = 0; i < pixels; ++i) {
    SCOPED_TRACE("pixel " + std::to_string(i));
    const double mean = image.pixels[i].x * DIVIDER;
    EXPECT_EQ(values[3 * i], mean > 0.0 ? static_cast<float>(mean) : 0.0f);
    // Layers are stored as given, neither multiplied by DIVIDER nor cut off at 0: raw.G of pixel 2
    // stays -0.5.
    EXPECT_EQ(values[3 * i + 1], image.layers[0].values[i]);
    EXPECT_EQ(values[3 * i + 2], image.layers[1].values[i]);
  }
}
#endif

TEST(ImageWrite, EveryFormatRaisesWriteErrorWhenTheWriteFails) {
  // On Linux this device opens normally but fails every write as if the disk were full.
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full on this system";
  // Unbuffered, so that the very first write reaches the device and fails.
  std::setvbuf(full, nullptr, _IONBF, 0);
  for (const ImageFormat format : {IMAGE_PPM, IMAGE_RGBE, IMAGE_PNG, IMAGE_EXR}) {
    SCOPED_TRACE(static_cast<int>(format));
    FailureContext failure;
    // Stays 0 when ImageWrite returns without raising anything.
    int code = 0;
    try {
      ImageWrite(testImage(format), 1.0, full, failure);
    } catch (const Failure& raised) {
      code = raised.code;
    }
    // Without the library a PNG or OpenEXR write fails the same way, before any byte.
    EXPECT_EQ(code, ERROR_WRITE_IO);
  }
  // The stream serves all four formats, so it can be closed only after the loop; ImageWrite must
  // leave it open.
  std::fclose(full);
}
