// File helpers: the one writer of outputs, scratch files and folders
// removed on every path.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::support::fs {

// A file that could not be written: what() reads "cannot write <path>:
// <reason>"; err is the errno value behind it.
struct WriteError : std::runtime_error {
  WriteError(const std::string& path, int err, const std::string& reason = "");
  std::string path, reason;
  int err;
};

// Where writing an output the user named leads.
struct OutputTarget {
  enum class Kind {
    replace,     // a new name or a regular file, at the end of the name's links
    descriptor,  // one of the run's own open descriptors (/dev/stdout, /dev/fd/N, ...)
    through,     // a named pipe, a device, a folder: opened by its name and written
  };
  Kind kind = Kind::replace;
  std::string file;  // replace: the file the links end at (the name itself when no link)
  int fd = -1;       // descriptor: its number
};

// Follows path's chain of links to its end without opening anything. A
// link of the process's own descriptor table (/proc/self/fd/N, where
// /dev/stdout and /dev/fd/N lead) is not followed to the file it shows: it
// stands for the descriptor, as it is open now.
OutputTarget output_target(const std::string& path);

// Whether the writer (OutputFile, below) stages the output path names
// beside it and puts it in place by a rename: false for a device, a pipe
// or one of the run's descriptors, which take the text as it is written.
bool is_staged(const std::string& path);

// Writes text as the output path names (OutputFile, below), whole.
void write_output(const std::string& path, std::string_view text, double pipe_wait_seconds = 10);

// The same for the report of how a run ended: put in place even while the
// program ends on a signal, as it records that ending.
void write_ending_record(const std::string& path, std::string_view text);

// The same for an output made as a file first (a large table): src, a file
// of this run, is renamed into place (copied when it lies on another file
// system, or when the output is a descriptor, a pipe or a device) and is
// gone once the output is written.
void move_output(const std::string& src, const std::string& path, double pipe_wait_seconds = 10);

// Copies the regular file src to the output path names, by the rule of
// OutputFile; src stays. Throws WriteError naming path, or
// std::runtime_error when src cannot be read.
void copy_output(const std::string& src, const std::string& path, double pipe_wait_seconds = 10);

// 0 when the output path names can be written now (write_output), else
// the errno value that says why not. A file to be replaced needs a folder
// that takes a new file (a scratch file made and removed shows it); a
// descriptor must be open for writing; a device is opened and given an
// empty write, so one that takes no data (a full device) answers ENOSPC.
// A pipe is only asked for permission: opening it would hand a reader that
// waits already an end of file.
int output_error(const std::string& path);

// 0 when the folder of path takes a new file, else the errno value. Only a
// scratch file made and removed again shows it (permissions, a read-only
// file system, a missing folder).
int folder_error(const std::string& path);

// write(2) that fails with EPIPE, rather than killing the process, when the
// reading end is closed.
long write_no_sigpipe(int fd, const char* data, std::size_t n);

// The whole content of a regular file of at most max_bytes bytes. A FIFO,
// a device or a folder is refused at once, never waited on or read without
// end. Throws std::runtime_error (one line naming the path) when the file
// cannot be opened or read, is no regular file, or holds more.
std::string read_regular(const std::string& path, std::size_t max_bytes);

// Reads what path leads to once, to its end, into the new file dest (made
// here, private to its owner). For an input that can be read only once: a
// pipe, a terminal, a socket or a device. A pipe that has no writer yet is
// waited for; every wait looks at the interrupt flag kStep apart at most and
// hands it to the reaction (which may throw; without one on this thread
// the copy ends with support::Interrupted). A text copy ends after the
// first NUL byte: no text table holds one, and the table reader refuses it
// there, so a device such as /dev/zero or /dev/urandom is refused at once.
// Any source without end is cut off at half the space that was free for
// dest when the copy began. Throws
// std::runtime_error naming path when it cannot be opened or read, gives
// more than that, or dest cannot be written; dest is removed then.
void copy_stream(const std::string& path, const std::string& dest, bool text = true);

// A file made by mkstemp in dir (default: the temporary folder), removed
// when the guard goes out of scope unless release()d.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& prefix = "tessaro", const std::string& suffix = "",
                       const std::string& dir = "");
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }
  void release();
 private:
  std::string path_;
};

// The one writer of every output the user names, which leaves what the
// name is as it was. A new name or a regular file (the end of the name's
// links) is written into a scratch file beside it and renamed over it on
// commit(), so links stay links and a failed or dropped write leaves the
// old file whole; the file keeps its permissions, a new one gets 0666 less
// the umask. One of the run's own descriptors (/dev/stdout, /dev/fd/N) is
// written as it stands (no truncation, a socket too), anything else (a
// named pipe, a device) is opened by its name and written through as the
// pieces come: neither is staged or replaced. A pipe without a reader is
// waited for while no interrupt is pending, for at most pipe_wait_seconds.
// Once the program ends on a signal (a request to end, as
// support::interrupt::termination() tells) no output takes its place: a
// program that says it aborts has replaced nothing. commit() then ends the
// run as the calling thread reacts to the signal, or throws
// support::interrupt::Stopped.
class OutputFile {
 public:
  // Throws WriteError naming path.
  explicit OutputFile(const std::string& path, double pipe_wait_seconds = 10);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Throws WriteError naming the output.
  void write(std::string_view piece);
  // replace=false refuses (std::runtime_error) to take the place of
  // anything that has the name already, atomically; for a new name only.
  // Ending::record puts the file in place even while the program ends on a
  // signal (the report of that ending).
  enum class Ending { refuse, record };
  void commit(bool replace = true, Ending ending = Ending::refuse);
 private:
  std::string path_;
  OutputTarget target_;
  std::string scratch_;  // replace: the file written beside the target
  int fd_ = -1;
};

// A private file (a session credential) under the name path itself, by
// the writer's rule but for two things: it is owner-only from its first
// byte, and a link at the name is replaced, never followed, so a link
// planted there cannot lead the secret elsewhere. Throws WriteError.
void write_private(const std::string& path, std::string_view text);

// Whether name has the form of the file an output is staged in beside its
// target: "." + the target's name + "." + six letters or digits + ".part".
bool is_scratch_name(std::string_view name);

// Told of each scratch file as it is made (made true) and once it is put in
// place, removed or let go (made false), under the lock of the scratch
// list, so in the order it happens: for a program that keeps a record of
// its own of what a kill -9 would leave behind. It must not call back here.
using ScratchWatcher = void (*)(const std::string& path, bool made) noexcept;
void watch_scratch(ScratchWatcher watcher) noexcept;

// The process's one list of scratch files and folders, which the guards
// above and the writer keep and remove_scratch() empties. Creates path
// exclusively (never through a link), private to its owner, and lists it;
// false, errno set, when it cannot (EEXIST: the name is taken).
bool claim_scratch_file(const std::string& path);
// mkdtemp on tmpl (ending in XXXXXX), the folder listed; false, errno set.
bool make_scratch_folder(std::string& tmpl);
// Removes the scratch file path (never a folder) and unlists it. For a
// name the caller made its own: it may have been written again since.
void remove_scratch_file(const std::string& path) noexcept;
// Unlists path (a file put in place, a folder its owner removes itself).
void forget_scratch(const std::string& path) noexcept;

// Runs remove, which takes the scratch folder path away in its own way,
// while no output of the process takes its place (in it or anywhere) and no
// scratch is made, so a writer still at work puts nothing into the folder
// as it goes; unlists the folder once it is gone. False when something of
// it is left: it stays listed, for remove_scratch().
bool remove_scratch_folder(const std::string& path, const std::function<void()>& remove);

// Puts several outputs in place as one step: the commits this thread makes
// while the guard lives look at the ending signal once, when it is made
// (which refuses as commit() does), and nothing is removed or put in place
// by another thread meanwhile. A program that ends on a signal has then put
// all of them in place or none. Write the outputs first: only the commits
// belong inside.
class CommitTogether {
 public:
  CommitTogether();
  ~CommitTogether();
  CommitTogether(const CommitTogether&) = delete;
  CommitTogether& operator=(const CommitTogether&) = delete;
};

// Whether an output of the program took its place (was renamed over its
// name) at all.
bool outputs_placed() noexcept;
// Whether an output took its place after the program was asked to end on
// a signal (in the moment between the last look and the rename, or in a
// CommitTogether): its work is then done, and it ends as such.
bool placed_while_ending() noexcept;
// The program says its files are all in place: what it does from here on
// (printing what depends on them, on standard output or on a device it was
// given) undoes none of them, so a stop no longer says the program aborts.
// files names them, for a failure after this point on the calling thread
// (a tool's) to say which are.
void mark_outputs_in_place(std::vector<std::string> files = {});
bool outputs_in_place() noexcept;
// "; a and b are in place" for the files the calling thread marked so, or
// "" for none.
std::string in_place_clause();

// One output of a group written by write_devices_last: its name, and what
// writes it there (through the writer, OutputFile).
struct GroupOutput {
  std::string path;
  std::function<void()> write;
};

// Writes the outputs of a run that belong together: the files first, each
// put in place as written, then, once all are (mark_outputs_in_place), the
// ones named for a device, a pipe or one of the program's descriptors,
// which take their text as it comes; a reader of such an output never gets
// the output of a run whose files did not land.
void write_devices_last(const std::vector<GroupOutput>& outputs);

// Removes every scratch file and folder of the process that is still
// there (the guards above and the files outputs are written into first),
// and makes no more after it: for a program that ends on a signal while
// its work, left behind on some thread, may still hold some.
void remove_scratch() noexcept;

// A folder made by mkdtemp, removed with its contents by the guard.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "tessaro");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

}  // namespace tessaro::support::fs
