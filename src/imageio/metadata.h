// SPDX-License-Identifier: BSD-3-Clause
// What image files carry besides their pixels: the parsers that find it for
// the notes, and the EXIF orientation.
#pragma once

#include <cstdint>
#include <vector>

#include "tolm/imageio.h"

namespace tolm {

// Adds a kind of metadata to the notes unless it is there already.
void add_metadata(ImageNotes& notes, const char* kind);

// Walks a JPEG file's marker segments up to its first scan and notes the
// ICC profile, EXIF (with its orientation), XMP, IPTC and comments it finds,
// keeping the bytes of the profile (when all its segments are there), the
// first EXIF block and the main XMP packet in `notes.carried`.
// Damage ends the walk quietly: the decoder judges the file.
void scan_jpeg_metadata(ByteView file, ImageNotes& notes);

// The orientation tag (1 to 8) of the first image directory of an EXIF
// block, given from its TIFF header on; 0 when there is none or it is damaged
// or out of range.
int exif_orientation(ByteView tiff);

// Sets the orientation tag of the first image directory, where there is
// one, to `value`; anything else is left as it is.
void set_exif_orientation(std::vector<uint8_t>& tiff, int value);

}  // namespace tolm
