// PNG decoding as the tray menu takes its pictures: the launcher's four images, and
// the forms and failures a decoder must get right.
#include "menu_icons.hpp"

#include <shell/shell.hpp>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads a big-endian 32-bit value, the byte order PNG uses for chunk lengths and the IHDR width
// and height; the bytes 00 00 00 20 give 32.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// One chunk's four-letter type and its data, without the length and checksum that surround them in
// the file.
struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks of a PNG file, in file order.
std::vector<Chunk> chunks_of(std::span<const std::uint8_t> png) {
  std::vector<Chunk> out;
  // Starts past the 8-byte signature; each chunk takes 12 bytes of length, type and checksum plus
  // its data, so a chunk with 13 data bytes moves `at` on by 25, and the loop ends once fewer than
  // 12 bytes remain.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(&png[at]);
    // The type is the four bytes after the length, and the data begins 8 bytes into the chunk.
    out.push_back({std::string(reinterpret_cast<const char*>(&png[at + 4]), 4),
                   Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length))});
    at += 12 + length;
  }
  return out;
}

// Returns the first chunk of that type, or null if there is none; the pointer points into `chunks`
// and is valid only while that vector lives.
const Chunk* find_chunk(const std::vector<Chunk>& chunks, std::string_view type) {
  for (const auto& c : chunks)
    if (c.type == type) return &c;
  return nullptr;
}

// The image rows of a non-interlaced 8-bit file whose rows all use filter 0 (as ours
// are written), without their filter bytes.
Bytes raw_rows(const std::vector<Chunk>& chunks, std::size_t row_bytes, std::size_t rows) {
  Bytes z;
  // The compressed stream may be split over several IDAT chunks, so all of their data is joined in
  // file order before inflating.
  for (const auto& c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  // Each row carries one filter byte ahead of its pixels, so a 32-pixel RGBA image inflates to
  // (128 + 1) * 32 = 4128 bytes.
  Bytes filtered((row_bytes + 1) * rows);
  uLongf size = static_cast<uLongf>(filtered.size());
  EXPECT_EQ(uncompress(filtered.data(), &size, z.data(), static_cast<uLong>(z.size())), Z_OK);
  // The stream must fill the buffer exactly; a different size means `row_bytes` or `rows` do not
  // fit the file.
  EXPECT_EQ(size, filtered.size());
  Bytes out;
  for (std::size_t y = 0; y < rows; ++y) {
    // With filter 0 the stored bytes are the pixels themselves, which is what lets the result be
    // compared with a decoder's output byte for byte.
    EXPECT_EQ(filtered[y * (row_bytes + 1)], 0) << "row " << y;
    auto row = filtered.begin() + static_cast<std::ptrdiff_t>(y * (row_bytes + 1) + 1);
    out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(row_bytes));
  }
  return out;
}

// A test picture written by libpng: any colour type, depth and interlacing.
struct Form {
  // Go straight into IHDR, so width, height, depth and colour type must form a combination libpng
  // accepts.
  std::uint32_t width, height;
  int depth, colour_type;
  bool interlaced = false;
  Bytes rows;      // packed as the form stores them, top to bottom
  Bytes palette;   // RGB triples
  Bytes alphas;    // the transparency chunk's entries
};

// libpng's write callback: appends each piece to the Bytes that `png_set_write_fn` registered as
// the io pointer.
void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Output goes to memory, so there is nothing to flush.
void flush_nothing(png_structp) {}

// Holds nothing with a destructor across setjmp.
bool write_form(png_structp png, png_infop info, const Form* f, png_bytepp rows, Bytes* out) {
  // libpng reports a write error by jumping back here, and the function then returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_bytes, flush_nothing);
  png_set_IHDR(png, info, f->width, f->height, f->depth, f->colour_type,
               f->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette size is the number of RGB triples, so 12 bytes give 4 entries.
  if (!f->palette.empty()) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(f->palette.data()),
                 static_cast<int>(f->palette.size() / 3));
  }
  // A transparency chunk shorter than the palette leaves the remaining entries opaque, which is
  // the case the palette form exercises.
  if (!f->alphas.empty()) png_set_tRNS(png, info, f->alphas.data(), static_cast<int>(f->alphas.size()), nullptr);
  png_write_info(png, info);
  if (f->depth == 16) png_set_swap(png);  // our rows hold little-endian samples
  // For an interlaced form `png_write_image` writes all seven passes from the same full rows.
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

// Encodes a form into PNG bytes in memory; a libpng error fails the test through the expectation
// below.
Bytes encode(const Form& f) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The stride comes from the total row bytes: a 5 x 3 RGBA form at 8 bits holds 60 bytes, so 20
  // per row.
  const std::size_t stride = f.rows.size() / f.height;
  std::vector<png_bytep> rows(f.height);
  // libpng takes non-const row pointers, so they point into a copy and not into the const form.
  Bytes copy = f.rows;
  for (std::uint32_t y = 0; y < f.height; ++y) rows[y] = copy.data() + y * stride;
  const bool ok = write_form(png, info, &f, rows.data(), &out);
  // Frees both structs whether or not the write succeeded.
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

// Pixels of a 5 x 3 test picture, RGBA.
Bytes sample_rgba() {
  Bytes px;
  // Every channel stays below 256: the pixel at x = 2, y = 1 is (80, 80, 7, 101), and the largest
  // values are 160 and an alpha of 202.
  for (std::uint8_t y = 0; y < 3; ++y)
    for (std::uint8_t x = 0; x < 5; ++x) px.insert(px.end(), {std::uint8_t(40 * x), std::uint8_t(80 * y), 7, std::uint8_t(50 * x + y)});
  return px;
}

// Checks each embedded picture's header against its expected form, then checks that decoding it
// yields exactly the pixels stored in the file.
TEST(TrayImages, TheLauncherCarriesFourPicturesOfTheirForms) {
  struct Case {
    const char* name;
    std::span<const std::uint8_t> png;
    int colour_type;
  };
  // Colour type 6 is RGBA and 3 is palette.
  const Case cases[] = {{"launch.png", launcher::menu_icons::launch, 6},
                        {"update.png", launcher::menu_icons::update, 6},
                        {"quit.png", launcher::menu_icons::quit, 6},
                        {"tray.png", launcher::menu_icons::tray, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = chunks_of(c.png);
    const Chunk* ihdr = find_chunk(chunks, "IHDR");
    ASSERT_NE(ihdr, nullptr);
    // IHDR holds the width at 0, the height at 4, the bit depth at 8, the colour type at 9 and the
    // interlace method at 12.
    EXPECT_EQ(be32(&ihdr->data[0]), 32u);
    EXPECT_EQ(be32(&ihdr->data[4]), 32u);
    EXPECT_EQ(ihdr->data[8], 8) << "bit depth";
    EXPECT_EQ(ihdr->data[9], c.colour_type);
    EXPECT_EQ(ihdr->data[12], 0) << "interlace method";

    auto image = shell::decode_png(c.png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 32u);
    // 32 * 32 pixels * 4 bytes = 4096.
    ASSERT_EQ(image->rgba.size(), 4096u);

    if (c.colour_type == 6) {
      // For RGBA at 8 bits with filter 0, the inflated rows are already the expected decoder
      // output.
      EXPECT_EQ(image->rgba, raw_rows(chunks, 32 * 4, 32));
      continue;
    }
    // The tray picture: its transparency chunk is shorter than its palette, and the
    // picture uses entries on both sides of that end.
    const Chunk* plte = find_chunk(chunks, "PLTE");
    const Chunk* trns = find_chunk(chunks, "tRNS");
    ASSERT_TRUE(plte && trns);
    // `entries` counts palette triples and `covered` counts transparency entries, one byte each.
    const std::size_t entries = plte->data.size() / 3, covered = trns->data.size();
    EXPECT_LT(covered, entries);
    // Palette indices at 8 bits take one byte a pixel, so each row is 32 bytes.
    const Bytes indices = raw_rows(chunks, 32, 32);
    bool beyond = false, within = false;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const std::size_t e = indices[i];
      ASSERT_LT(e, entries);
      (e < covered ? within : beyond) = true;
      const std::uint8_t want[4] = {plte->data[e * 3], plte->data[e * 3 + 1], plte->data[e * 3 + 2],
                                    e < covered ? trns->data[e] : std::uint8_t{255}};
      ASSERT_EQ(std::memcmp(&image->rgba[i * 4], want, 4), 0) << "pixel " << i << ", entry " << e;
    }
    EXPECT_TRUE(within && beyond);
  }
}

TEST(DecodePng, FormsComeOutAsEightBitRgba) {
  const Bytes rgba = sample_rgba();

  // Palette of four, transparency for the first two only: the others are opaque.
  Form palette{4, 1, 8, PNG_COLOR_TYPE_PALETTE, false, {0, 1, 2, 3}, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120},
               {0, 128}};
  // Entries 0 and 1 take the alphas 0 and 128; entries 2 and 3 have no transparency byte and come
  // out at 255.
  const Bytes palette_rgba = {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255, 100, 110, 120, 255};

  Form interlaced{5, 3, 8, PNG_COLOR_TYPE_RGBA, true, rgba, {}, {}};

  // 16 bits a sample (v * 257, which is v at 8 bits), little endian as written here.
  Form wide{5, 3, 16, PNG_COLOR_TYPE_RGBA, false, {}, {}, {}};
  // Both bytes of each sample equal v, so byte order cannot change the value: 200 becomes 0xC8C8,
  // which must reduce back to 200.
  for (std::uint8_t v : rgba) wide.rows.insert(wide.rows.end(), {v, v});

  // Truecolour without alpha: opaque.
  Form rgb{5, 3, 8, PNG_COLOR_TYPE_RGB, false, {}, {}, {}};
  Bytes rgb_rgba;
  // Takes each pixel's first three bytes for the form and appends an alpha of 255 for the expected
  // output.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgb.rows.insert(rgb.rows.end(), rgba.begin() + static_cast<std::ptrdiff_t>(i),
                    rgba.begin() + static_cast<std::ptrdiff_t>(i + 3));
    rgb_rgba.insert(rgb_rgba.end(), {rgba[i], rgba[i + 1], rgba[i + 2], 255});
  }

  struct Case {
    const char* name;
    // The cases hold references, so the forms and expectations above must outlive the loop.
    const Form& form;
    const Bytes& want;
  };
  const Case cases[] = {{"palette with a short transparency chunk", palette, palette_rgba},
                        {"interlaced", interlaced, rgba},
                        {"16 bits a sample", wide, rgba},
                        {"truecolour without alpha", rgb, rgb_rgba}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A round trip: libpng writes the form and the shell's decoder reads it back.
    auto image = shell::decode_png(encode(c.form));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, c.form.width);
    EXPECT_EQ(image->height, c.form.height);
    EXPECT_EQ(image->rgba, c.want);
  }
}

TEST(DecodePng, BrokenDataGivesTheDecodersDescription) {
  const auto tray = launcher::menu_icons::tray;
  Bytes truncated(tray.begin(), tray.begin() + static_cast<std::ptrdiff_t>(tray.size() / 2));
  // 20 bytes are the 8-byte signature, the IHDR length and type, and 4 of its 13 data bytes, so
  // the file ends inside the header.
  Bytes header_only(tray.begin(), tray.begin() + 20);
  Bytes bad_crc(tray.begin(), tray.end());
  // The first IDAT's checksum no longer fits its data.
  std::size_t at = 8;
  while (std::string_view(reinterpret_cast<const char*>(&bad_crc[at + 4]), 4) != "IDAT") at += 12 + be32(&bad_crc[at]);
  // The checksum follows the data at at + 8 + length; flipping its lowest bit makes it disagree
  // with the data.
  bad_crc[at + 8 + be32(&bad_crc[at])] ^= 0x01;
  const std::string_view gif = "GIF89a a picture of another kind";
  Bytes not_png(gif.begin(), gif.end());

  struct Case {
    const char* name;
    Bytes data;
    std::string error;
  };
  // Expected texts are the decoder's own messages; empty input reports an end of data rather than
  // a wrong signature.
  const Case cases[] = {{"cut in the middle", truncated, "unexpected end of data"},
                        {"cut inside the header", header_only, "unexpected end of data"},
                        {"image data damaged", bad_crc, "IDAT: CRC error"},
                        {"a GIF", not_png, "Not a PNG file"},
                        {"nothing at all", {}, "unexpected end of data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = shell::decode_png(c.data);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), c.error);
  }
}

}  // namespace
