// The backend's server mode: the operation table over XML-RPC on /RPC2,
// over TLS unless told otherwise, one request at a time.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace tessaro::velmora::server {

// The memory limit of the process's own cgroup, as `self_cgroup` (the
// process's /proc/<pid>/cgroup) names it under the mount `root`: the
// smallest memory.max along its path up to the root (v2), or of the memory
// controller's memory.limit_in_bytes along its own path (v1). None when no
// limit is set or none can be read.
struct CgroupLimit {
  std::size_t bytes = 0;
  std::string file;  // the file that set it
};
std::optional<CgroupLimit> cgroup_memory_limit(const std::string& self_cgroup = "/proc/self/cgroup",
                                               const std::string& root = "/sys/fs/cgroup");

// The tessaro-backend program; answers the process's exit status.
int server_main(int argc, char** argv);

}  // namespace tessaro::velmora::server
