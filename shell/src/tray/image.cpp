// PNG decoding to RGBA through libpng.
//
// libpng reports errors by longjmp. Only the two small functions below call into it
// under setjmp, and they hold nothing with a destructor, so no C++ object is ever
// jumped over.
#include <shell/shell.hpp>

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace shell {
namespace {

// Larger pictures are refused rather than allocated (256 MiB of RGBA).
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;

struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t at = 0;
  char message[256] = {};
};

void on_error(png_structp png, png_const_charp text) {
  auto* reader = static_cast<Reader*>(png_get_error_ptr(png));
  std::strncpy(reader->message, text ? text : "unknown error", sizeof reader->message - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}  // ancillary-chunk trouble is not ours

void on_read(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->data.size() - reader->at < length) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->data.data() + reader->at, length);
  reader->at += length;
}

// Reads the header and sets the transformations to 8-bit RGBA; false on an error.
bool read_header(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  const int type = png_get_color_type(png, info);
  // Palette to RGB, grey below 8 bits to 8, and the transparency chunk to alpha;
  // palette entries beyond that chunk come out opaque.
  png_set_expand(png);
  png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool read_rows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  (void)info;
  return true;
}

}  // namespace

std::expected<DecodedImage, std::string> decode_png(std::span<const std::uint8_t> data) {
  Reader reader{data, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_error, on_warning);
  if (!png) return std::unexpected(std::string("out of memory"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::unexpected(std::string("out of memory"));
  }
  png_set_read_fn(png, &reader, on_read);

  auto failed = [&]() -> std::unexpected<std::string> {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(std::string(reader.message));
  };

  png_uint_32 width = 0, height = 0;
  if (!read_header(png, info, &width, &height)) return failed();
  if (std::uint64_t{width} * height > kMaxPixels) {
    std::snprintf(reader.message, sizeof reader.message, "image too large: %u x %u pixels", width, height);
    return failed();
  }
  if (png_get_rowbytes(png, info) != std::size_t{width} * 4) {
    std::snprintf(reader.message, sizeof reader.message, "unsupported pixel layout");
    return failed();
  }

  DecodedImage image;
  image.width = width;
  image.height = height;
  image.rgba.resize(std::size_t{width} * height * 4);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.rgba.data() + std::size_t{y} * width * 4;
  if (!read_rows(png, info, rows.data())) return failed();
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace shell
