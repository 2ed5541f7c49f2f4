#include "image/image_exr.h"

#if PENUMBRAX_WITH_EXR

#include <openexr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The library writes its pieces at offsets of its choosing (the chunk table last, before the
// chunks), so the file is put together in memory and handed to the stream in one checked write:
// the stream may then be a pipe or a device as well as a file.
struct ExrSink {
  std::vector<uint8_t> bytes;
  bool isOutOfStorage = false;
};

int64_t writeAt(exr_const_context_t, void* userData, const void* buffer, uint64_t size,
                uint64_t offset, exr_stream_error_func_ptr_t) {
  ExrSink* sink = static_cast<ExrSink*>(userData);
  try {
    if (sink->bytes.size() < offset + size) sink->bytes.resize(offset + size);
  } catch (const std::bad_alloc&) {
    sink->isOutOfStorage = true;
    return -1;
  }
  std::memcpy(sink->bytes.data() + offset, buffer, size);
  return static_cast<int64_t>(size);
}

// Quiet: the library's own handler prints to standard error; the failure code says it all.
void onError(exr_const_context_t, exr_result_t, const char*) {}

// The mean of one channel as the file holds it: negatives and NaN as 0, as in the RGBE form.
float meanChannel(double sum, double divider) {
  const double mean = sum * divider;
  return mean > 0.0 ? static_cast<float>(mean) : 0.0f;
}

// The channels, in the alphabetical order the format keeps them, and their place in a pixel of
// the interleaved rows handed to the encoder.
struct ExrChannel {
  const char* name;
  int offset;  // floats from the pixel's start
};
constexpr ExrChannel CHANNELS[] = {{"B", 2}, {"G", 1}, {"R", 0}};

// Encodes every chunk of scanlines; false at the first call that fails.
bool encodeChunks(exr_context_t context, int part, const Image& image, double divider,
                  std::vector<float>& rows) {
  int32_t linesPerChunk = 0;
  if (exr_get_scanlines_per_chunk(context, part, &linesPerChunk) != EXR_ERR_SUCCESS) return false;
  const size_t width = static_cast<size_t>(image.width);
  // Each pixel's R, G and B, then one value of each layer.
  const size_t floatsPerPixel = 3 + image.layers.size();
  rows.resize(floatsPerPixel * width * static_cast<size_t>(linesPerChunk));
  exr_encode_pipeline_t encoder{};  // all zero, as the library's initializer makes it
  bool isOk = true;
  for (int y = 0; y < image.height && isOk; y += linesPerChunk) {
    exr_chunk_info_t chunk{};
    isOk = exr_write_scanline_chunk_info(context, part, y, &chunk) == EXR_ERR_SUCCESS;
    if (!isOk) break;
    isOk = (y == 0 ? exr_encoding_initialize(context, part, &chunk, &encoder)
                   : exr_encoding_update(context, part, &chunk, &encoder)) == EXR_ERR_SUCCESS;
    if (!isOk) break;
    float* value = rows.data();
    for (int line = chunk.start_y; line < chunk.start_y + chunk.height; ++line) {
      const size_t lineStart = static_cast<size_t>(line) * width;
      const Vector3f* pixel = image.pixels.data() + lineStart;
      for (size_t x = 0; x < width; ++x, ++pixel) {
        *value++ = meanChannel(pixel->x, divider);
        *value++ = meanChannel(pixel->y, divider);
        *value++ = meanChannel(pixel->z, divider);
        for (const ImageLayer& layer : image.layers) *value++ = layer.values[lineStart + x];
      }
    }
    for (int c = 0; c < encoder.channel_count; ++c) {
      exr_coding_channel_info_t& channel = encoder.channels[c];
      size_t offset = 0;
      for (const ExrChannel& known : CHANNELS) {
        if (std::strcmp(channel.channel_name, known.name) == 0) {
          offset = static_cast<size_t>(known.offset);
        }
      }
      for (size_t layer = 0; layer < image.layers.size(); ++layer) {
        if (image.layers[layer].name == channel.channel_name) offset = 3 + layer;
      }
      channel.user_bytes_per_element = 4;
      channel.user_data_type = EXR_PIXEL_FLOAT;
      channel.user_pixel_stride = static_cast<int32_t>(4 * floatsPerPixel);
      channel.user_line_stride = static_cast<int32_t>(4 * floatsPerPixel * width);
      channel.encode_from_ptr = reinterpret_cast<const uint8_t*>(rows.data() + offset);
    }
    if (y == 0) {
      isOk = exr_encoding_choose_default_routines(context, part, &encoder) == EXR_ERR_SUCCESS;
    }
    isOk = isOk && exr_encoding_run(context, part, &encoder) == EXR_ERR_SUCCESS;
  }
  exr_encoding_destroy(context, &encoder);
  return isOk;
}

bool writeFile(exr_context_t context, const Image& image, double divider,
               std::vector<float>& rows) {
  int part = 0;
  if (exr_add_part(context, "rgb", EXR_STORAGE_SCANLINE, &part) != EXR_ERR_SUCCESS ||
      exr_initialize_required_attr_simple(context, part, image.width, image.height,
                                          EXR_COMPRESSION_ZIP) != EXR_ERR_SUCCESS ||
      // The fastest deflate: noisy floats barely compress at any level, flat black well at all.
      exr_set_zip_compression_level(context, part, 1) != EXR_ERR_SUCCESS) {
    return false;
  }
  for (const ExrChannel& channel : CHANNELS) {
    if (exr_add_channel(context, part, channel.name, EXR_PIXEL_FLOAT, EXR_PERCEPTUALLY_LOGARITHMIC,
                        1, 1) != EXR_ERR_SUCCESS) {
      return false;
    }
  }
  // Their lower-case names sort after R, G and B, as the format keeps channels.
  for (const ImageLayer& layer : image.layers) {
    if (exr_add_channel(context, part, layer.name.c_str(), EXR_PIXEL_FLOAT,
                        EXR_PERCEPTUALLY_LOGARITHMIC, 1, 1) != EXR_ERR_SUCCESS) {
      return false;
    }
  }
  return exr_write_header(context) == EXR_ERR_SUCCESS &&
         encodeChunks(context, part, image, divider, rows);
}

}  // namespace

bool ImageExrIsAvailable() { return true; }

void ImageWriteExr(const Image& image, double divider, std::FILE* output, FailureContext& failure) {
  ExrSink sink;
  std::vector<float> rows;
  exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
  init.error_handler_fn = onError;
  init.user_data = &sink;
  init.write_fn = writeAt;
  exr_context_t context = nullptr;
  if (exr_start_write(&context, "image.exr", EXR_WRITE_FILE_DIRECTLY, &init) != EXR_ERR_SUCCESS) {
    FailureRaise(failure, ERROR_ALLOCATION);
  }
  bool isWritten = false;
  try {
    isWritten = writeFile(context, image, divider, rows);
  } catch (const std::bad_alloc&) {
    sink.isOutOfStorage = true;
  }
  isWritten = exr_finish(&context) == EXR_ERR_SUCCESS && isWritten;
  // Every write lands in memory, so a failure inside the library is a want of storage.
  if (!isWritten) FailureRaise(failure, ERROR_ALLOCATION);
  const size_t written = std::fwrite(sink.bytes.data(), 1, sink.bytes.size(), output);
  const bool isFailed = written != sink.bytes.size() || std::ferror(output) != 0;
  std::clearerr(output);
  if (isFailed) FailureRaise(failure, ERROR_WRITE_IO);
}

#else

bool ImageExrIsAvailable() { return false; }

void ImageWriteExr(const Image&, double, std::FILE*, FailureContext& failure) {
  FailureRaise(failure, ERROR_WRITE_IO);
}

#endif
