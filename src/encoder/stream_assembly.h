// SPDX-License-Identifier: BSD-3-Clause
// Stream assembly: block records and reconstructed means become a complete
// compressed file, its streams counted and written in pieces on threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder/settings.h"
#include "encoder/symbol_order.h"
#include "format/file_layout.h"
#include "io/tasks.h"
#include "tolm/tolm.h"

namespace tolm {

// The header of a file of `size` bytes; the stream offsets are kept.
void write_header(FileHeader& header, const EncoderSettings& settings, uint32_t size);

// Builds the file from the three planes' records and reconstructed means and
// the settings (size, factors, shifts, window shape and origin): counts every
// symbol, builds the four codes and writes the 19 streams and the header.
// The symbol sequences are counted and written on the pool's threads (on
// the calling thread alone in the first form); the bytes do not depend on
// it.
Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings);
Result<std::vector<uint8_t>> assemble_streams(const std::array<PlaneRecords, 3>& planes,
                                              const EncoderSettings& settings, WorkerPool& pool);
// The same from records packed band by band, as the search packs them.
Result<std::vector<uint8_t>> assemble_streams(const std::array<PackedPlane, 3>& planes, const EncoderSettings& settings,
                                              WorkerPool& pool);

}  // namespace tolm
