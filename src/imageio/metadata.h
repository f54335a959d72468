// SPDX-License-Identifier: BSD-3-Clause
// What image files carry besides their pixels: the parsers that find it for
// the notes, and the EXIF orientation.
#pragma once

#include <cstdint>

#include "tolm/imageio.h"

namespace tolm {

// Adds a kind of metadata to the notes unless it is there already.
void add_metadata(ImageNotes& notes, const char* kind);

// Walks a JPEG file's marker segments up to its first scan and notes the
// ICC profile, EXIF (with its orientation), XMP, IPTC and comments it finds.
// Damage ends the walk quietly: the decoder judges the file.
void scan_jpeg_metadata(ByteView file, ImageNotes& notes);

// The orientation tag (1 to 8) of the first image directory of an EXIF
// block, given from its TIFF header on; 0 when there is none or it is damaged
// or out of range.
int exif_orientation(ByteView tiff);

}  // namespace tolm
