// SPDX-License-Identifier: MIT
// File sharing, as DOS's SHARE kept it: the files other parts of the system
// read (an emulated drive's tape image, the bus file it is made of) or
// write (the manager's trace) are held here, and the program asks before it
// writes a file, so that no output of a copy is ever one of its inputs.
#pragma once
#include <optional>
#include <string>

namespace platform {

// A held file: the name it was held by and what it is to its holder, for
// the messages ("the tape image", "that the drive reads").
struct share_holder {
    std::string path;
    std::string what;  // "the tape image", "the bus file", "the trace"
    std::string use;   // "that the drive reads", "that the manager writes"
    bool written = false;  // the holder writes it (else only reads it)
};

// Holds the existing file at `path` as one its holder reads.
void share_hold(const std::string& path, const std::string& what = "the tape image",
                const std::string& use = "that the drive reads");
// Holds the file at `path` as one its holder writes (it exists by now).
void share_hold_written(const std::string& path, const std::string& what, const std::string& use);
// Releases the files held as written (a trace closed).
void share_release_written();
// Releases every file held (the manager unloaded).
void share_release_all();
// The holder of the file `path` names: the same file (device and inode)
// where `path` exists, else the same resolved path (a held file renamed
// or removed since is still found under its old name).
std::optional<share_holder> share_find(const std::string& path);
// Whether the existing file at `path` is held; `holder` gets the name it
// was held by.
bool share_is_held(const std::string& path, std::string& holder);

// Opens `path` with `flags` (O_CREAT's `mode`) without ever waiting: a FIFO
// or a device is refused (EINVAL; a directory EISDIR) before it could hold
// the open up, and the descriptor is blocking again for a regular file.
// O_CLOEXEC always.  -1 with errno.
int open_regular(const char* path, int flags, unsigned mode = 0666);
// Creates `path` anew (O_CREAT | O_EXCL, never through a link, a FIFO or
// another file's name): whatever is there under that name (a temporary file
// an interrupted write left, or anything put in its place) loses the name
// first, its bytes untouched.  For a program's own temporary files only.
// -1 with errno.
int create_exclusive(const char* path, int flags, unsigned mode = 0666);

}  // namespace platform
