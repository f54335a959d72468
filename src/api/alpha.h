// SPDX-License-Identifier: BSD-3-Clause
// The alpha plane as the library carries it: taken from an image or a view
// for an encode, the colour under its transparent pixels, its chunk in the
// extension block, and its decoding for a file that has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/extension.h"
#include "tolm/tolm.h"

namespace tolm {

inline constexpr ChunkType chunk_alpha = chunk_type("ALPH");

// Whether the image's alpha has the image's size and some sample below 255.
bool is_translucent(const RgbImage& image);

// The alpha of an rgba or bgra view, one byte per pixel; empty for the other
// layouts and for a view whose alpha is 255 everywhere.
std::vector<uint8_t> translucent_alpha(const ImageView& view);

// Replaces the colour of every pixel whose alpha is 0 by a smooth fill from
// the visible pixels around it (each coarser level of a pyramid averages
// the visible colour below it, and every hidden pixel takes the value of the
// levels above, bilinearly): what costs the encoder least while still
// looking sensible where a reader shows the colour without the alpha. An
// image with no visible pixel is left as it is.
void fill_transparent(RgbImage& image, const std::vector<uint8_t>& alpha);

// The chunk of the top-left width x height part of a plane of
// plane_width samples a row.
ExtensionChunk alpha_chunk(const std::vector<uint8_t>& plane, int32_t plane_width, int32_t width, int32_t height);

// Inserts the chunk before the true size's chunk, which stays last.
void insert_alpha_chunk(std::vector<ExtensionChunk>& chunks, ExtensionChunk alpha);

// The alpha plane of a file whose metadata says it has one, at the size a
// decode gives. A chunk that does not decode gives an empty plane, clears
// `metadata.alpha` and adds a line to its damage.
std::vector<uint8_t> decode_file_alpha(ByteView file, FileMetadata& metadata);

}  // namespace tolm
