// SPDX-License-Identifier: MIT
#include "scsi/sense_text.h"

#include <cstdio>

#include "common/scsi_defs.h"

namespace {

// Turns sense codes into words by looking them up in two constant tables, one searched by the pair
// of additional codes and one indexed by the sense key. failure_text sorts out success and missing
// sense first and passes the rest to sense_text, which joins both lookups into one line. No state
// is kept between calls.
struct named_code {
    std::uint8_t asc, ascq;
    const char* text;
};

// In code order.  The changer's daily codes, and a tape drive's while it
// is read.
const named_code kCodes[] = {
    {0x00, 0x00, "no additional sense"},
    {0x00, 0x01, "filemark detected"},
    {0x00, 0x02, "end of medium detected"},
    {0x00, 0x04, "beginning of medium detected"},
    {0x00, 0x05, "end of data detected"},
    {0x03, 0x02, "excessive write errors"},
    {0x04, 0x00, "not ready"},
    {0x04, 0x01, "becoming ready"},
    {0x04, 0x03, "manual intervention required"},
    {0x09, 0x00, "track following error"},
    {0x0C, 0x00, "write error"},
    {0x11, 0x00, "unrecovered read error"},
    {0x11, 0x01, "read retries exhausted"},
    {0x11, 0x08, "incomplete block read"},
    {0x14, 0x00, "recorded entity not found"},
    {0x14, 0x03, "end of data not found"},
    {0x15, 0x01, "mechanical positioning error"},
    {0x20, 0x00, "invalid command"},
    {0x21, 0x01, "invalid element address"},
    {0x24, 0x00, "invalid field in the command"},
    {0x26, 0x00, "invalid field in the parameter list"},
    {0x27, 0x00, "write protected"},
    {0x28, 0x00, "medium may have changed"},
    {0x29, 0x00, "power on or reset"},
    {0x30, 0x00, "incompatible medium installed"},
    {0x30, 0x01, "cannot read medium: unknown format"},
    {0x30, 0x02, "cannot read medium: incompatible format"},
    {0x31, 0x00, "medium format corrupted"},
    {0x33, 0x00, "tape length error"},
    {0x3A, 0x00, "medium not present"},
    {0x3B, 0x00, "sequential positioning error"},
    {0x3B, 0x01, "tape position error at beginning of medium"},
    {0x3B, 0x02, "tape position error at end of medium"},
    {0x3B, 0x0D, "medium destination element full"},
    {0x3B, 0x0E, "medium source element empty"},
    {0x3B, 0x11, "medium magazine not accessible"},
    {0x3B, 0x12, "medium magazine removed"},
    {0x44, 0x00, "internal target failure"},
    {0x50, 0x00, "write append error"},
    {0x52, 0x00, "cartridge fault"},
    {0x53, 0x00, "media load or eject failed"},
    {0x53, 0x02, "medium removal prevented"},
    {0x83, 0x02, "no cleaning cartridge"},
};

// Indexed directly by the masked key, so all 16 places must stay filled and in key order.
const char* const kKeys[16] = {"NO SENSE",        "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
                               "HARDWARE ERROR",  "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
                               "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
                               "EQUAL",           "VOLUME OVERFLOW", "MISCOMPARE",     "RESERVED"};

}  // namespace

// The mask stands in for a range check: 0x83 has a bit set above the key and still gives entry 3,
// MEDIUM ERROR.
const char* sense_key_name(std::uint8_t key) { return kKeys[key & scsi::sense::kKeyMask]; }

const char* additional_sense_meaning(std::uint8_t asc, std::uint8_t ascq) {
    // Both codes must match; there is no fallback to the row with the same first code and 00.
    for (const named_code& c : kCodes)
        if (c.asc == asc && c.ascq == ascq) return c.text;
    // An empty string and not nullptr, because sense_text looks at the first character without a
    // test.
    return "";
}

std::string sense_text(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    const char* meaning = additional_sense_meaning(asc, ascq);
    char text[160];
    // The parentheses are arguments of their own, so they vanish together with an empty meaning:
    // 11/00 under key 3 ends in "(unrecovered read error)", while 40/00 ends after the digits.
    // snprintf cuts a text that would outgrow the buffer.
    std::snprintf(text, sizeof text, "%s, additional sense %02X/%02X%s%s%s", sense_key_name(key), unsigned(asc),
                  unsigned(ascq), *meaning ? " (" : "", meaning, *meaning ? ")" : "");
    return text;
}

std::string failure_text(const command_result& result) {
    const std::int16_t code = result.code();
    if (code == 0) return "no failure";
    // This must come before the cast below: -1 would turn into 0xFF and be named as key 15,
    // RESERVED.
    if (code < 0) return "failed without sense data";
    // The code may carry bits above the key; sense_key_name drops them.
    return sense_text(std::uint8_t(code), result.asc, result.ascq);
}
