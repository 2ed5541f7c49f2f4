#include "image/image_png.h"

#if PENUMBRAX_WITH_PNG

#include <png.h>

#include <csetjmp>

#include "core/about.h"

namespace {

// What the callbacks, which libpng calls from C, leave for the writer: a failed write or a
// libpng error, reported by a long jump back into writeRows.
struct PngSink {
  std::FILE* output;
  bool isWriteFailed;
};

void writeBlock(png_structp png, png_bytep bytes, png_size_t length) {
  PngSink* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  const size_t written = std::fwrite(bytes, 1, length, sink->output);
  if (written != length || std::ferror(sink->output) != 0) {
    std::clearerr(sink->output);
    sink->isWriteFailed = true;
    png_error(png, "write");
  }
}

void flushNothing(png_structp) {}  // the stream is unbuffered

// Quiet: libpng's own handlers print to standard error; the failure code says it all.
void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

// Only plain data lives across the long jump. Returns false when libpng failed.
bool writeRows(png_structp png, png_infop info, const Image& image, double divider,
               unsigned char* row) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text software{};
  software.compression = PNG_TEXT_COMPRESSION_NONE;
  software.key = const_cast<png_charp>("Software");
  software.text = const_cast<png_charp>(PENUMBRAX_URI);
  png_set_text(png, info, &software, 1);
  // The fastest deflate: saves come often during a run, and the file grows only some 3 percent.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  const double scale = ImageToneScale(image, divider);
  for (int k = 0; k < image.height; ++k) {
    ImageToneMappedRow(image, divider, scale, k, row);
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

bool ImagePngIsAvailable() { return true; }

void ImageWritePng(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  PngSink sink{output, false};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
  if (png == nullptr) FailureRaise(failure, ERROR_ALLOCATION);
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    FailureRaise(failure, ERROR_ALLOCATION);
  }
  png_set_write_fn(png, &sink, writeBlock, flushNothing);
  unsigned char row[3 * IMAGE_SIZE_MAX];
  const bool isWritten = writeRows(png, info, image, divider, row);
  png_destroy_write_struct(&png, &info);
  // Besides writing, libpng fails only for want of storage.
  if (!isWritten) FailureRaise(failure, sink.isWriteFailed ? ERROR_WRITE_IO : ERROR_ALLOCATION);
}

#else

bool ImagePngIsAvailable() { return false; }

void ImageWritePng(const Image&, double, std::FILE*, FailureContext& failure) {
  FailureRaise(failure, ERROR_WRITE_IO);
}

#endif
