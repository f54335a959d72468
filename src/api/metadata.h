// SPDX-License-Identifier: BSD-3-Clause
// The extension block as the library uses it: the chunks an encode writes
// for its options, and what a file's chunks give a decode.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/extension.h"
#include "format/file_layout.h"
#include "tolm/tolm.h"

namespace tolm {

// The chunks for an encode, in the order they are written: the profile,
// EXIF, XMP, the greyness, and the true size when it differs from the coded
// size.
std::vector<ExtensionChunk> metadata_chunks(const Metadata& metadata, int32_t true_width, int32_t true_height,
                                            int32_t coded_width, int32_t coded_height);

// Appends the block for these chunks to an encoded file; fails when the file
// would pass what its 32-bit size field can count.
Status finish_encode(std::vector<uint8_t>& file, const std::vector<ExtensionChunk>& chunks);

// What the extension block of a file whose stream table has been read holds.
// A chunk that is damaged, repeated or of the wrong size for its type is
// left out with a line in `damage`.
FileMetadata file_metadata(std::span<const uint8_t> file, const FileLayout& layout);

}  // namespace tolm
