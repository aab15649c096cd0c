// SPDX-License-Identifier: MIT
// What both records (a copy's NAME.json and a changer run's) are made of
// beside the JSON itself: texts made fit for JSON, times, and the atomic
// write.  Nothing here writes to the console.
#pragma once
#include <ctime>
#include <string>

// JSON strings must be UTF-8; drive texts, barcodes and comments may be
// anything: bytes of 0x80 and above are taken as Latin-1, which every byte
// is.
std::string record_utf8(const std::string& bytes);
// A fixed INQUIRY field's text without the blanks that pad it (before and
// behind), made UTF-8 as record_utf8 does.
std::string record_inquiry_text(const std::string& raw);
// `t` as the records write times: "2026-12-23T16:04:00Z" (UTC).
std::string record_time(std::time_t t);
// Writes `text` to `path` through a temporary file beside it (PATH.tmp,
// created exclusively: whatever had that name loses it, untouched), synced,
// then renamed over it: a reader sees the old file or the whole new one,
// and another name of the old file keeps its bytes.  false with errno.
bool record_write_atomically(const std::string& path, const std::string& text);
