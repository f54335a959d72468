// SPDX-License-Identifier: BSD-3-Clause
// The functions of libpng and libjpeg that the image files call, as tables.
// The image-file libraries fill them with the functions they link; the TOLM
// program loads each library the first time a file of its kind is read or
// written, so that a run that needs neither pays nothing for them.
//
// A file that calls these libraries includes their header and then this
// one, which turns each function name into the table's entry: the calls read
// as calls of the libraries. Before any, it asks whether the table is there.
#pragma once

#include <string>

#ifdef TOLM_HAVE_PNG
#include <png.h>
#endif
#ifdef TOLM_HAVE_JPEG
#include <jpeglib.h>

#include <cstdio>  // jpeglib.h needs FILE
#endif

namespace tolm {

#ifdef TOLM_HAVE_PNG
// clang-format off
#define TOLM_PNG_FUNCTIONS(X) \
  X(create_info_struct) \
  X(create_read_struct) \
  X(create_write_struct) \
  X(destroy_read_struct) \
  X(destroy_write_struct) \
  X(error) \
  X(get_bit_depth) \
  X(get_channels) \
  X(get_color_type) \
  X(get_eXIf_1) \
  X(get_error_ptr) \
  X(get_iCCP) \
  X(get_image_height) \
  X(get_image_width) \
  X(get_interlace_type) \
  X(get_io_ptr) \
  X(get_rowbytes) \
  X(get_text) \
  X(get_user_transform_ptr) \
  X(get_valid) \
  X(longjmp) \
  X(read_end) \
  X(read_image) \
  X(read_info) \
  X(read_row) \
  X(read_update_info) \
  X(set_IHDR) \
  X(set_benign_errors) \
  X(set_eXIf_1) \
  X(set_iCCP) \
  X(set_text) \
  X(set_chunk_malloc_max) \
  X(set_expand_gray_1_2_4_to_8) \
  X(set_gray_to_rgb) \
  X(set_interlace_handling) \
  X(set_longjmp_fn) \
  X(set_palette_to_rgb) \
  X(set_read_fn) \
  X(set_read_user_transform_fn) \
  X(set_scale_16) \
  X(set_strip_alpha) \
  X(set_tRNS_to_alpha) \
  X(set_user_transform_info) \
  X(set_write_fn) \
  X(write_end) \
  X(write_info) \
  X(write_row)
// clang-format on

struct PngCalls {
#define TOLM_PNG_ENTRY(name) decltype(&::png_##name) name;
  TOLM_PNG_FUNCTIONS(TOLM_PNG_ENTRY)
#undef TOLM_PNG_ENTRY
};

// The table, or null when the library cannot be loaded; the message then
// says why.
const PngCalls* png_calls();
std::string png_load_failure();
#endif

#ifdef TOLM_HAVE_JPEG
// clang-format off
#define TOLM_JPEG_FUNCTIONS(X) \
  X(CreateDecompress) \
  X(destroy_decompress) \
  X(has_multiple_scans) \
  X(read_header) \
  X(read_scanlines) \
  X(resync_to_restart) \
  X(start_decompress) \
  X(std_error)
// clang-format on

struct JpegCalls {
#define TOLM_JPEG_ENTRY(name) decltype(&::jpeg_##name) name;
  TOLM_JPEG_FUNCTIONS(TOLM_JPEG_ENTRY)
#undef TOLM_JPEG_ENTRY
};

const JpegCalls* jpeg_calls();
std::string jpeg_load_failure();
#endif

}  // namespace tolm

// The call sites' names, for the files that call the libraries (not for the
// ones that fill the tables, which need the libraries' own).
#ifndef TOLM_FILLS_IMAGE_LIBRARY_TABLES
#ifdef TOLM_HAVE_PNG
// A file asks for the table, and finds it there, before its first call.
#define TOLM_PNG_TABLE (*::tolm::png_calls())
#define png_create_info_struct (TOLM_PNG_TABLE.create_info_struct)
#define png_create_read_struct (TOLM_PNG_TABLE.create_read_struct)
#define png_create_write_struct (TOLM_PNG_TABLE.create_write_struct)
#define png_destroy_read_struct (TOLM_PNG_TABLE.destroy_read_struct)
#define png_destroy_write_struct (TOLM_PNG_TABLE.destroy_write_struct)
#define png_error (TOLM_PNG_TABLE.error)
#define png_get_bit_depth (TOLM_PNG_TABLE.get_bit_depth)
#define png_get_channels (TOLM_PNG_TABLE.get_channels)
#define png_get_color_type (TOLM_PNG_TABLE.get_color_type)
#define png_get_eXIf_1 (TOLM_PNG_TABLE.get_eXIf_1)
#define png_get_error_ptr (TOLM_PNG_TABLE.get_error_ptr)
#define png_get_iCCP (TOLM_PNG_TABLE.get_iCCP)
#define png_get_image_height (TOLM_PNG_TABLE.get_image_height)
#define png_get_image_width (TOLM_PNG_TABLE.get_image_width)
#define png_get_interlace_type (TOLM_PNG_TABLE.get_interlace_type)
#define png_get_io_ptr (TOLM_PNG_TABLE.get_io_ptr)
#define png_get_rowbytes (TOLM_PNG_TABLE.get_rowbytes)
#define png_get_text (TOLM_PNG_TABLE.get_text)
#define png_get_user_transform_ptr (TOLM_PNG_TABLE.get_user_transform_ptr)
#define png_get_valid (TOLM_PNG_TABLE.get_valid)
#define png_longjmp (TOLM_PNG_TABLE.longjmp)
#define png_read_end (TOLM_PNG_TABLE.read_end)
#define png_read_image (TOLM_PNG_TABLE.read_image)
#define png_read_info (TOLM_PNG_TABLE.read_info)
#define png_read_row (TOLM_PNG_TABLE.read_row)
#define png_read_update_info (TOLM_PNG_TABLE.read_update_info)
#define png_set_IHDR (TOLM_PNG_TABLE.set_IHDR)
#define png_set_benign_errors (TOLM_PNG_TABLE.set_benign_errors)
#define png_set_eXIf_1 (TOLM_PNG_TABLE.set_eXIf_1)
#define png_set_iCCP (TOLM_PNG_TABLE.set_iCCP)
#define png_set_text (TOLM_PNG_TABLE.set_text)
#define png_set_chunk_malloc_max (TOLM_PNG_TABLE.set_chunk_malloc_max)
#define png_set_expand_gray_1_2_4_to_8 (TOLM_PNG_TABLE.set_expand_gray_1_2_4_to_8)
#define png_set_gray_to_rgb (TOLM_PNG_TABLE.set_gray_to_rgb)
#define png_set_interlace_handling (TOLM_PNG_TABLE.set_interlace_handling)
#define png_set_longjmp_fn (TOLM_PNG_TABLE.set_longjmp_fn)
#define png_set_palette_to_rgb (TOLM_PNG_TABLE.set_palette_to_rgb)
#define png_set_read_fn (TOLM_PNG_TABLE.set_read_fn)
#define png_set_read_user_transform_fn (TOLM_PNG_TABLE.set_read_user_transform_fn)
#define png_set_scale_16 (TOLM_PNG_TABLE.set_scale_16)
#define png_set_strip_alpha (TOLM_PNG_TABLE.set_strip_alpha)
#define png_set_tRNS_to_alpha (TOLM_PNG_TABLE.set_tRNS_to_alpha)
#define png_set_user_transform_info (TOLM_PNG_TABLE.set_user_transform_info)
#define png_set_write_fn (TOLM_PNG_TABLE.set_write_fn)
#define png_write_end (TOLM_PNG_TABLE.write_end)
#define png_write_info (TOLM_PNG_TABLE.write_info)
#define png_write_row (TOLM_PNG_TABLE.write_row)
#endif
#ifdef TOLM_HAVE_JPEG
#define TOLM_JPEG_TABLE (*::tolm::jpeg_calls())
#define jpeg_CreateDecompress (TOLM_JPEG_TABLE.CreateDecompress)
#define jpeg_destroy_decompress (TOLM_JPEG_TABLE.destroy_decompress)
#define jpeg_has_multiple_scans (TOLM_JPEG_TABLE.has_multiple_scans)
#define jpeg_read_header (TOLM_JPEG_TABLE.read_header)
#define jpeg_read_scanlines (TOLM_JPEG_TABLE.read_scanlines)
#define jpeg_resync_to_restart (TOLM_JPEG_TABLE.resync_to_restart)
#define jpeg_start_decompress (TOLM_JPEG_TABLE.start_decompress)
#define jpeg_std_error (TOLM_JPEG_TABLE.std_error)
#endif
#endif
