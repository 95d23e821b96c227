// Whether two names lead to the same file, so a program never writes an
// output over one of its inputs.
#pragma once
#include <sys/types.h>

#include <string>

namespace tessaro::support::fs {

struct FileId {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string resolved;  // absolute, links and dot parts resolved as far as they exist
};

// What path leads to now: the file at the end of its links (device and
// inode) when it exists, else the name a write through it would make (a
// dangling link names its target).
FileId file_id(const std::string& path);

// The regular file the open descriptor fd writes to or reads from (standard
// output appended to a file, standard input read from one); for a pipe, a
// terminal, a device or a closed descriptor, an identity that matches no file.
FileId descriptor_id(int fd);

// An existing file by device and inode (hard links, links and other
// spellings alike), a missing one by its resolved name.
bool same_file(const FileId& x, const FileId& y);

}  // namespace tessaro::support::fs
