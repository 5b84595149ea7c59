// The master record file: a small file in the temporary directory, named
// after the SHA-1 digest of the identity (hash_), that holds the pid of the
// process currently serving that identity. A successor writes it once its
// listeners are ready, every other invocation reads it to find the master,
// and the master removes it before it hands over or stops.
//
// The directory is usually world-writable and the writer may be root, so
// files are never opened for writing in place: the content goes into a fresh
// file with an unpredictable name beside the target, which then replaces the
// target by rename(). A symbolic link planted at the target is replaced, never
// followed, and a reader sees either the old or the whole new content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace qr {

// A process found through its pid; lets the holder send it signals.
struct Process {
  pid_t Pid = 0;
  // Sends sig to Pid; the error is the system's text, e.g. "No such process".
  Error Signal(int sig) const;
};

using ProcessResult = std::pair<std::optional<Process>, Error>;

// Path of the record file: TMPDIR (or "/tmp" when unset or empty) joined with
// "vesk" + 40 lowercase hex digits of SHA-1(hash_) + ".json", cleaned
// lexically. A relative TMPDIR gives a relative path. Never fails.
std::string infopath();

// Writes this process's pid (decimal, no line end) to pidfile_ when it is
// set, whose failure is ignored, and then to the record file. Returns the
// outcome of the record file's write, e.g. "open <path>: No such file or
// directory". New files get mode 0666 less the umask.
Error writepid();

// Reads the record file and probes the pid it holds. Exactly one of the two
// results is set: the handle of a live process this user may signal, or the
// read error ("open <path>: ..."), the decoding error (the content is not
// exactly one JSON integer in int64 range; null reads as 0), or the error of
// findProcess. What sits at the path is not trusted blindly: it is opened
// without following a symbolic link and without blocking, and anything but a
// regular file of at most kMaxRecordSize bytes owned by this process's
// effective user or root gives an error that names the file and its owner,
// recognised by isUntrustedRecord; its content is never read.
ProcessResult masterproc();

// A pid is a few digits; anything longer was not written by a master.
inline constexpr size_t kMaxRecordSize = 64;

// Error code of masterproc's refusals of an untrusted record file.
inline constexpr int kUntrustedRecord = -1;
bool isUntrustedRecord(const Error& err);

// Decodes the content of a record file into pid. Accepts exactly one JSON
// integer in int64 range, or null (pid 0), with JSON white space around it;
// a fraction or exponent is refused even when the value is whole, and so is a
// leading UTF-8 byte-order mark. Sets pid to 0 first and leaves it there on
// error; the error reads "json: ...". Never throws.
Error decodePid(const std::string& text, int64_t& pid);

// Probes pid with signal 0 (nothing is delivered). A pid below 1, or a failed
// probe, gives "find process " + the probe's error text, "<nil>" when the
// probe succeeded. A pid outside the range of pid_t names no process, and a
// process that has ended but not been reaped (a zombie) counts as none.
ProcessResult findProcess(int64_t pid);

// Removes the record file; every failure, a missing file included, is ignored.
void abdicate();

}  // namespace qr
