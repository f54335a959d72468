// SPDX-License-Identifier: BSD-3-Clause
/* TOLM: a lossy still-image codec. The C interface of the tolm library.
 *
 * Every function returns a tolm_status; tolm_last_error() then gives the
 * message of the calling thread's last call that failed, or "" after one
 * that succeeded. Buffers the library allocates are released with
 * tolm_free. No C++ exception crosses this interface. Option structures are
 * filled by their _init functions first, then changed as needed. */
#ifndef TOLM_TOLM_C_H
#define TOLM_TOLM_C_H

#include <stddef.h>
#include <stdint.h>

#include "tolm/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tolm_status {
  TOLM_OK = 0,
  TOLM_INVALID_ARGUMENT = 1, /* the caller passed something no input could make valid */
  TOLM_UNSUPPORTED = 2,      /* a valid input of a kind TOLM does not handle */
  TOLM_CORRUPT_DATA = 3,     /* an input that is damaged or not what it claims to be */
  TOLM_OUT_OF_MEMORY = 4,
  TOLM_IO_ERROR = 5,
  TOLM_CANCELLED = 6,
  TOLM_LIMIT_EXCEEDED = 7, /* the input is larger than the caller's limits allow */
  TOLM_INTERNAL = 8
} tolm_status;

/* 8-bit samples in the order the name gives; GREY is one sample per pixel.
 * The alpha of RGBA and BGRA is coded losslessly when encoding (255
 * everywhere is an opaque image) and decoded into them when decoding (255
 * for a file without alpha).
 * Functions take the layout as an int, so that a value outside the list is
 * an error they report rather than one the language leaves undefined. */
typedef enum tolm_layout { TOLM_RGB = 0, TOLM_BGR = 1, TOLM_RGBA = 2, TOLM_BGRA = 3, TOLM_GREY = 4 } tolm_layout;

typedef enum tolm_search_mode {
  TOLM_SEARCH_STANDARD = 0,
  TOLM_SEARCH_FAST = 1,    /* blocks that are not smooth are stored raw */
  TOLM_SEARCH_THOROUGH = 2 /* the first atom of a block may come from the whole codebook */
} tolm_search_mode;

typedef enum tolm_encoder_mode {
  TOLM_ENCODER_STANDARD = 0,       /* blocks against one threshold: level or quality, search_mode */
  TOLM_ENCODER_RATE_DISTORTION = 1 /* every choice by its cost in bits and error, at rd_quality */
} tolm_encoder_mode;

typedef enum tolm_target_kind {
  TOLM_TARGET_NONE = 0,
  TOLM_TARGET_BYTES = 1,          /* a file of at most target_value bytes */
  TOLM_TARGET_BITS_PER_PIXEL = 2, /* at most target_value bits per pixel, rounded down to whole bytes */
  TOLM_TARGET_PSNR_Y = 3          /* at least target_value dB of PSNR-Y */
} tolm_target_kind;

/* What the search for a target chose and reached. */
typedef struct tolm_target_report {
  int met;     /* else the file is the nearest: the smallest, or the best in PSNR-Y */
  int quality; /* the rate-distortion quality chosen */
  int encodes; /* at most 8 */
  double goal; /* the target in bytes (bits per pixel too), or dB */
  uint64_t bytes;
  int measured; /* psnr_y and psnr_rgb are the chosen file's */
  double psnr_y, psnr_rgb;
} tolm_target_report;

typedef struct tolm_encode_options {
  int mode;       /* a tolm_encoder_mode */
  int rd_quality; /* the rate-distortion encoder's quality, 0..100 (clamped) */
  int level;      /* 0..4 sets the quality of that level; -1 uses `quality` */
  float quality;  /* a finite number of at least 0 (the default is level 2's) */
  int search_mode;
  int restrain;          /* non-zero: the colour-difference planes keep full vertical resolution */
  int threads;           /* 0: one per CPU the process is given */
  uint64_t max_pixels;   /* 0: no limit */
  uint64_t memory_limit; /* bytes; 0: what the process may still allocate */
  /* Called with the progress in percent from the calling thread; returning
   * non-zero stops the encode, which then returns TOLM_CANCELLED. May be NULL. */
  int (*progress)(void* user, int percent);
  void* user;
  /* A target (a tolm_target_kind): the rate-distortion encoder's quality is
   * searched in at most 8 encodes, whatever mode and rd_quality say. With
   * target_strict non-zero a target that cannot be met gives
   * TOLM_UNSUPPORTED and no file. target_report, when not NULL, is filled by
   * an encode with a target. */
  int target_kind;
  double target_value;
  int target_strict;
  tolm_target_report* target_report;
  int effort; /* the rate-distortion encoder's effort, 1 (fastest) to 9 (smallest files), 5 the default; clamped */
} tolm_encode_options;

typedef struct tolm_decode_options {
  int threads;           /* 0: one per CPU the process is given, for images large enough */
  uint64_t max_pixels;   /* 0: no limit (the _init default is 2^28) */
  uint64_t memory_limit; /* bytes; 0: what the process may still allocate */
  int deblock;           /* non-zero: smooth the luminance block edges (not the exact decode) */
} tolm_decode_options;

typedef struct tolm_info {
  int valid; /* the header and stream table are ones the decoder accepts */
  int32_t width, height;
  int32_t window_x, window_y;
  int window_portrait;
  int quant_shift, coef_shift;
  int chroma_factor_x, chroma_factor_y;
} tolm_info;

/* The defaults: the standard encoder at the quality of level 2, standard
 * search, every thread, 2^28 pixels at most. */
TOLM_API void tolm_encode_options_init(tolm_encode_options* options);
TOLM_API void tolm_decode_options_init(tolm_decode_options* options);

/* Encodes width x height pixels whose row y starts at pixels + y * stride
 * (stride in bytes, negative for a bottom-up buffer). On success *out holds
 * the compressed file (release it with tolm_free) and *out_size its size.
 * options may be NULL for the defaults. */
TOLM_API tolm_status tolm_encode(const uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride, int layout,
                                 const tolm_encode_options* options, uint8_t** out, size_t* out_size);

/* Decodes into the caller's buffer of the file's size (see tolm_probe). */
TOLM_API tolm_status tolm_decode(const uint8_t* file, size_t size, uint8_t* pixels, int32_t width, int32_t height,
                                 ptrdiff_t stride, int layout, const tolm_decode_options* options);

/* Decodes into a buffer the library allocates once the file has been
 * checked as far as a decode checks it before its output, rows packed
 * (stride = width x bytes per pixel); release it with tolm_free. */
TOLM_API tolm_status tolm_decode_alloc(const uint8_t* file, size_t size, int layout, const tolm_decode_options* options,
                                       uint8_t** pixels, int32_t* width, int32_t* height);

/* The PSNR-Y and PSNR-RGB of a decoded image against the original it was
 * encoded from (the part of it the decoded image covers), both in the same
 * layout. */
TOLM_API tolm_status tolm_measure(const uint8_t* original, int32_t original_width, int32_t original_height,
                                  ptrdiff_t original_stride, const uint8_t* decoded, int32_t width, int32_t height,
                                  ptrdiff_t stride, int layout, double* psnr_y, double* psnr_rgb);

/* Reads the header (and the true size a file may record, which width and
 * height then give). */
TOLM_API tolm_status tolm_probe(const uint8_t* file, size_t size, tolm_info* info);

/* What a picture carries besides its colour, kept in the extension block a
 * file may end with. Sizes of 0 leave a field out. */
typedef struct tolm_metadata {
  const uint8_t* icc_profile;
  size_t icc_profile_size;
  const uint8_t* exif; /* from its TIFF header on */
  size_t exif_size;
  const uint8_t* xmp;
  size_t xmp_size;
  int grey; /* non-zero: the source had grey samples only */
} tolm_metadata;

/* As tolm_encode, with metadata to carry (may be NULL) and, with keep_size
 * non-zero, the image padded to the block grid and its true size kept. */
TOLM_API tolm_status tolm_encode_with_metadata(const uint8_t* pixels, int32_t width, int32_t height, ptrdiff_t stride,
                                               int layout, const tolm_encode_options* options,
                                               const tolm_metadata* metadata, int keep_size, uint8_t** out,
                                               size_t* out_size);

/* What a file's extension block holds. The metadata's pointers point into
 * the file's own bytes and stay valid as long as they do. */
typedef struct tolm_file_metadata {
  tolm_metadata metadata;
  int32_t width, height;             /* the size a decode gives */
  int32_t coded_width, coded_height; /* the size in the header */
  int true_size;                     /* the file records its true size */
  int damaged;                       /* some of the block is damaged and was left out (tolm_last_error says what) */
  int alpha;                         /* the file carries an alpha plane, which RGBA and BGRA decodes give */
} tolm_file_metadata;

/* Reads a file's header, stream table and extension block. */
TOLM_API tolm_status tolm_read_metadata(const uint8_t* file, size_t size, tolm_file_metadata* metadata);

TOLM_API const char* tolm_version(void);
TOLM_API void tolm_free(void* buffer);
TOLM_API const char* tolm_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* TOLM_TOLM_C_H */
