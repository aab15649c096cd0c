// SPDX-License-Identifier: MIT
// An output file written through a buffer of our own, handing the kernel
// whole items only (whole records of the image, whole lines of the log), so
// that a program killed at any instant leaves whole items on disk.
//
// A failed write is never retried: the file is cut back to the last whole
// item, the sink remembers the system's reason, and every later write is
// dropped but one, sink_last_item's (the image's end-of-medium word).
// Nothing before the fault is removed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct file_sink {
    int fd = -1;
    std::string name;
    std::uint8_t* buf = nullptr;
    std::size_t capacity = 0;
    std::size_t used = 0;
    std::uint64_t committed = 0;   // bytes the kernel holds, all whole items
    std::int64_t last_flush = 0;   // clock nanoseconds
    int error = 0;                 // errno of the first failure, 0 while sound
    bool source_unread = false;    // that failure was sink_item_from_file's read of its source
    // A failed write could not be cut back to the last whole item: the
    // file ends in a torn one.
    bool torn = false;
    // Starts the disk write of every flushed stretch at once rather than at
    // the close, so that a long copy runs at the disk's pace instead of
    // waiting for all of it at the end.
    bool write_behind = false;
    std::uint64_t behind = 0;      // where the disk write was last started up to
    // The length of the longest run of whole items at the start of `data`,
    // so that a write that fails partway is cut back to an item boundary.
    std::size_t (*whole_prefix)(const std::uint8_t* data, std::size_t n) = nullptr;
    // Set when bytes once counted in `committed` were cut back, or a cut
    // failed: a digest that followed `committed` must read the file again.
    bool digest_lost = false;
    // sink_open made the file (it was not there before).
    bool created = false;
    // The file has other names (hard links): it is not written through but
    // replaced, at the truncation, by a new file under this name.
    bool replace = false;
    bool locked = false;  // sink_lock holds the file's lock
    bool readable = false;  // opened for reading too
};

// Creates (truncates) the file; false with errno set when it cannot.
bool sink_create(file_sink& s, const char* name, std::size_t capacity, bool readable,
                 std::size_t (*whole_prefix)(const std::uint8_t*, std::size_t));
// Opens the file, creating it, without truncating it yet and without ever
// waiting (a FIFO): a symbolic link is refused (ELOOP), anything but a
// regular file too (EISDIR, EINVAL); `exclusive`: an existing file is
// refused (EEXIST).  A file with other names (hard links) is replaced at
// the truncation, so that the other names keep its bytes.
bool sink_open(file_sink& s, const char* name, std::size_t capacity, bool readable,
               std::size_t (*whole_prefix)(const std::uint8_t*, std::size_t), bool exclusive);
// Empties the file; one with other names is replaced instead: a new file
// NAME.tmp (created exclusively, locked when the old one was) renamed over
// the name, the old one closed.
bool sink_truncate(file_sink& s);
// Cuts the file at `size` and appends from there (resuming a copy).  A file
// with other names is refused (EMLINK): appending would change theirs.
bool sink_cut(file_sink& s, std::uint64_t size);
// An exclusive advisory lock for as long as the file is open; false when
// another process holds one.
bool sink_lock(file_sink& s);
// Closes without flushing or syncing: the file stays as it was found.
void sink_abandon(file_sink& s);
// As sink_abandon; a file that sink_open made, still empty and still at
// its name, is removed: nothing is left of a copy that never began.
void sink_discard(file_sink& s);
// The file's size as stored now (0 when it cannot be asked).
std::uint64_t sink_stored_size(const file_sink& s);

// Appends one whole item; one larger than the buffer goes straight to the
// kernel (whole, or cut back to before it when the write fails).
void sink_item(file_sink& s, const void* data, std::size_t n);
// Appends the pieces of one item, gathered into the buffer as one.
void sink_item2(file_sink& s, const void* a, std::size_t na, const void* b, std::size_t nb, const void* c,
                std::size_t nc);

// Appends one item made of `head`, the first n bytes of the file `fd` and
// `tail` (each of the two at most the buffer's size).  An item larger than
// the buffer goes out through it in pieces, so memory does not grow with the
// item; a failed read or write cuts the file back to before the item.
void sink_item_from_file(file_sink& s, const void* head, std::size_t nh, int fd, std::uint64_t n, const void* tail,
                         std::size_t nt);

// The file's last item, handed to the kernel at once.  After a failure it
// is tried once more behind the whole items the file was cut back to (a
// full disk may still refuse it), the first failure staying the sink's;
// never behind a torn item.  True when the item reached the kernel.
bool sink_last_item(file_sink& s, const void* data, std::size_t n);

// Hands what is buffered to the kernel; false once the sink has failed.
bool sink_flush(file_sink& s);
// Hands the first n buffered bytes to the kernel and keeps the rest.
bool sink_flush_prefix(file_sink& s, std::size_t n);
// Appends raw bytes to the buffer (no item boundary implied); the caller
// flushes at its own boundaries with sink_flush_prefix.
void sink_bytes(file_sink& s, const void* data, std::size_t n);
// Flushes when data has waited `age_ns` or more (bounded loss on a crash);
// `now_ns` on a clock of nanoseconds, so that a second's boundary alone,
// crossed a moment after the last flush, is no reason.
void sink_flush_if_older(file_sink& s, std::int64_t now_ns, std::int64_t age_ns);

// Flush, fsync and close; false when any of them (or an earlier write) failed.
bool sink_close(file_sink& s);

// "No space left on device" for a failed sink, "" for a sound one.
const char* sink_reason(const file_sink& s);
