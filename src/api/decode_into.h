// Decoding straight into memory laid out by the caller: the entry point the
// image-file front ends use to write each pixel once, in its final place.
#pragma once

#include "decoder/decode.h"
#include "tolm/tolm.h"

namespace tolm {

// Decodes a compressed file into the pixels `allocate` provides once it
// knows the image's size, with the kernels this process uses.
Status decode_into(ByteView file, const DecodeOptions& options, const TargetAllocator& allocate);

}  // namespace tolm
