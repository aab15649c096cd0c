// SPDX-License-Identifier: MIT
// What both records (a copy's NAME.json and a changer run's) are made of
// beside the JSON itself: texts made fit for JSON, times, and the atomic
// write.  Nothing here writes to the console.
#pragma once
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

// JSON strings must be UTF-8; drive texts, barcodes, comments and file
// names may be any bytes.  The records keep them by one rule: bytes that
// are valid UTF-8 (well-formed, shortest form, no surrogates, at most
// U+10FFFF) pass unchanged; every other byte becomes U+FFFD in the text,
// and the field then has a sibling KEY_bytes with all of its bytes in hex,
// from which a reader gets them back exactly.
std::string record_utf8(const std::string& bytes);
// Whether `bytes` are valid UTF-8 as record_utf8 decides it.
bool record_is_utf8(const std::string& bytes);
// The bytes as lower-case hex, two digits each.
std::string record_hex(const std::string& bytes);
// The bytes record_hex made; false for anything it never makes.
bool record_from_hex(const std::string& hex, std::string& bytes);
// A fixed INQUIRY field's bytes without the blanks that pad it (before and
// behind); the field ends at its first NUL.
std::string record_inquiry_bytes(const std::string& raw);
// record_inquiry_bytes made UTF-8 as record_utf8 does.
std::string record_inquiry_text(const std::string& raw);
// `t` as the records write times: "2026-12-23T16:04:00Z" (UTC).
std::string record_time(std::time_t t);
// A time record_time wrote; false for any other text.
bool record_time_from(const std::string& text, std::time_t& t);
// Writes `text` to `path` through a temporary file beside it (PATH.tmp,
// created exclusively: whatever had that name loses it, untouched), synced,
// then renamed over it: a reader sees the old file or the whole new one,
// and another name of the old file keeps its bytes.  false with errno.
bool record_write_atomically(const std::string& path, const std::string& text);

// Where a record's text goes while it is made, piece by piece: a record
// with millions of entries is never held whole.  A failed write is kept
// (failed(), with its errno) and every later piece dropped.
class record_sink {
public:
    virtual ~record_sink() = default;
    virtual void put(std::string_view piece) = 0;
    bool failed() const { return error_ != 0; }
    int error() const { return error_; }
    // A writer that cannot go on (its own source failed) says so here.
    void fail(int error) {
        if (error_ == 0) error_ = error != 0 ? error : EIO;
    }

private:
    int error_ = 0;
};
// The same, the text made by `write` into the sink as it goes.  false with
// errno when the sink failed or `write` returned false.
bool record_write_atomically(const std::string& path, const std::function<bool(record_sink&)>& write);
