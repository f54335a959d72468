// SPDX-License-Identifier: BSD-3-Clause
// Turning and mirroring pixels as an EXIF orientation asks.
#pragma once

#include "tolm/tolm.h"

namespace tolm {

// True for the orientations (5 to 8) whose image is shown with width and
// height swapped.
inline bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Turns or mirrors the image from its stored order to the one orientation 1
// to 8 says it is shown in: 2 mirrored left to right, 3 turned 180 degrees,
// 4 mirrored top to bottom, 5 mirrored across the diagonal from the top-left
// corner, 6 turned 90 degrees clockwise, 7 mirrored across the other
// diagonal, 8 turned 90 degrees anticlockwise. 1 and anything else leave it
// as it is. Those that swap the sides need a second buffer of the image's
// size; the others work in place.
Status orient_pixels(RgbImage& image, int orientation);

}  // namespace tolm
