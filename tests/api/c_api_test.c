// SPDX-License-Identifier: BSD-3-Clause
/* The C interface, called from C: a round trip, the probe, and errors. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tolm/tolm_c.h"

static int failures = 0;

// A failed check is counted and the run goes on, so one run shows every failure it reaches. The
// condition is evaluated once, which lets calls with side effects stand inside it.
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

// A nonzero return asks the encoder to stop, so this cancels at the first report.
static int stop_at_once(void* user, int percent) {
  (void)user;
  (void)percent;
  return 1;
}

// The first encode's `file` serves later probes, decodes and comparisons, and is freed last.
// `options` is also shared and altered on the way, so the order of the sections matters.
int main(void) {
  // Each row has 12 bytes of room after its 160 bytes of pixels, so code that confuses row width
  // and stride reads wrong pixels. Being enum constants, the values can size static arrays in C.
  enum { W = 40, H = 24, STRIDE = W * 4 + 12 };
  static uint8_t rgba[H * STRIDE];
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      uint8_t* p = rgba + y * STRIDE + 4 * x;
      // Red and green are ramps that stay below 256 (at most 234 and 230); blue wraps, as x * y
      // reaches 897.
      p[0] = (uint8_t)(x * 6);
      p[1] = (uint8_t)(y * 10);
      p[2] = (uint8_t)((x * y) % 256);
      p[3] = 255;
    }
  }
  tolm_encode_options options;
  tolm_encode_options_init(&options);
  options.threads = 1;
  uint8_t* file = NULL;
  size_t size = 0;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &options, &file, &size) == TOLM_OK);
  CHECK(file != NULL && size > 96);
  CHECK(memcmp(file, "TLM", 3) == 0);

  tolm_info info;
  CHECK(tolm_probe(file, size, &info) == TOLM_OK);
  CHECK(info.valid == 1 && info.width == W && info.height == 24 && info.chroma_factor_x == 2);

  uint8_t* pixels = NULL;
  int32_t width = 0, height = 0;
  CHECK(tolm_decode_alloc(file, size, TOLM_RGB, NULL, &pixels, &width, &height) == TOLM_OK);
  CHECK(width == W && height == H);
  /* The same pixels decoded into the caller's bottom-up BGR buffer. */
  static uint8_t bgr[H * W * 3];
  // The pointer is at the last row, 23 * 120 = 2760 bytes in, and the negative stride walks back,
  // so image row y lies in buffer row 23 - y.
  CHECK(tolm_decode(file, size, bgr + (H - 1) * W * 3, W, H, -(ptrdiff_t)(W * 3), TOLM_BGR, NULL) == TOLM_OK);
  int same = 1;
  // The test for a null `pixels` lets a failed decode be reported instead of crashing the run.
  for (int y = 0; y < H && pixels; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* a = pixels + (y * W + x) * 3;
      const uint8_t* b = bgr + ((H - 1 - y) * W + x) * 3;
      same &= a[0] == b[2] && a[1] == b[1] && a[2] == b[0];
    }
  }
  CHECK(same);
  /* Close to what was encoded. */
  long error = 0;
  for (int y = 0; y < H && pixels; ++y) {
    for (int x = 0; x < W; ++x) error += labs((long)pixels[(y * W + x) * 3] - rgba[y * STRIDE + 4 * x]);
  }
  // Only red is compared. Integer division by the 960 pixels makes this a total error below 11520.
  CHECK(error / (W * H) < 12);
  tolm_free(pixels);

  /* Alpha goes through RGBA buffers both ways, exactly, and the file says it has it. */
  {
    static uint8_t translucent[H * STRIDE], back[H * W * 4];
    memcpy(translucent, rgba, sizeof translucent);
    for (int y = 0; y < H; ++y) {
      // The left 8 columns are fully transparent; from there the value climbs from 72 and wraps
      // past 255: x = 39, y = 23 gives 374, stored as 118.
      for (int x = 0; x < W; ++x) translucent[y * STRIDE + 4 * x + 3] = (uint8_t)(x < 8 ? 0 : x * 9 + y);
    }
    uint8_t* with_alpha = NULL;
    size_t with_alpha_size = 0;
    CHECK(tolm_encode(translucent, W, H, STRIDE, TOLM_RGBA, &options, &with_alpha, &with_alpha_size) == TOLM_OK);
    tolm_file_metadata m;
    CHECK(tolm_read_metadata(with_alpha, with_alpha_size, &m) == TOLM_OK && m.alpha == 1);
    // The first file also came from RGBA pixels, but with every alpha 255, and must not claim
    // alpha.
    CHECK(tolm_read_metadata(file, size, &m) == TOLM_OK && m.alpha == 0);
    CHECK(tolm_decode(with_alpha, with_alpha_size, back, W, H, W * 4, TOLM_RGBA, NULL) == TOLM_OK);
    int kept = 1;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) kept &= back[(y * W + x) * 4 + 3] == translucent[y * STRIDE + 4 * x + 3];
    }
    CHECK(kept);
    tolm_free(with_alpha);
  }

  /* Errors: a code and a message, nothing allocated. */
  uint8_t* none = (uint8_t*)1;
  size_t none_size = 7;
  CHECK(tolm_encode(NULL, W, H, STRIDE, TOLM_RGBA, NULL, &none, &none_size) == TOLM_INVALID_ARGUMENT);
  CHECK(none == NULL && none_size == 0);
  CHECK(strcmp(tolm_last_error(), "the pixel buffer is null") == 0);
  options.quality = -1.0f;
  options.level = -1;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &options, &none, &none_size) == TOLM_INVALID_ARGUMENT);
  CHECK(tolm_decode_alloc(file, 50, TOLM_RGB, NULL, &pixels, &width, &height) == TOLM_CORRUPT_DATA);
  CHECK(strstr(tolm_last_error(), "shorter than the 96-byte header") != NULL);
  CHECK(tolm_probe((const uint8_t*)"BM", 2, &info) == TOLM_CORRUPT_DATA);
  CHECK(strcmp(tolm_version(), "") != 0);

  /* Values outside their enumerations are refused, not narrowed. */
  tolm_encode_options bad;
  tolm_encode_options_init(&bad);
  // 256 has a zero low byte: cut to 8 bits it would arrive as 0.
  bad.search_mode = 256;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &bad, &none, &none_size) == TOLM_INVALID_ARGUMENT);
  CHECK(strcmp(tolm_last_error(), "unknown search mode 256") == 0);
  CHECK(tolm_encode(rgba, W, H, STRIDE, 256, NULL, &none, &none_size) == TOLM_INVALID_ARGUMENT);
  CHECK(strcmp(tolm_last_error(), "unknown pixel layout 256") == 0);
  // A valid search mode again, so that `mode` alone is the reason for the refusal.
  bad.search_mode = TOLM_SEARCH_STANDARD;
  bad.mode = 7;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &bad, &none, &none_size) == TOLM_INVALID_ARGUMENT);
  CHECK(tolm_decode_alloc(file, size, -1, NULL, &pixels, &width, &height) == TOLM_INVALID_ARGUMENT);

  /* Strides that are too short, or whose rows would reach past what a pointer
   * can address, are refused by every entry point that takes one, before any
   * pixel is touched. */
  {
    // A row needs 40 * 4 = 160 bytes, and 24 rows span 23 strides plus one row. With PTRDIFF_MAX /
    // 23 the strides alone still fit, but not with the last 160 bytes added. PTRDIFF_MIN has no
    // positive counterpart in its type, so a plain negation would overflow. The last entry
    // shortens the stride by 160, which brings the span back under the limit and leaves only the
    // buffer's address to refuse it.
    static const struct {
      ptrdiff_t stride;
      const char* message;
    } strides[] = {
        {0, "row stride 0 is shorter than a row of 160 bytes"},
        {W * 4 - 1, "row stride 159 is shorter than a row of 160 bytes"},
        {-(W * 4 - 1), "row stride -159 is shorter than a row of 160 bytes"},
        {PTRDIFF_MAX, "is too large: 24 rows of it span more bytes than a pointer can reach"},
        {PTRDIFF_MIN, "is too large: 24 rows of it span more bytes than a pointer can reach"},
        {PTRDIFF_MIN + 1, "is too large: 24 rows of it span more bytes than a pointer can reach"},
        {PTRDIFF_MAX / (H - 1), "is too large: 24 rows of it span more bytes than a pointer can reach"},
        /* Within the reach of a pointer, but not from where the buffer lies. */
        {-(PTRDIFF_MAX / (H - 1) - W * 4), "is too large: 24 rows of it run past the end of the address range"},
    };
    static uint8_t decoded[H * STRIDE];
    for (size_t i = 0; i < sizeof strides / sizeof strides[0]; ++i) {
      const ptrdiff_t s = strides[i].stride;
      none = (uint8_t*)1;
      CHECK(tolm_encode(rgba, W, H, s, TOLM_RGBA, NULL, &none, &none_size) == TOLM_INVALID_ARGUMENT);
      CHECK(none == NULL && strstr(tolm_last_error(), strides[i].message) != NULL);
      // `CHECK` prints only the text of the condition, so this adds which stride failed and what
      // the message was.
      if (!strstr(tolm_last_error(), strides[i].message)) fprintf(stderr, "  stride %td: %s\n", s, tolm_last_error());
      CHECK(tolm_decode(file, size, decoded, W, H, s, TOLM_RGBA, NULL) == TOLM_INVALID_ARGUMENT);
      CHECK(strstr(tolm_last_error(), strides[i].message) != NULL);
    }
  }

  /* After _init, a quality set alone is the one used. */
  tolm_encode_options zero;
  tolm_encode_options_init(&zero);
  zero.quality = 0.0f;
  uint8_t* sharp = NULL;
  size_t sharp_size = 0;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &zero, &sharp, &sharp_size) == TOLM_OK);
  // The sizes are compared first, so `memcmp` runs only on buffers of equal length.
  CHECK(sharp_size != size || memcmp(sharp, file, size) != 0);
  tolm_free(sharp);

  /* The rate-distortion encoder from C. */
  tolm_encode_options rd;
  tolm_encode_options_init(&rd);
  rd.mode = TOLM_ENCODER_RATE_DISTORTION;
  rd.rd_quality = 40;
  uint8_t* small = NULL;
  size_t small_size = 0;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &rd, &small, &small_size) == TOLM_OK);
  CHECK(tolm_probe(small, small_size, &info) == TOLM_OK && info.valid == 1);
  /* Its effort, 5 after _init, reaches the encoder; deblocking on decode is
   * off after _init, and when asked for it changes the coarse file's picture. */
  CHECK(rd.effort == 5);
  rd.effort = 1;
  // Both encodes below use this quality and differ only in effort, so a difference in their bytes
  // comes from the effort.
  rd.rd_quality = 5;
  uint8_t* fastest = NULL;
  size_t fastest_size = 0;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &rd, &fastest, &fastest_size) == TOLM_OK);
  rd.effort = 9;
  uint8_t* slowest = NULL;
  size_t slowest_size = 0;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &rd, &slowest, &slowest_size) == TOLM_OK);
  CHECK(fastest_size != slowest_size || memcmp(fastest, slowest, fastest_size) != 0);
  tolm_decode_options deblocked;
  tolm_decode_options_init(&deblocked);
  CHECK(deblocked.deblock == 0);
  static uint8_t exact[H * W * 3], smoothed[H * W * 3];
  // One file is decoded twice with only `deblock` changed, so the flag accounts for the
  // difference.
  CHECK(tolm_decode(slowest, slowest_size, exact, W, H, W * 3, TOLM_RGB, &deblocked) == TOLM_OK);
  deblocked.deblock = 1;
  CHECK(tolm_decode(slowest, slowest_size, smoothed, W, H, W * 3, TOLM_RGB, &deblocked) == TOLM_OK);
  CHECK(memcmp(exact, smoothed, sizeof exact) != 0);
  tolm_free(fastest);
  tolm_free(slowest);
  tolm_free(small);

  /* A progress callback that asks to stop: the encode is cancelled. */
  options.level = 2;
  options.progress = stop_at_once;
  none = (uint8_t*)1;
  CHECK(tolm_encode(rgba, W, H, STRIDE, TOLM_RGBA, &options, &none, &none_size) == TOLM_CANCELLED);
  CHECK(none == NULL && none_size == 0);
  CHECK(strcmp(tolm_last_error(), "the encode was cancelled") == 0);

  /* Metadata and the true size: a 37 x 21 image kept whole, its profile
   * and XMP back byte for byte, pointing into the file. */
  {
    // The zero bytes show that the length comes from the size field, not from a terminator.
    static const uint8_t profile[] = {0, 0, 1, 2, 'p', 'r', 'o', 'f'};
    static const char xmp[] = "<x:xmpmeta/>";
    tolm_metadata metadata;
    memset(&metadata, 0, sizeof metadata);
    metadata.icc_profile = profile;
    metadata.icc_profile_size = sizeof profile;
    metadata.xmp = (const uint8_t*)xmp;
    metadata.xmp_size = strlen(xmp);
    // Without this the callback from the section above would cancel the encode.
    options.progress = NULL;
    uint8_t* kept = NULL;
    size_t kept_size = 0;
    CHECK(tolm_encode_with_metadata(rgba, 37, 21, STRIDE, TOLM_RGBA, &options, &metadata, 1, &kept, &kept_size) ==
          TOLM_OK);
    tolm_file_metadata read;
    CHECK(tolm_read_metadata(kept, kept_size, &read) == TOLM_OK);
    CHECK(read.damaged == 0 && read.true_size == 1 && read.width == 37 && read.height == 21);
    // The coded size is the larger one, 37 filled up to 40 and 21 to 24, while decoding returns
    // the true size.
    CHECK(read.coded_width == 40 && read.coded_height == 24);
    CHECK(read.metadata.icc_profile_size == sizeof profile &&
          memcmp(read.metadata.icc_profile, profile, sizeof profile) == 0);
    CHECK(read.metadata.xmp_size == strlen(xmp) && memcmp(read.metadata.xmp, xmp, strlen(xmp)) == 0);
    CHECK(read.metadata.exif == NULL && read.metadata.exif_size == 0 && read.metadata.grey == 0);
    uint8_t* pixels = NULL;
    int32_t w = 0, h = 0;
    CHECK(tolm_decode_alloc(kept, kept_size, TOLM_RGB, NULL, &pixels, &w, &h) == TOLM_OK);
    CHECK(w == 37 && h == 21);
    tolm_free(pixels);
    /* A flipped byte of the XMP: the rest is kept, the damage is said. */
    kept[kept_size - 30] ^= 1;
    CHECK(tolm_read_metadata(kept, kept_size, &read) == TOLM_OK);
    // Damage does not fail the call: it returns TOLM_OK, sets `damaged` and leaves the reason in
    // the last error.
    CHECK(read.damaged == 1 && read.true_size == 1 && strstr(tolm_last_error(), "CRC") != NULL);
    CHECK(read.metadata.xmp == NULL && read.metadata.icc_profile_size == sizeof profile);
    // Freed only after the last check, as `read` points into this buffer.
    tolm_free(kept);
  }

  tolm_free(file);
  if (failures == 0) printf("C interface: all checks passed (version %s)\n", tolm_version());
  return failures == 0 ? 0 : 1;
}
