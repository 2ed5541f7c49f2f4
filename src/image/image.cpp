#include "image/image.h"

#include <cmath>
#include <memory>

#include "driver/about.h"

namespace {

// Collects bytes and hands them to the stream in large blocks; every block write is tested.
struct OutputBuffer {
  std::FILE* output;
  FailureContext& failure;
  size_t used = 0;
  unsigned char bytes[1 << 16];
};

void flush(OutputBuffer& buffer) {
  if (buffer.used == 0) return;
  const size_t written = std::fwrite(buffer.bytes, 1, buffer.used, buffer.output);
  const bool isFailed = written != buffer.used || std::ferror(buffer.output) != 0;
  std::clearerr(buffer.output);
  buffer.used = 0;
  if (isFailed) FailureRaise(buffer.failure, ERROR_WRITE_IO);
}

void putByte(OutputBuffer& buffer, unsigned char byte) {
  if (buffer.used == sizeof(buffer.bytes)) flush(buffer);
  buffer.bytes[buffer.used++] = byte;
}

void putText(OutputBuffer& buffer, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) putByte(buffer, static_cast<unsigned char>(*c));
}

// ---- PPM

constexpr double LUMINANCE_MIN = 0.0001;
constexpr double DISPLAY_LUMINANCE_MAX = 200.0;
constexpr double WARD_NUMERATOR = 6.000762498950186;  // 1.219 + 50^0.4
constexpr double GAMMA_ENCODE = 0.45;

// Ward's contrast-based scale from the picture's log-mean luminance, summed from the last pixel.
double calculateToneMapping(const Image& image, double divider) {
  const int pixelCount = image.width * image.height;
  double sum = 0.0;
  for (int i = pixelCount - 1; i >= 0; --i) {
    const Vector3f& pixel = image.pixels[static_cast<size_t>(i)];
    const double luminance =
        ((0.2126 * pixel.x + 0.7152 * pixel.y) + 0.0722 * pixel.z) * divider;
    // Zero, negative and NaN luminances all count as the floor.
    sum += std::log10(luminance > LUMINANCE_MIN ? luminance : LUMINANCE_MIN);
  }
  const double logMean = std::pow(10.0, sum / pixelCount);
  return std::pow(WARD_NUMERATOR / (1.219 + std::pow(logMean, 0.4)), 2.5) / DISPLAY_LUMINANCE_MAX;
}

unsigned char ppmByte(double value, double divider, double scale) {
  double mapped = (value * divider) * scale;
  if (!(mapped > 0.0)) mapped = 0.0;  // negatives and NaN write 0
  const double quantized = std::floor(std::pow(mapped, GAMMA_ENCODE) * 255.0 + 0.5);
  return static_cast<unsigned char>(quantized <= 255.0 ? quantized : 255.0);
}

// "P6", a comment with the home page, an empty line, "width height", "255", then three bytes per
// pixel in storage order (top row first), nothing after them.
void writePpm(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  const double scale = calculateToneMapping(image, divider);
  OutputBuffer buffer{output, failure, 0, {}};
  char header[512];
  std::snprintf(header, sizeof(header), "P6\n# %s\n\n%i %i\n%i\n", PENUMBRAX_URI, image.width,
                image.height, 255);
  putText(buffer, header);
  for (const Vector3f& pixel : image.pixels) {
    putByte(buffer, ppmByte(pixel.x, divider, scale));
    putByte(buffer, ppmByte(pixel.y, divider, scale));
    putByte(buffer, ppmByte(pixel.z, divider, scale));
  }
  flush(buffer);
}

// ---- RGBE
// A record is (R, G, B, E): three mantissas sharing the exponent E, standing for
// channel = mantissa × 2^(E − 136); (0, 0, 0, 0) is black. The largest channel's mantissa is at
// least 128, so no record starts a run-length marker (2, 2, <128) and flat scanlines are valid.

constexpr double RGBE_VALUE_MIN = 1e-9;
constexpr int RGBE_EXPONENT_MAX = 127;  // E = e + 128 must fit in a byte

struct Rgbe {
  unsigned char r, g, b, e;
};

unsigned char rgbeMantissa(double channel, double k) {
  const double mantissa = std::floor(channel * k);
  if (!(mantissa > 0.0)) return 0;  // NaN channels write 0
  return static_cast<unsigned char>(mantissa < 255.0 ? mantissa : 255.0);
}

Rgbe toRgbe(Vector3f c) {
  const double largest = c.x >= c.y ? (c.x >= c.z ? c.x : c.z) : (c.y >= c.z ? c.y : c.z);
  if (!(largest >= RGBE_VALUE_MIN)) return Rgbe{0, 0, 0, 0};
  int exponent = 0;
  const double fraction = std::frexp(largest, &exponent);
  // frexp leaves the exponent of an infinity unspecified (0 with glibc), so test it apart.
  if (exponent > RGBE_EXPONENT_MAX || std::isinf(largest)) {
    // Too bright for the exponent byte (2^127 or more, infinity included): saturate at the
    // brightest record, keeping each channel's share of the largest.
    const bool isInfinite = std::isinf(largest);
    const auto share = [&](double channel) -> unsigned char {
      const double ratio = isInfinite ? (std::isinf(channel) ? 1.0 : 0.0) : channel / largest;
      return rgbeMantissa(ratio, 255.0);
    };
    return Rgbe{share(c.x), share(c.y), share(c.z), 255};
  }
  const double k = fraction * 256.0 / largest;  // exactly 2^(8 − exponent)
  return Rgbe{rgbeMantissa(c.x, k), rgbeMantissa(c.y, k), rgbeMantissa(c.z, k),
              static_cast<unsigned char>(exponent + 128)};
}

void writeRgbe(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  OutputBuffer buffer{output, failure, 0, {}};
  char header[512];
  putText(buffer, "#?RADIANCE\n");
  // The format's registered name; readers refuse other names.
  putText(buffer, "FORMAT=32-bit_rle_rgbe\n");
  std::snprintf(header, sizeof(header), "SOFTWARE=%s\n\n", PENUMBRAX_URI);
  putText(buffer, header);
  std::snprintf(header, sizeof(header), "-Y %i +X %i\n", image.height, image.width);
  putText(buffer, header);
  for (const Vector3f& pixel : image.pixels) {
    Vector3f c = pixel * divider;
    c = Vector3fClamped(c, ZERO, c);
    const Rgbe record = toRgbe(c);
    putByte(buffer, record.r);
    putByte(buffer, record.g);
    putByte(buffer, record.b);
    putByte(buffer, record.e);
  }
  flush(buffer);
}

}  // namespace

Image* ImageCreate(ModelStream& stream, FailureContext& failure, bool isHdri) {
  // Owned here until complete, so that a failed read releases the record.
  std::unique_ptr<Image> image = std::make_unique<Image>();
  int width = 0;
  int height = 0;
  ModelReadIntegerPair(stream, failure, width, height);
  image->width = width < 1 ? 1 : (width > IMAGE_SIZE_MAX ? IMAGE_SIZE_MAX : width);
  image->height = height < 1 ? 1 : (height > IMAGE_SIZE_MAX ? IMAGE_SIZE_MAX : height);
  image->pixels.assign(static_cast<size_t>(image->width) * static_cast<size_t>(image->height), ZERO);
  image->isHdri = isHdri ? 1 : 0;
  return image.release();
}

void ImageDestruct(Image* image) {
  image->pixels = {};
  delete image;
}

void ImageWrite(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  if (image.isHdri != 0) {
    writeRgbe(image, divider, output, failure);
  } else {
    writePpm(image, divider, output, failure);
  }
}
