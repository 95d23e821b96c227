/*
 * Reduces a path or an open descriptor to an identity, so that two can be compared even when
 * neither file exists yet.
 */
#include "support/file_id.h"

#include <sys/stat.h>

#include <filesystem>

namespace tessaro::support::fs {

FileId file_id(const std::string& path) {
  namespace fsys = std::filesystem;
  FileId f;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  std::error_code err;
  fsys::path p = fsys::absolute(path, err);
  // A dangling link names the file that writing through it would make.
  for (int hops = 0; !err && hops < 40 && fsys::is_symlink(fsys::symlink_status(p, err)) && !fsys::exists(p, err);
       ++hops) {
    fsys::path target = fsys::read_symlink(p, err);
    // A relative link target counts from the link's own folder: /a/l pointing to ../b becomes
    // /a/../b.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  fsys::path canonical = fsys::weakly_canonical(p, err);
  f.resolved = err ? p.lexically_normal().string() : canonical.string();
  return f;
}

FileId descriptor_id(int fd) {
  FileId f;
  struct stat st {};
  // A pipe or terminal keeps exists false and resolved empty.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
  }
  return f;
}

bool same_file(const FileId& x, const FileId& y) {
  if (x.exists && y.exists) return x.dev == y.dev && x.ino == y.ino;
  // Without the empty check, two descriptors that are no regular files would match each other.
  return !x.resolved.empty() && x.resolved == y.resolved;
}

}  // namespace tessaro::support::fs
