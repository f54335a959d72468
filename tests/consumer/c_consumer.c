// SPDX-License-Identifier: BSD-3-Clause
#include <stdio.h>
#include <tolm/tolm_c.h>

// Encodes a 32 x 32 grey ramp through the C interface, probes the file for validity and width, and
// frees it. A failed encode or probe exits with 1.
int main(void) {
  static uint8_t grey[32 * 32];
  for (int i = 0; i < 32 * 32; ++i) grey[i] = (uint8_t)(i % 32 * 8);
  uint8_t* file = NULL;
  size_t size = 0;
  if (tolm_encode(grey, 32, 32, 32, TOLM_GREY, NULL, &file, &size) != TOLM_OK) {
    return fprintf(stderr, "encode: %s\n", tolm_last_error()), 1;
  }
  tolm_info info;
  const int ok = tolm_probe(file, size, &info) == TOLM_OK && info.valid && info.width == 32;
  printf("tolm %s from C: %zu bytes\n", tolm_version(), size);
  tolm_free(file);
  return ok ? 0 : 1;
}
