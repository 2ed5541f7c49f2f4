#include "image/image.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/about.h"
#include "image/image_exr.h"
#include "image/image_png.h"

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
  errno = 0;
  const size_t written = std::fwrite(buffer.bytes, 1, buffer.used, buffer.output);
  const bool isFailed = written != buffer.used || std::ferror(buffer.output) != 0;
  const int error = errno;
  std::clearerr(buffer.output);
  buffer.used = 0;
  // The detail is the system's reason alone; the caller knows which file it was.
  if (isFailed) {
    FailureRaise(buffer.failure, ERROR_WRITE_IO, error != 0 ? std::strerror(error) : "write failed");
  }
}

void putByte(OutputBuffer& buffer, unsigned char byte) {
  if (buffer.used == sizeof(buffer.bytes)) flush(buffer);
  buffer.bytes[buffer.used++] = byte;
}

void putText(OutputBuffer& buffer, const char* text) {
  for (const char* c = text; *c != '\0'; ++c) putByte(buffer, static_cast<unsigned char>(*c));
}

// ---- PPM

// ITU-R BT.709 luminance weights of red, green and blue.
constexpr double LUMINANCE_RED = 0.2126;
constexpr double LUMINANCE_GREEN = 0.7152;
constexpr double LUMINANCE_BLUE = 0.0722;
constexpr double LUMINANCE_MIN = 0.0001;
// Ward's contrast-based scale: ((1.219 + 50^0.4) / (1.219 + Lwa^0.4))^2.5 / 200.
constexpr double WARD_ADAPTATION_OFFSET = 1.219;
constexpr double WARD_NUMERATOR = 6.000762498950186;  // 1.219 + 50^0.4
constexpr double WARD_EXPONENT = 0.4;
constexpr double WARD_POWER = 2.5;
constexpr double DISPLAY_LUMINANCE_MAX = 200.0;
constexpr double GAMMA_ENCODE = 0.45;

// Ward's contrast-based scale from the picture's log-mean luminance, summed from the last pixel.
double calculateToneMapping(const Image& image, double divider) {
  const int pixelCount = image.width * image.height;
  double sum = 0.0;
  double lastTaken = -1.0;  // no luminance taken is negative
  double lastLogarithm = 0.0;
  for (int i = pixelCount - 1; i >= 0; --i) {
    const Vector3f& pixel = image.pixels[static_cast<size_t>(i)];
    const double luminance =
        ((LUMINANCE_RED * pixel.x + LUMINANCE_GREEN * pixel.y) + LUMINANCE_BLUE * pixel.z) * divider;
    // Zero, negative and NaN luminances all count as the floor. Runs of equal luminance (flat
    // sky, black corners) reuse the logarithm just taken: the same value gives the same result.
    const double taken = luminance > LUMINANCE_MIN ? luminance : LUMINANCE_MIN;
    if (taken != lastTaken) {
      lastTaken = taken;
      lastLogarithm = std::log10(taken);
    }
    sum += lastLogarithm;
  }
  const double logMean = std::pow(10.0, sum / pixelCount);
  return std::pow(WARD_NUMERATOR / (WARD_ADAPTATION_OFFSET + std::pow(logMean, WARD_EXPONENT)),
                  WARD_POWER) /
         DISPLAY_LUMINANCE_MAX;
}

// The byte of a value already tone-mapped and above zero, by the formula itself.
unsigned char gammaByteByFormula(double mapped) {
  const double quantized = std::floor(std::pow(mapped, GAMMA_ENCODE) * 255.0 + 0.5);
  return static_cast<unsigned char>(quantized <= 255.0 ? quantized : 255.0);
}

uint64_t bitsOf(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

double valueOf(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The same bytes without pow for almost every value. The byte only grows with the value, so
// it is the number of thresholds the value has reached: start[k] is the least value whose byte
// is k or more, found with the formula itself by bisection over the doubles. The library's pow
// is within an ulp or so, so the formula can only waver within a few ulps of a threshold; each
// is checked over GAMMA_WINDOW ulps on both sides, and values near one that wavers are left to
// the formula. Values from 2^-24 to 1 are split into buckets by their top bits, each holding
// the byte at its start, so a lookup is one table read and a comparison or two.
constexpr uint64_t GAMMA_WINDOW = 64;
constexpr int GAMMA_BUCKET_SHIFT = 44;  // exponent and the top 8 bits of the fraction

struct GammaTable {
  double lowest;     // below it every byte is 0
  double start[257]; // start[256] stays above every value looked up
  bool isWavering[257];
  uint64_t firstBucket;
  unsigned char bucketByte[24 * 256];
};

GammaTable makeGammaTable() {
  GammaTable table{};
  table.lowest = 1.0 / 16777216.0;  // 2^-24
  const uint64_t low = bitsOf(table.lowest);
  const uint64_t high = bitsOf(1.0);
  table.start[0] = 0.0;
  for (int k = 1; k <= 255; ++k) {
    uint64_t below = low, above = high;  // byte(below) < k <= byte(above)
    while (above - below > 1) {
      const uint64_t middle = below + (above - below) / 2;
      if (gammaByteByFormula(valueOf(middle)) >= k) {
        above = middle;
      } else {
        below = middle;
      }
    }
    table.start[k] = valueOf(above);
    for (uint64_t bits = above - GAMMA_WINDOW; bits <= above + GAMMA_WINDOW; ++bits) {
      if ((gammaByteByFormula(valueOf(bits)) >= k) != (bits >= above)) table.isWavering[k] = true;
    }
  }
  table.start[256] = 2.0;
  table.firstBucket = low >> GAMMA_BUCKET_SHIFT;
  for (size_t bucket = 0; bucket < sizeof(table.bucketByte); ++bucket) {
    const double first = valueOf((table.firstBucket + bucket) << GAMMA_BUCKET_SHIFT);
    int k = 0;
    while (k < 255 && first >= table.start[k + 1]) ++k;
    table.bucketByte[bucket] = static_cast<unsigned char>(k);
  }
  // The table holds only where these hold; they do for any pow within a few ulps.
  if (!(table.start[1] > table.lowest * 2.0) || gammaByteByFormula(1.0) != 255 ||
      gammaByteByFormula(table.lowest) != 0) {
    table.lowest = 2.0;  // everything by the formula
  }
  return table;
}

}  // namespace

void ImageCopyTile(const Image& from, const ImageTile& tile, Image& to) {
  for (int y = tile.yBegin; y < tile.yEnd; ++y) {
    const size_t row = static_cast<size_t>(from.height - 1 - y) * static_cast<size_t>(from.width);
    std::copy(from.pixels.begin() + static_cast<ptrdiff_t>(row + tile.xBegin),
              from.pixels.begin() + static_cast<ptrdiff_t>(row + tile.xEnd),
              to.pixels.begin() + static_cast<ptrdiff_t>(row + tile.xBegin));
    if (from.features.empty() || to.features.empty()) continue;
    std::copy(from.features.begin() + static_cast<ptrdiff_t>(row + tile.xBegin),
              from.features.begin() + static_cast<ptrdiff_t>(row + tile.xEnd),
              to.features.begin() + static_cast<ptrdiff_t>(row + tile.xBegin));
  }
}

void ImageEnableFeatures(Image& image, int threads) {
  image.features.assign(image.pixels.size(), ImageFeatures{});
  image.denoiseThreads = threads < 1 ? 1 : threads;
}

unsigned char ImageGammaByte(double mapped) {
  static const GammaTable table = makeGammaTable();
  if (mapped < table.lowest) return table.lowest <= 1.0 ? 0 : gammaByteByFormula(mapped);
  if (mapped >= 1.0) return 255;
  int k = table.bucketByte[(bitsOf(mapped) >> GAMMA_BUCKET_SHIFT) - table.firstBucket];
  while (mapped >= table.start[k + 1]) ++k;
  const auto isNear = [](double value, double threshold) {
    const uint64_t a = bitsOf(value), b = bitsOf(threshold);
    return (a > b ? a - b : b - a) <= GAMMA_WINDOW;
  };
  if ((table.isWavering[k] && isNear(mapped, table.start[k])) ||
      (table.isWavering[k + 1] && isNear(mapped, table.start[k + 1]))) {
    return gammaByteByFormula(mapped);
  }
  return static_cast<unsigned char>(k);
}

namespace {

unsigned char ppmByte(double value, double divider, double scale) {
  const double mapped = (value * divider) * scale;
  if (!(mapped > 0.0)) return 0;  // negatives and NaN write 0, as 0 itself does
  return ImageGammaByte(mapped);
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
  // A row (at most 12000 bytes) is mapped straight into the buffer.
  const size_t rowBytes = 3 * static_cast<size_t>(image.width);
  for (int k = 0; k < image.height; ++k) {
    if (sizeof(buffer.bytes) - buffer.used < rowBytes) flush(buffer);
    ImageToneMappedRow(image, divider, scale, k, buffer.bytes + buffer.used);
    buffer.used += rowBytes;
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
  // Deliberately "32-bit_rle_rgbe", not "32-bit_rgbe": that is the name Radiance readers know
  // the format by, run-length encoded or flat as here, and they refuse a header with any other.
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

double ImageToneScale(const Image& image, double divider) {
  return calculateToneMapping(image, divider);
}

void ImageToneMappedRow(const Image& image, double divider, double scale, int row,
                        unsigned char* rgb) {
  const Vector3f* pixel = image.pixels.data() + static_cast<size_t>(row) * image.width;
  for (int x = 0; x < image.width; ++x, ++pixel) {
    *rgb++ = ppmByte(pixel->x, divider, scale);
    *rgb++ = ppmByte(pixel->y, divider, scale);
    *rgb++ = ppmByte(pixel->z, divider, scale);
  }
}

Image* ImageCreate(ModelImageSize size, bool isHdri, size_t pixelsBytesMax) {
  // Owned here until complete, so that a failed allocation releases the record.
  std::unique_ptr<Image> image = std::make_unique<Image>();
  image->width = size.width;
  image->height = size.height;
  const size_t pixels = static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
  if (pixels > pixelsBytesMax / sizeof(Vector3f)) throw std::bad_alloc();
  image->pixels.assign(pixels, ZERO);
  image->isHdri = isHdri ? 1 : 0;
  image->format = isHdri ? IMAGE_RGBE : IMAGE_PPM;
  return image.release();
}

void ImageDestruct(Image* image) {
  image->pixels = {};
  delete image;
}

void ImageWrite(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  switch (image.format) {
    case IMAGE_RGBE:
      writeRgbe(image, divider, output, failure);
      return;
    case IMAGE_PNG:
      ImageWritePng(image, divider, output, failure);
      return;
    case IMAGE_EXR:
      ImageWriteExr(image, divider, output, failure);
      return;
    case IMAGE_PPM:
      break;
  }
  writePpm(image, divider, output, failure);
}
