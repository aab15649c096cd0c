// SPDX-License-Identifier: MIT
// The image writer's helpers (internal to output/): the image's SHA-256 and
// each tape file's, each on a thread of its own that follows the bytes the
// kernel holds and reads them back from the page cache, so that hashing
// never holds up the reading of the tape; and the syncer, which puts the
// image on the disk every 16 MiB as the copy goes.  (Hashing the image's own
// buffer instead would have the writer wait for the hashing, or refill
// memory another processor has just read, and wake the threads for every
// buffer: each costs the writer more than the two reads back cost the
// threads.)
//
// The writer's thread calls every member; the threads only read the file
// through a descriptor of their own.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/contents.h"
#include "output/image_contents.h"
#include "output/sha256.h"

class image_digests {
public:
    image_digests();
    image_digests(const image_digests&) = delete;
    image_digests& operator=(const image_digests&) = delete;

    // Follows the file `name` from its first byte; an earlier file's
    // threads end first.  A file that cannot be opened fails the digests.
    void open(const char* name);
    // The kernel now holds `committed` bytes of the image, all whole items:
    // the threads are told every 2 MiB, or whatever the amount (`all`).
    void publish(std::uint64_t committed, bool all);
    // Whether any byte was handed to the threads yet.
    bool started() const { return published_ != 0; }
    // Whether a file is followed: its syncer starts the disk's writes as
    // the copy goes, so the writer need not.
    bool follows() const { return fd_ >= 0; }
    // Everything up to `committed` hashed, the threads gone.
    void stop(std::uint64_t committed);
    // After stop: the image's SHA-256 in hex; `reread`, or a read that
    // failed, has the file read again from its first byte to its end.  False
    // with errno when it cannot be read.
    bool finish(bool reread, std::string& hex);
    // The open file's digest done, the descriptor closed.
    void close();
    // Each tape file's SHA-256 by its number (1 first, every tapemark
    // counted), for files holding records: the records' data in order, an
    // error record as zeros of its length.
    std::vector<std::pair<std::uint32_t, std::string>> files() const;
    // One of them in hex, looked up by its number; "" for a file without.
    std::string file_sha256(std::uint32_t number) const;
    // The same walk's counts of the whole items it met.
    const image_contents& contents() const { return files_.held; }
    // What the tape files hold (common/contents), from the same walk: false
    // when it did not go whole up to the end-of-medium word, and the caller
    // surveys the file itself.  Once: it moves the survey out.
    bool survey(contents::image_survey& out);

private:
    // The tape files' digests from the image's items, each found by the rule
    // every reader applies (tap::measure), up to the end-of-medium word.
    // A tape file's digest, kept as its bytes: a tape of a file per record
    // has hundreds of thousands.
    struct file_digest {
        std::uint32_t number = 0;
        bool known = false;  // false: the digest could not be made
        std::uint8_t sha256[32] = {};
    };
    struct file_walk {
        std::uint64_t next = 0;  // where the next item starts
        bool done = false;       // the end-of-medium word (or no item) met
        std::uint32_t file = 1;
        bool file_open = false;
        sha256_state digest;
        std::vector<file_digest> digests;  // by number, ascending
        image_contents held;
        // The survey of the same items, as tapcheck's walk would make it;
        // whole only once the end-of-medium word is met.
        contents::surveyor survey;
        bool end_of_medium = false;

        // The items from `next` up to `to` read with `chunk`; `last`: no
        // more bytes will come, so a record the file ends inside counts
        // with what it holds.  False on a read error.
        bool follow(int fd, std::uint64_t to, bool last, std::vector<std::uint8_t>& chunk);
        void close_file();

    private:
        void whole(const std::uint8_t* item, std::uint32_t word, std::uint32_t length);
        void surveyed(std::uint32_t word, std::uint32_t length, const std::uint8_t* head, std::size_t n);
        void count(bool error, std::uint32_t length);
        void data(bool error, const std::uint8_t* p, std::size_t n);
        bool long_record(int fd, std::uint64_t at, const std::uint8_t* bytes, std::size_t present,
                         std::uint64_t to, bool last, std::vector<std::uint8_t>& chunk);
    };

    enum way { kImageWay, kFilesWay };
    void restart();
    void run(way w);
    void sync_run();
    bool image_from(std::uint64_t from, std::uint64_t to, std::vector<std::uint8_t>& chunk);
    bool files_to(std::uint64_t to, bool last, std::vector<std::uint8_t>& chunk);

    int fd_ = -1;
    int open_error_ = 0;  // errno of the open that failed, 0 when it did not
    bool failed_ = false;
    sha256_state image_;
    file_walk files_;

    std::mutex lock_;
    std::condition_variable wake_;       // the hashing threads'
    std::condition_variable sync_wake_;  // the syncer's
    std::uint64_t synced_ = 0;           // bytes the syncer was last woken for (under lock_)
    std::uint64_t published_ = 0;  // bytes the kernel holds, as told the threads (under lock_)
    bool closing_ = false;         // under lock_
    int sleepers_ = 0;             // under lock_
    std::thread workers_[2];
    std::thread syncer_;
    // Each thread's own, till it is joined.
    std::uint64_t done_[2] = {};  // bytes read through
    bool way_failed_[2] = {};
};
