// Opening a file from outside for reading without waiting on it.
#pragma once
#include <sys/stat.h>

#include <string>

namespace tessaro::support::fs {

// Opens a regular file for reading, close-on-exec, fills st and returns the
// descriptor, which the caller closes. A FIFO, a device or a folder is
// refused at once, never waited on. Throws std::runtime_error (one line
// naming the path) when the file cannot be opened or is no regular file.
int open_regular(const std::string& path, struct stat& st);

}  // namespace tessaro::support::fs
