// SPDX-License-Identifier: BSD-3-Clause
// The process's list of output files still being written under a temporary
// name, so that a signal handler can remove them (remove_temporary_files,
// declared in tolm/imageio.h). It is the one piece of global state of the
// image-file library: a signal handler has nothing else to reach them by.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace tolm {

// Creates `path` for writing, exclusively (it must not exist), with `mode`
// (less the process's file-creation mask), and lists it; the signals the
// program cleans up after are held back in between, so that none can find
// the file made but not listed. Returns the descriptor, or -1 with errno
// set; `entry` is the file's place in the list, or -1 when the list is full
// (the file is then not removed on a signal).
int create_listed_file(const std::string& path, int& entry, mode_t mode);

// Takes a file off the list (for an entry of -1, nothing): it has been
// removed.
void unlist_file(int entry);

// Renames a listed file over its target, and on success takes it off the
// list and counts it in completed_outputs(), with the signals the program
// cleans up after held back from before the rename until it is counted.
// Returns rename's result, errno set on failure.
int rename_listed_file(const std::string& path, const std::string& target, int entry);

// Closes an output written directly (a device, standard output) and counts
// it in completed_outputs() as rename_listed_file does. Returns fclose's
// result.
int finish_direct_file(std::FILE* file);

}  // namespace tolm
