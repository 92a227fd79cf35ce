/*
 * Decodes PNG, JPEG, GIF and WebP wallpapers into reduced RGBA images, draws them centred on a
 * fixed-size thumbnail canvas, and encodes RGBA back to JPEG or PNG. decodeWallpaperReduced sniffs
 * the first bytes, then refuses files that are too large by size, or by the dimensions
 * decodeWallpaperConfig reads from the header, before it calls the per-format decoder. The PNG,
 * JPEG and GIF decoders stream RGBA rows into a RowReducer, which box-averages them by the integer
 * factor reductionFactor picks. WebP reads the capped file instead and uses the library's own
 * scaling. libpng and libjpeg report errors by longjmp back to a setjmp in the calling function,
 * which frees the library state and returns a failure.
 */
#include "desktop/wallpaper_image.h"

#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include "base/file.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

namespace vorna::desktop {
namespace {

// The one message shared by the sniff failures and the switch fall-throughs.
constexpr const char* kUnknownFormat = "image: unknown format";
// Interlaced rows arrive out of order, so such pictures are held whole: only
// up to this size.
constexpr int64_t kMaxWholeFramePixels = 16'000'000;

// Lets every early return close the file without an explicit fclose.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A file shorter than n yields the bytes it has, not an error, so callers must check the length
// before indexing.
Result<std::string> readPrefix(const std::string& path, size_t n) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return fail(sysError("open " + path));
  std::string buf(n, '\0');
  size_t got = fread(buf.data(), 1, n, f.get());
  buf.resize(got);
  return buf;
}

// Reads the whole file in 64 KiB chunks. It fails as soon as the total reaches
// kWallpaperReadLimit, so at most one chunk past the limit is ever held.
Result<std::string> readCapped(const std::string& path) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return fail(sysError("open " + path));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    size_t got = fread(buf, 1, sizeof buf, f.get());
    if (got == 0) break;
    out.append(buf, got);
    // The test is >=, so a file of exactly the limit is refused as well.
    if (static_cast<int64_t>(out.size()) >= kWallpaperReadLimit) return fail("image: file is too large");
  }
  // fread returns 0 both at end of file and on error; ferror separates the two.
  if (ferror(f.get())) return fail("read " + path + ": input/output error");
  return out;
}

// Matches the PNG, JPEG, GIF87a/89a and RIFF/WEBP signatures. Checking only "VP8" at offset 12
// accepts the VP8, VP8L and VP8X chunk kinds alike, and any other prefix yields nullopt.
std::optional<WallpaperFormat> sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return WallpaperFormat::kPNG;
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xD8 &&
      static_cast<uint8_t>(b[2]) == 0xFF)
    return WallpaperFormat::kJPEG;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return WallpaperFormat::kGIF;
  if (b.size() >= 16 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP" && b.substr(12, 3) == "VP8")
    return WallpaperFormat::kWebP;
  return std::nullopt;
}

// Big-endian read of four bytes; the caller must make sure at + 4 fits in b.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) | (uint32_t(uint8_t(b[at + 2])) << 8) |
         uint32_t(uint8_t(b[at + 3]));
}

// int64 arithmetic keeps w * h from overflowing even for two 32-bit dimensions.
Status checkPixels(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return fail("image: invalid dimensions");
  if (w * h > kWallpaperMaxPixels) return fail("image is too large to preview (more than 100 megapixels)");
  return {};
}

// Reduces rows by an integer factor as they arrive (alpha-weighted box
// average), so a large picture never lies in memory whole.
class RowReducer {
 public:
  // Output dimensions round up. srcW 10 with factor 4 gives outW 3, and the last output column
  // averages only two source columns. A factor below 1 is treated as 1.
  RowReducer(int srcW, int srcH, int factor)
      : srcW_(srcW), srcH_(srcH), f_(std::max(1, factor)), outW_((srcW + f_ - 1) / f_), outH_((srcH + f_ - 1) / f_),
        sums_(static_cast<size_t>(outW_) * 5, 0) {
    out_.width = outW_;
    out_.height = outH_;
    out_.px.assign(static_cast<size_t>(outW_) * outH_ * 4, 0);
  }

  // One RGBA row of the source, in order from the top.
  void addRow(const uint8_t* rgba) {
    // Rows past the source height are ignored.
    if (row_ >= srcH_) return;
    for (int x = 0; x < srcW_; ++x) {
      const uint8_t* p = rgba + static_cast<size_t>(x) * 4;
      // Source column x adds into output column x / f_.
      uint64_t* s = &sums_[static_cast<size_t>(x / f_) * 5];
      uint64_t a = p[3];
      s[0] += p[0] * a;
      s[1] += p[1] * a;
      s[2] += p[2] * a;
      s[3] += a;
      s[4] += 1;
    }
    ++row_;
    // The band is flushed every f_ rows, and also at the last row. With srcH 10 and f_ 4, rows 9
    // and 10 still form output row 2.
    if (row_ % f_ == 0 || row_ == srcH_) flush();
  }

  RGBAImage take() {
    // Flushes a partial band only if fewer than srcH rows arrived. With no rows at all, row_ % f_
    // is 0, so nothing is flushed and the output stays zeroed.
    if (row_ % f_ != 0 && row_ < srcH_) flush();
    return std::move(out_);
  }

 private:
  void flush() {
    // The output row comes from the last row added: row_ 8 with f_ 4 gives oy 1.
    int oy = (row_ - 1) / f_;
    uint8_t* dst = &out_.px[static_cast<size_t>(oy) * outW_ * 4];
    for (int x = 0; x < outW_; ++x) {
      uint64_t* s = &sums_[static_cast<size_t>(x) * 5];
      // A column whose block got no pixels keeps its zeroed value.
      if (s[4] == 0) continue;
      // A fully transparent block becomes all zero, which also avoids dividing by a zero alpha
      // sum.
      if (s[3] == 0) {
        dst[x * 4 + 0] = dst[x * 4 + 1] = dst[x * 4 + 2] = dst[x * 4 + 3] = 0;
      } else {
        // Colour is the alpha-weighted mean, rounded to nearest. Averaging red 200 at alpha 255
        // with red 0 at alpha 0 gives 51000 / 255 = 200 and alpha (255 + 1) / 2 = 128, so
        // transparent pixels do not darken the colour.
        dst[x * 4 + 0] = static_cast<uint8_t>((s[0] + s[3] / 2) / s[3]);
        dst[x * 4 + 1] = static_cast<uint8_t>((s[1] + s[3] / 2) / s[3]);
        dst[x * 4 + 2] = static_cast<uint8_t>((s[2] + s[3] / 2) / s[3]);
        dst[x * 4 + 3] = static_cast<uint8_t>((s[3] + s[4] / 2) / s[4]);
      }
    }
    // Clears every column's sums for the next band.
    std::fill(sums_.begin(), sums_.end(), 0);
  }

  int srcW_, srcH_, f_, outW_, outH_;
  int row_ = 0;
  // Five counters per output column: the alpha-weighted R, G and B sums, the alpha sum, and the
  // pixel count.
  std::vector<uint64_t> sums_;
  RGBAImage out_;
};

// The reduction factor that still leaves twice the drawn size.
int reductionFactor(int64_t w, int64_t h, int minW, int minH) {
  // For a 4000×3000 source where needW is 1000 and needH is 600, f is min(4, 5) = 4; the result is
  // always clamped to 1..65536.
  FitRect fit = fitWallpaper(w, h);
  // The floor of 1 keeps the division defined when both the minimum and the fitted size are 0.
  int64_t needW = std::max<int64_t>(std::max(minW, fit.w) * 2, 1);
  int64_t needH = std::max<int64_t>(std::max(minH, fit.h) * 2, 1);
  int64_t f = std::min(w / needW, h / needH);
  return static_cast<int>(std::clamp<int64_t>(f, 1, 1 << 16));
}

// ---- PNG ----

struct PNGError {
  std::string message;
};

// Stores the message in the PNGError passed at creation, then jumps to the setjmp in decodePNG or
// encodePNG; it never returns.
void pngError(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PNGError*>(png_get_error_ptr(png));
  if (e) e->message = std::string("png: ") + (msg ? msg : "decode error");
  png_longjmp(png, 1);
}
// Warnings are discarded.
void pngWarning(png_structp, png_const_charp) {}

Result<RGBAImage> decodePNG(const std::string& path, int minW, int minH) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return fail(sysError("open " + path));
  PNGError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  std::optional<RowReducer> reducer;
  std::vector<uint8_t> row, whole;
  // A nonzero return means pngError jumped here. The libpng state is freed, and the stored message
  // is returned, or a generic one if none was stored.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(err.message.empty() ? std::string("png: decode error") : err.message);
  }
  // Lifts libpng's own width and height limits so that size is judged only by checkPixels below.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_init_io(png, f.get());
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Checked before any transform is set up or any row buffer is allocated.
  if (auto st = checkPixels(w, h); !st) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail(st.error());
  }
  int colorType = png_get_color_type(png, info);
  // Palettes, low-bit gray and tRNS are expanded to 8-bit channels with alpha, 16-bit samples are
  // scaled down, gray becomes RGB, and opaque filler is added only when no alpha would exist
  // otherwise. Together these aim at 4 bytes per pixel.
  png_set_expand(png);
  png_set_scale_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS))
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  // Asks libpng to handle the interlace passes; the return value is greater than 1 only for an
  // interlaced file.
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Any layout the transforms did not bring to exactly w * 4 bytes per row is refused.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("png: unsupported pixel layout");
  }
  reducer.emplace(static_cast<int>(w), static_cast<int>(h), reductionFactor(w, h, minW, minH));
  if (passes > 1) {
    // Interlaced rows are complete only after the last pass, so the whole frame is held. 4000×4000
    // (16M) is allowed; 4001×4000 is refused.
    if (static_cast<int64_t>(w) * h > kMaxWholeFramePixels) {
      png_destroy_read_struct(&png, &info, nullptr);
      return fail("png: interlaced image is too large to preview");
    }
    whole.resize(static_cast<size_t>(w) * h * 4);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = &whole[static_cast<size_t>(y) * w * 4];
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < h; ++y) reducer->addRow(rows[y]);
  } else {
    row.resize(static_cast<size_t>(w) * 4);
    // Non-interlaced rows come one at a time through a single row buffer.
    for (png_uint_32 y = 0; y < h; ++y) {
      png_read_row(png, row.data(), nullptr);
      reducer->addRow(row.data());
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return reducer->take();
}

// ---- JPEG ----

struct JPEGError {
  // mgr must stay first: jpegExit casts the error manager pointer that libjpeg holds back to the
  // enclosing JPEGError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default exit. It formats the message into the buffer and jumps to the setjmp
// in decodeJPEG or encodeJPEG.
void jpegExit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<JPEGError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}
// Warnings and trace messages are dropped.
void jpegSilence(j_common_ptr, int) {}

// With headerOnly, only hdr is filled (hdr must then be non-null) and an empty image is returned;
// otherwise a reduced image is returned and hdr is unused.
Result<RGBAImage> decodeJPEG(const std::string& path, int minW, int minH, bool headerOnly, WallpaperHeader* hdr) {
  FilePtr f(fopen(path.c_str(), "rb"));
  if (!f) return fail(sysError("open " + path));
  jpeg_decompress_struct cinfo;
  JPEGError err;
  std::memset(err.message, 0, sizeof err.message);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  err.mgr.emit_message = jpegSilence;
  std::optional<RowReducer> reducer;
  std::vector<uint8_t> row, rgba;
  // Reached again when jpegExit jumps; it frees the decompressor and returns the formatted
  // message.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return fail(std::string("invalid JPEG format: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f.get());
  jpeg_read_header(&cinfo, TRUE);
  if (headerOnly) {
    hdr->format = WallpaperFormat::kJPEG;
    hdr->width = cinfo.image_width;
    hdr->height = cinfo.image_height;
    jpeg_destroy_decompress(&cinfo);
    return RGBAImage{};
  }
  int64_t w = cinfo.image_width, h = cinfo.image_height;
  if (auto st = checkPixels(w, h); !st) {
    jpeg_destroy_decompress(&cinfo);
    return fail(st.error());
  }
  // Picks libjpeg's DCT scaling as the largest of 8, 4 and 2 that still leaves twice the needed
  // size. With 6000×4000 and a need of 1200×800, 8 gives 750×500, which is too small, so 4 is
  // chosen and gives 1500×1000.
  FitRect fit = fitWallpaper(w, h);
  int64_t needW = std::max(minW, fit.w) * 2, needH = std::max(minH, fit.h) * 2;
  unsigned denom = 1;
  for (unsigned d : {8u, 4u, 2u}) {
    if ((w + d - 1) / d >= needW && (h + d - 1) / d >= needH) {
      denom = d;
      break;
    }
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = denom;
  // CMYK and YCCK files are decoded as CMYK and converted below; everything else comes out as RGBA
  // with opaque alpha.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  int ow = static_cast<int>(cinfo.output_width), oh = static_cast<int>(cinfo.output_height);
  // RowReducer reduces the already-scaled output further, by a factor computed on the output size.
  reducer.emplace(ow, oh, reductionFactor(ow, oh, minW, minH));
  row.resize(static_cast<size_t>(ow) * 4);
  rgba.resize(static_cast<size_t>(ow) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (cmyk) {
      // Adobe writes CMYK inverted.
      for (int x = 0; x < ow; ++x) {
        // Since the stored values are inverted, multiplying by k gives the RGB value directly: c
        // 255 with k 255 gives red 255, and c 0 gives red 0.
        unsigned c = row[x * 4], m = row[x * 4 + 1], y = row[x * 4 + 2], k = row[x * 4 + 3];
        rgba[x * 4] = static_cast<uint8_t>(c * k / 255);
        rgba[x * 4 + 1] = static_cast<uint8_t>(m * k / 255);
        rgba[x * 4 + 2] = static_cast<uint8_t>(y * k / 255);
        rgba[x * 4 + 3] = 255;
      }
      reducer->addRow(rgba.data());
    } else {
      reducer->addRow(row.data());
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return reducer->take();
}

// ---- GIF ----

std::string gifError(int code) {
  // Falls back to a generic message when giflib has no text for the code.
  const char* m = GifErrorString(code);
  return std::string("gif: ") + (m ? m : "decode error");
}

// The close error code is ignored.
struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    if (g) DGifCloseFile(g, &e);
  }
};

// Walks the records up to the first image descriptor and decodes only that frame. A graphics
// control block seen before it sets the transparent index, and reaching the terminator first is an
// error.
Result<RGBAImage> decodeGIF(const std::string& path, int minW, int minH) {
  int e = 0;
  std::unique_ptr<GifFileType, GifCloser> g(DGifOpenFileName(path.c_str(), &e));
  if (!g) return fail(gifError(e));
  // -1 means no transparent index; it never equals a pixel index.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return fail(gifError(g->Error));
    if (type == TERMINATE_RECORD_TYPE) return fail("gif: no image found");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) return fail(gifError(g->Error));
      // ext[0] is the block length, and a graphics control block needs at least 4 bytes.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // Every remaining sub-block is drained so that the record stream stays in step.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return fail(gifError(g->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return fail(gifError(g->Error));
    int w = g->Image.Width, h = g->Image.Height;
    if (auto st = checkPixels(w, h); !st) return fail(st.error());
    // A local colour table takes precedence over the global one.
    ColorMapObject* cmap = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (!cmap) return fail("gif: no color table");
    auto toRGBA = [&](const std::vector<GifPixelType>& idx, std::vector<uint8_t>& out) {
      for (int x = 0; x < w; ++x) {
        int c = idx[x];
        // The transparent index becomes fully transparent black; an index outside the table
        // becomes opaque black.
        if (c == transparent || c >= cmap->ColorCount) {
          std::memset(&out[x * 4], 0, 4);
          if (c != transparent) out[x * 4 + 3] = 255;
          continue;
        }
        out[x * 4] = cmap->Colors[c].Red;
        out[x * 4 + 1] = cmap->Colors[c].Green;
        out[x * 4 + 2] = cmap->Colors[c].Blue;
        out[x * 4 + 3] = 255;
      }
    };
    RowReducer reducer(w, h, reductionFactor(w, h, minW, minH));
    std::vector<GifPixelType> idx(w);
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * 4);
    if (g->Image.Interlace) {
      if (static_cast<int64_t>(w) * h > kMaxWholeFramePixels) return fail("gif: interlaced image is too large to preview");
      std::vector<GifPixelType> whole(static_cast<size_t>(w) * h);
      // The four GIF passes deliver rows 0, 8, 16…, then 4, 12…, then 2, 6…, then 1, 3, 5…. Each
      // row is written to its final place, and the rows are then fed to the reducer in order.
      const int offsets[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = offsets[pass]; y < h; y += steps[pass]) {
          if (DGifGetLine(g.get(), &whole[static_cast<size_t>(y) * w], w) == GIF_ERROR) return fail(gifError(g->Error));
        }
      }
      for (int y = 0; y < h; ++y) {
        std::copy_n(&whole[static_cast<size_t>(y) * w], w, idx.begin());
        toRGBA(idx, rgba);
        reducer.addRow(rgba.data());
      }
    } else {
      for (int y = 0; y < h; ++y) {
        if (DGifGetLine(g.get(), idx.data(), w) == GIF_ERROR) return fail(gifError(g->Error));
        toRGBA(idx, rgba);
        reducer.addRow(rgba.data());
      }
    }
    // Returns after the first image; later frames are never read.
    return reducer.take();
  }
}

// ---- WebP ----

Result<RGBAImage> decodeWebP(const std::string& path, int minW, int minH) {
  // WebP is decoded from memory, so the whole file is read under the size cap.
  auto data = readCapped(path);
  if (!data) return fail(data.error());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return fail("webp: decoder version mismatch");
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  if (WebPGetFeatures(bytes, data->size(), &config.input) != VP8_STATUS_OK) return fail("webp: invalid format");
  int64_t w = config.input.width, h = config.input.height;
  if (auto st = checkPixels(w, h); !st) return fail(st.error());
  // Unlike RowReducer, these sizes round down: w 1001 with f 4 gives 250, and never less than 1.
  int f = reductionFactor(w, h, minW, minH);
  int ow = static_cast<int>(std::max<int64_t>(1, w / f)), oh = static_cast<int>(std::max<int64_t>(1, h / f));
  if (f > 1) {
    config.options.use_scaling = 1;
    config.options.scaled_width = ow;
    config.options.scaled_height = oh;
  } else {
    ow = static_cast<int>(w);
    oh = static_cast<int>(h);
  }
  RGBAImage out;
  out.width = ow;
  out.height = oh;
  out.px.resize(static_cast<size_t>(ow) * oh * 4);
  config.output.colorspace = MODE_RGBA;
  // The library decodes straight into out.px. Since that memory is marked external,
  // WebPFreeDecBuffer releases only the decoder's own buffers.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out.px.data();
  config.output.u.RGBA.stride = ow * 4;
  config.output.u.RGBA.size = out.px.size();
  VP8StatusCode st = WebPDecode(bytes, data->size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (st != VP8_STATUS_OK) return fail(fmt::format("webp: decode failed (status {})", static_cast<int>(st)));
  return out;
}

}  // namespace

// Reads every fourth byte starting at index 3; an empty image has no alpha.
bool RGBAImage::hasAlpha() const {
  for (size_t i = 3; i < px.size(); i += 4)
    if (px[i] != 255) return true;
  return false;
}

// Reads dimensions from at most the first 64 KiB without decoding the pixels. PNG width and height
// sit big-endian at 16 and 20, after the signature and the IHDR length and type. GIF keeps its
// screen size little-endian at 6 to 9. WebP is read from the prefix by the library, and JPEG goes
// through the header-only mode of decodeJPEG.
Result<WallpaperHeader> decodeWallpaperConfig(const std::string& path) {
  auto head = readPrefix(path, 64 << 10);
  if (!head) return fail(head.error());
  auto format = sniff(*head);
  if (!format) return fail(kUnknownFormat);
  WallpaperHeader h;
  h.format = *format;
  std::string_view b = *head;
  switch (*format) {
    case WallpaperFormat::kPNG:
      // IHDR must be the first chunk, with its type at bytes 12 to 15.
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return fail("png: invalid format: missing IHDR");
      h.width = be32(b, 16);
      h.height = be32(b, 20);
      return h;
    case WallpaperFormat::kGIF:
      if (b.size() < 10) return fail("gif: unexpected EOF");
      // Little-endian: the bytes 0x80 0x07 give 1920.
      h.width = uint8_t(b[6]) | (uint8_t(b[7]) << 8);
      h.height = uint8_t(b[8]) | (uint8_t(b[9]) << 8);
      return h;
    case WallpaperFormat::kWebP: {
      int w = 0, hh = 0;
      WebPBitstreamFeatures feat;
      if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &feat) != VP8_STATUS_OK)
        return fail("webp: invalid format");
      w = feat.width;
      hh = feat.height;
      h.width = w;
      h.height = hh;
      return h;
    }
    case WallpaperFormat::kJPEG: {
      WallpaperHeader out;
      auto r = decodeJPEG(path, 0, 0, true, &out);
      if (!r) return fail(r.error());
      return out;
    }
  }
  return fail(kUnknownFormat);
}

Result<RGBAImage> decodeWallpaperReduced(const std::string& path, int minW, int minH) {
  auto head = readPrefix(path, 64);
  if (!head) return fail(head.error());
  auto format = sniff(*head);
  if (!format) return fail(kUnknownFormat);
  struct stat st {};
  // If stat fails, the size check here is skipped; otherwise the bound is the same inclusive one
  // readCapped uses.
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kWallpaperReadLimit) return fail("image: file is too large");
  // Refused from the header, before any decoder allocates for the picture.
  auto header = decodeWallpaperConfig(path);
  if (!header) return fail(header.error());
  // Only after this check does any decoder allocate for the picture.
  if (auto size = checkPixels(header->width, header->height); !size) return fail(size.error());
  switch (*format) {
    case WallpaperFormat::kPNG: return decodePNG(path, minW, minH);
    case WallpaperFormat::kJPEG: return decodeJPEG(path, minW, minH, false, nullptr);
    case WallpaperFormat::kGIF: return decodeGIF(path, minW, minH);
    case WallpaperFormat::kWebP: return decodeWebP(path, minW, minH);
  }
  return fail(kUnknownFormat);
}

// Scales by the smaller ratio, truncates each side to at least 1, and centres the result. Fitting
// 4000×3000 on a 320×180 canvas gives s = 0.06, so the rectangle is 240×180 at x 40, y 0.
FitRect fitWallpaper(int64_t w, int64_t h, int canvasW, int canvasH) {
  FitRect r;
  // Non-positive sizes give a default FitRect.
  if (w <= 0 || h <= 0) return r;
  double s = std::min(double(canvasW) / double(w), double(canvasH) / double(h));
  r.w = std::max(1, static_cast<int>(double(w) * s));
  r.h = std::max(1, static_cast<int>(double(h) * s));
  r.x = (canvasW - r.w) / 2;
  r.y = (canvasH - r.h) / 2;
  return r;
}

// The canvas starts transparent black or opaque white. The reduced image is resampled into the
// rectangle computed from the source size, so the placement follows the original aspect rather
// than the rounded reduced size. Channel 3 is named as alpha for the Catmull-Rom resampler.
RGBAImage renderWallpaperThumbnail(const RGBAImage& decoded, int64_t sourceW, int64_t sourceH, bool transparent) {
  RGBAImage canvas;
  canvas.width = kThumbWidth;
  canvas.height = kThumbHeight;
  canvas.px.assign(static_cast<size_t>(kThumbWidth) * kThumbHeight * 4, transparent ? 0 : 255);
  // Any empty input leaves only the blank canvas.
  if (decoded.width <= 0 || decoded.height <= 0 || sourceW <= 0 || sourceH <= 0) return canvas;
  FitRect fit = fitWallpaper(sourceW, sourceH);
  std::vector<uint8_t> scaled(static_cast<size_t>(fit.w) * fit.h * 4);
  stbir_resize_uint8_generic(decoded.px.data(), decoded.width, decoded.height, decoded.width * 4, scaled.data(), fit.w,
                             fit.h, fit.w * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  for (int y = 0; y < fit.h; ++y) {
    uint8_t* dst = &canvas.px[(static_cast<size_t>(fit.y + y) * kThumbWidth + fit.x) * 4];
    const uint8_t* src = &scaled[static_cast<size_t>(y) * fit.w * 4];
    if (transparent) {
      // A transparent preview keeps all four channels as resampled.
      std::memcpy(dst, src, static_cast<size_t>(fit.w) * 4);
    } else {
      // An opaque preview: the picture replaces the white; any alpha the
      // resampler produced at the edges is dropped.
      for (int x = 0; x < fit.w; ++x) {
        std::memcpy(dst + x * 4, src + x * 4, 3);
        dst[x * 4 + 3] = 255;
      }
    }
  }
  return canvas;
}

namespace {

// mgr must stay first, because the callbacks cast cinfo->dest back to JPEGDest; output is staged
// through the 16 KiB buffer.
struct JPEGDest {
  jpeg_destination_mgr mgr;
  std::string* out;
  unsigned char buf[1 << 14];
};

void jdInit(j_compress_ptr c) {
  auto* d = reinterpret_cast<JPEGDest*>(c->dest);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
}
// Called when the buffer is full. The whole buffer is appended and reset, and TRUE tells libjpeg
// to go on without suspending.
boolean jdEmpty(j_compress_ptr c) {
  auto* d = reinterpret_cast<JPEGDest*>(c->dest);
  d->out->append(reinterpret_cast<char*>(d->buf), sizeof d->buf);
  d->mgr.next_output_byte = d->buf;
  d->mgr.free_in_buffer = sizeof d->buf;
  return TRUE;
}
// Appends only the used part of the last buffer.
void jdTerm(j_compress_ptr c) {
  auto* d = reinterpret_cast<JPEGDest*>(c->dest);
  d->out->append(reinterpret_cast<char*>(d->buf), sizeof d->buf - d->mgr.free_in_buffer);
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}
void pngFlush(png_structp) {}

}  // namespace

// Expects img.px to hold width * height RGBA rows; alpha is not kept in the JPEG. The quality is
// applied with baseline forced.
Result<std::string> encodeJPEG(const RGBAImage& img, int quality) {
  std::string out;
  jpeg_compress_struct cinfo;
  JPEGError err;
  std::memset(err.message, 0, sizeof err.message);
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegExit;
  JPEGDest dest;
  dest.out = &out;
  // Reached again when jpegExit jumps during compression; the compressor is freed and the message
  // returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return fail(std::string("jpeg: encode failed: ") + err.message);
  }
  jpeg_create_compress(&cinfo);
  dest.mgr.init_destination = jdInit;
  dest.mgr.empty_output_buffer = jdEmpty;
  dest.mgr.term_destination = jdTerm;
  cinfo.dest = &dest.mgr;
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // Defaults are set after in_color_space, because they depend on it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // next_scanline indexes the current row of the RGBA buffer.
    JSAMPROW row[1] = {const_cast<uint8_t*>(&img.px[static_cast<size_t>(cinfo.next_scanline) * img.width * 4])};
    jpeg_write_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return out;
}

// Writes 8-bit, non-interlaced RGBA into a string; errors jump back through pngError like the
// decoder's do.
Result<std::string> encodePNG(const RGBAImage& img) {
  std::string out;
  PNGError err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngError, pngWarning);
  if (!png) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(err.message.empty() ? std::string("png: encode failed") : err.message);
  }
  // Every chunk libpng writes is appended to out through pngWrite.
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y) png_write_row(png, &img.px[static_cast<size_t>(y) * img.width * 4]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace vorna::desktop
