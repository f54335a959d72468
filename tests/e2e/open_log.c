// SPDX-License-Identifier: BSD-3-Clause
/* Loaded into the program under test with LD_PRELOAD: writes the mode every
 * file is created with, and its name, to the file TOLM_TEST_OPEN_LOG names,
 * so that a test sees the permissions a file has from its first moment. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void log_creation(const char* path, int flags, mode_t mode) {
  const char* log = getenv("TOLM_TEST_OPEN_LOG");
  if (!log || !(flags & O_CREAT)) return;
  char line[4200];
  const int length = snprintf(line, sizeof line, "%04o %s\n", (unsigned)mode, path);
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  const int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (length > 0 && write(fd, line, (size_t)length) < 0) {
    /* nothing to be done */
  }
  close(fd);
}

static mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  log_creation(path, flags, mode);
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  log_creation(path, flags, mode);
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
  return real(path, flags, mode);
}
