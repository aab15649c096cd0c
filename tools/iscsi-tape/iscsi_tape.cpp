// SPDX-License-Identifier: MIT
// iscsi-tape: puts a known tape onto an iSCSI tape LUN (tgt's virtual tape
// in the tests), writes the image that a faithful copy of that tape gives,
// and reads a tape the plain way for the benchmark.  Run with --help.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "manager/iscsi/iscsi_settings.h"
#include "common/scsi_defs.h"
#include "tools/iscsi-tape/tape_description.h"

namespace {

// main checks verbs, argument counts and option names by itself, so a change there has to be made
// here too. The text goes to stdout for --help, and to stderr with exit status 2 when the
// arguments are wrong.
constexpr char kUsage[] =
    "usage: iscsi-tape write URL LUN DESCRIPTION\n"
    "       iscsi-tape write-fixed URL LUN LENGTH DESCRIPTION\n"
    "       iscsi-tape expect DESCRIPTION IMAGE.tap [--append FILE]\n"
    "       iscsi-tape read URL LUN [--no-rewind] [--read-only]\n"
    "\n"
    "  write   rewinds the tape LUN, writes the described blocks and tapemarks\n"
    "          from its start (which ends the recorded data there) and rewinds.\n"
    "  write-fixed  the same in fixed-block mode: MODE SELECT sets the block\n"
    "          length LENGTH (every block of DESCRIPTION must have it), each run\n"
    "          of blocks goes out by WRITE(6) with FIXED set and a count; the\n"
    "          drive is left in fixed-block mode.\n"
    "  expect  writes the SIMH image a faithful copy of the described tape gives:\n"
    "          its records and tapemarks, then the end-of-medium word; --append\n"
    "          adds one record holding FILE behind it.  Needs no target.\n"
    "  read    rewinds (unless --no-rewind), then sends TEST UNIT READY and a\n"
    "          65000-byte READ(6) per block until the end of the data, discards\n"
    "          the data and prints what it read.  --read-only: no TEST UNIT\n"
    "          READY, only the READs (what that command costs per block).\n"
    "\n"
    "  URL          iscsi://[USER%PASSWORD@]HOST[:PORT]/TARGET-IQN, as in SCSIMGR\n"
    "               (the SCSIMGR_ISCSI_* settings apply as well)\n"
    "  LUN          the tape's LUN, 0 to 7\n"
    "  DESCRIPTION  words: N (a block of N bytes, 1 to 16777215), KxN (K such\n"
    "               blocks), tm or Kxtm (tapemarks), seed=S (contents of the\n"
    "               blocks that follow);\n"
    "               e.g. '3x10240 tm 2x512 tm tm'\n";

// Also spelled out as bytes in read_tape's READ(6) command, so the two must be changed together.
constexpr int kReadLength = 65000;

// Owns the libiscsi context of one connection; the destructor logs out and frees it. A null ctx
// means there is nothing to close. The functions here take the session by reference, since one
// object has to own the context.
struct session {
    iscsi_context* ctx = nullptr;
    int lun = 0;
    scsimgr::iscsi::settings settings;
    ~session() {
        if (ctx != nullptr) {
            iscsi_logout_sync(ctx);
            iscsi_destroy_context(ctx);
        }
    }
};

// Takes the settings from the URL, then from the environment, checks the LUN and only then creates
// the context. On failure it returns false with the message in error and leaves s.ctx null, so the
// destructor has nothing to do.
bool open_session(const std::string& url, const std::string& lun_text, session& s, std::string& error) {
    if (!scsimgr::iscsi::parse_url(url, s.settings, error) ||
        !scsimgr::iscsi::apply_environment(s.settings, [](const char* n) { return std::getenv(n); }, error))
        return false;
    // Exactly one digit, so 10 and 08 are refused as well as letters.
    if (lun_text.size() != 1 || lun_text[0] < '0' || lun_text[0] > '7') {
        error = "LUN must be 0 to 7, not \"" + lun_text + "\"";
        return false;
    }
    s.lun = lun_text[0] - '0';
    s.ctx = iscsi_create_context((s.settings.initiator + "-tool").c_str());
    if (s.ctx == nullptr) {
        error = "cannot create an iSCSI context";
        return false;
    }
    iscsi_set_targetname(s.ctx, s.settings.target.c_str());
    iscsi_set_session_type(s.ctx, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(s.ctx, ISCSI_HEADER_DIGEST_NONE_CRC32C);
    if (!s.settings.user.empty())
        iscsi_set_initiator_username_pwd(s.ctx, s.settings.user.c_str(), s.settings.password.c_str());
    if (!s.settings.target_user.empty())
        iscsi_set_target_username_pwd(s.ctx, s.settings.target_user.c_str(), s.settings.target_password.c_str());
    // Full connect also clears the unit attention of a new session.
    if (iscsi_full_connect_sync(s.ctx, s.settings.portal().c_str(), s.lun) != 0) {
        // The library's text is fetched before the context it belongs to is destroyed, and goes
        // through redact because the settings hold passwords.
        error = "cannot open LUN " + lun_text + " of " + s.settings.target + " at " + s.settings.portal() + ": " +
                scsimgr::iscsi::redact(iscsi_get_error(s.ctx), s.settings);
        // Cleared here so that the destructor neither logs out of a session that failed to open
        // nor frees the context a second time.
        iscsi_destroy_context(s.ctx);
        s.ctx = nullptr;
        return false;
    }
    return true;
}

// What one command came back with, kept apart from the library's task so that it outlives it.
// status tells which part counts: error when it is -1, the sense bytes with CHECK CONDITION.
struct answer {
    int status = -1;            // SCSI status, or -1 for a transport failure
    std::uint8_t sense[32] = {};
    std::size_t sense_len = 0;
    std::string error;

    // Gives 0 when the sense is too short to hold a key. The mask takes off the filemark,
    // end-of-medium and wrong-length flags that share the byte.
    std::uint8_t key() const { return sense_len > 2 ? sense[scsi::sense::kFlagsKey] & scsi::sense::kKeyMask : 0; }
    std::string describe() const {
        if (status < 0) return error;
        char text[96];
        if (status == SCSI_STATUS_CHECK_CONDITION)
            std::snprintf(text, sizeof text, "CHECK CONDITION, sense key %u, ASC/ASCQ %02x/%02x", key(),
                          sense_len > 12 ? sense[12] : 0, sense_len > 13 ? sense[13] : 0);
        else
            std::snprintf(text, sizeof text, "status 0x%02x", unsigned(status));
        return text;
    }
};

// Sends one command and waits for it. data must hold len bytes, filled or sent as dir says; with
// SCSI_XFER_NONE it is null and len 0. A failure is handed back in the answer, for check or the
// caller to judge.
answer run(session& s, std::vector<std::uint8_t> cdb, int dir, std::uint8_t* data, std::size_t len) {
    answer a;
    scsi_task* task = scsi_create_task(int(cdb.size()), cdb.data(), dir, int(len));
    if (task == nullptr) {
        a.error = "out of memory";
        return a;
    }
    // Declared out here because the call below reads the outgoing data through its address.
    iscsi_data out{};
    if (dir == SCSI_XFER_READ) scsi_task_add_data_in_buffer(task, int(len), data);
    if (dir == SCSI_XFER_WRITE) out = iscsi_data{len, data};
    if (iscsi_scsi_command_sync(s.ctx, s.lun, task, dir == SCSI_XFER_WRITE ? &out : nullptr) == nullptr) {
        a.error = scsimgr::iscsi::redact(iscsi_get_error(s.ctx), s.settings);
    } else {
        // What is needed is copied out before the task is freed. datain.size is a signed int, so a
        // negative one is raised to 0 and can't turn into a huge length.
        a.status = task->status;
        if (a.status == SCSI_STATUS_CHECK_CONDITION)
            a.sense_len = scsimgr::iscsi::extract_sense(task->datain.data, std::size_t(std::max(task->datain.size, 0)),
                                                         a.sense, sizeof a.sense);
    }
    scsi_free_scsi_task(task);
    return a;
}

// Prints the reason when the status is not GOOD. CHECK CONDITION is a failure here, so read_tape
// has to look at the sense itself before it calls this for a READ.
bool check(const answer& a, const char* what) {
    if (a.status == SCSI_STATUS_GOOD) return true;
    std::fprintf(stderr, "iscsi-tape: %s failed: %s\n", what, a.describe().c_str());
    return false;
}

bool rewind(session& s) { return check(run(s, {scsi::op::kRewind, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0), "REWIND"); }

int write_tape(session& s, const std::vector<tape_description::item>& items) {
    if (!rewind(s)) return 1;
    std::vector<std::uint8_t> block;
    unsigned blocks = 0, marks = 0;
    for (const auto& it : items) {
        if (it.tapemark) {
            if (!check(run(s, {scsi::op::kWriteFilemarks6, 0, 0, 0, 1, 0}, SCSI_XFER_NONE, nullptr, 0), "WRITE FILEMARKS")) return 1;
            ++marks;
            continue;
        }
        block.resize(it.length);
        tape_description::fill(it, block.data());
        // Goes into the command as three bytes, highest first: 10240 is 0x2800 and is sent as 00
        // 28 00. 16777215, the longest block a description may ask for, is the most they hold.
        const std::uint32_t n = it.length;
        // Variable-block WRITE(6): one tape block of exactly n bytes.
        const answer a = run(s, {scsi::op::kWrite6, 0, std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n), 0},
                             SCSI_XFER_WRITE, block.data(), n);
        if (!check(a, "WRITE")) return 1;
        ++blocks;
    }
    if (!rewind(s)) return 1;
    std::printf("wrote %u blocks and %u tapemarks\n", blocks, marks);
    return 0;
}

// Builds the whole image in memory before the output is opened. With append, that file's bytes
// become one more record behind the finished image.
int write_expected(const std::vector<tape_description::item>& items, const char* path, const char* append) {
    std::string bytes = tape_description::image(items);
    if (append != nullptr) {
        std::FILE* in = std::fopen(append, "rb");
        if (in == nullptr) {
            std::fprintf(stderr, "iscsi-tape: cannot open %s: %s\n", append, std::strerror(errno));
            return 1;
        }
        std::string extra;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) extra.append(buf, n);
        std::fclose(in);
        bytes += tape_description::record(extra);
    }
    std::FILE* f = std::fopen(path, "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose writes out what is still buffered, so a full disk may show only here, and its result
    // counts as much as fwrite's.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "iscsi-tape: cannot write %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return 0;
}

// Reads on over tapemarks until the drive reports a blank check. With ready_first each READ has a
// TEST UNIT READY before it, so the difference between two runs is the cost of that command.
int read_tape(session& s, bool rewind_first, bool ready_first) {
    if (rewind_first && !rewind(s)) return 1;
    std::vector<std::uint8_t> buffer(kReadLength);
    unsigned long long blocks = 0, marks = 0, bytes = 0;
    while (true) {
        if (ready_first) {
            const answer ready = run(s, {scsi::op::kTestUnitReady, 0, 0, 0, 0, 0}, SCSI_XFER_NONE, nullptr, 0);
            if (!check(ready, "TEST UNIT READY")) return 1;
        }
        // 00 FD E8 is 65000. FIXED is clear, so each READ takes one block, and a block of another
        // length comes back as CHECK CONDITION and not as GOOD.
        const answer a = run(s, {scsi::op::kRead6, 0, 0x00, 0xFD, 0xE8, 0}, SCSI_XFER_READ, buffer.data(), kReadLength);
        if (a.status == SCSI_STATUS_GOOD) {
            ++blocks;
            bytes += kReadLength;
            continue;
        }
        // The information field ends at byte 6, so at least seven sense bytes are needed to read
        // it.
        if (a.status != SCSI_STATUS_CHECK_CONDITION || a.sense_len < 7) {
            check(a, "READ");
            return 1;
        }
        const std::uint8_t flags = a.sense[scsi::sense::kFlagsKey];
        // The length asked for minus the block's length, big-endian and signed, so it is negative
        // for a block longer than 65000.
        const std::int32_t info = std::int32_t(std::uint32_t(a.sense[3]) << 24 | std::uint32_t(a.sense[4]) << 16 |
                                               std::uint32_t(a.sense[5]) << 8 | a.sense[6]);
        // The end of the recorded data and the one way out of the loop with success. It has to
        // come before the next test, which takes any other key for an error.
        if (a.key() == scsi::key::kBlankCheck) break;
        if (a.key() != 0) {
            check(a, "READ");
            return 1;
        }
        if (flags & scsi::sense::kFilemark) {
            ++marks;
        } else if (flags & scsi::sense::kIli) {
            // A block of 10240 bytes leaves 54760, and 65000 - 54760 adds 10240. For one of 70000
            // the field is -5000 and 70000 is added, the block's own length, though 65000 were
            // asked for. The min keeps the result from falling below zero.
            ++blocks;
            bytes += std::uint64_t(kReadLength - std::min(info, kReadLength));
        }
    }
    std::printf("read %llu blocks (%llu bytes) and %llu tapemarks\n", blocks, bytes, marks);
    return 0;
}

// The run of blocks that WRITE(6) with FIXED set writes at most at once.
constexpr std::uint32_t kFixedRun = 128;

// Checks the lengths before the first command, so a description that doesn't fit leaves tape and
// drive mode as they were. That gives exit status 2; a command that fails gives 1.
int write_fixed(session& s, std::uint32_t length, const std::vector<tape_description::item>& items) {
    for (const auto& it : items)
        if (!it.tapemark && it.length != length) {
            std::fprintf(stderr, "iscsi-tape: item %u has %u bytes, not the fixed length %u\n", unsigned(it.number),
                         unsigned(it.length), unsigned(length));
            return 2;
        }
    // The header and one block descriptor: density kept, the block length set.
    std::uint8_t list[scsi::mode::kParameterLength] = {};
    list[scsi::mode::kDescriptorLength] = scsi::mode::kDescriptorSize;
    scsi::put_be24(list + scsi::mode::kHeaderLength + scsi::mode::kBlockLength, length);
    // Comes before the writes, because with FIXED set the drive takes their count as blocks of
    // this length.
    if (!check(run(s, {scsi::op::kModeSelect6, scsi::mode::kPf, 0, 0, std::uint8_t(sizeof list), 0}, SCSI_XFER_WRITE,
                   list, sizeof list),
               "MODE SELECT"))
        return 1;
    if (!rewind(s)) return 1;
    std::vector<std::uint8_t> run_bytes;
    unsigned blocks = 0, marks = 0;
    // i moves on inside the body, by one for a tapemark and by a whole run for blocks. 300 blocks
    // of 512 bytes go out as runs of 128, 128 and 44; a tapemark ends a run early.
    for (std::size_t i = 0; i < items.size();) {
        if (items[i].tapemark) {
            if (!check(run(s, {scsi::op::kWriteFilemarks6, 0, 0, 0, 1, 0}, SCSI_XFER_NONE, nullptr, 0), "WRITE FILEMARKS"))
                return 1;
            ++marks;
            ++i;
            continue;
        }
        std::uint32_t count = 0;
        run_bytes.clear();
        while (i < items.size() && !items[i].tapemark && count < kFixedRun) {
            // Growing keeps the blocks already filled in but may move the buffer, so data() is
            // asked again after each resize.
            run_bytes.resize(std::size_t(count + 1) * length);
            tape_description::fill(items[i], run_bytes.data() + std::size_t(count) * length);
            ++count;
            ++i;
        }
        // The command carries the number of blocks and not of bytes: a full run of 128 is 00 00
        // 80, with 128 times the length as data.
        const answer a = run(s,
                             {scsi::op::kWrite6, scsi::cdb::kReadFixed, std::uint8_t(count >> 16),
                              std::uint8_t(count >> 8), std::uint8_t(count), 0},
                             SCSI_XFER_WRITE, run_bytes.data(), run_bytes.size());
        if (!check(a, "WRITE (fixed)")) return 1;
        blocks += count;
    }
    if (!rewind(s)) return 1;
    std::printf("wrote %u blocks of %u bytes and %u tapemarks in fixed-block mode\n", blocks, unsigned(length),
                marks);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::string error;
    std::vector<tape_description::item> items;
    const std::string& verb = args[0];
    // Dealt with first, since this verb needs neither URL nor session.
    if (verb == "expect" && (args.size() == 3 || (args.size() == 5 && args[3] == "--append"))) {
        if (!tape_description::parse(args[1], items, error)) {
            std::fprintf(stderr, "iscsi-tape: %s\n", error.c_str());
            return 2;
        }
        return write_expected(items, args[2].c_str(), args.size() == 5 ? args[4].c_str() : nullptr);
    }
    if (verb == "write-fixed" && args.size() == 5) {
        char* end = nullptr;
        const unsigned long length = std::strtoul(args[3].c_str(), &end, 10);
        // strtoul stops at the first character that is no digit, so anything left over is refused;
        // a text without digits gives 0 or leaves a rest. 0xFFFFFF is the most the three-byte
        // block length holds.
        if (*end != '\0' || length == 0 || length > 0xFFFFFF) {
            std::fprintf(stderr, "iscsi-tape: \"%s\" is no block length\n", args[3].c_str());
            return 2;
        }
        if (!tape_description::parse(args[4], items, error)) {
            std::fprintf(stderr, "iscsi-tape: %s\n", error.c_str());
            return 2;
        }
        // Opened after the description has been parsed, so a mistyped one costs no connection.
        session s;
        if (!open_session(args[1], args[2], s, error)) {
            std::fprintf(stderr, "iscsi-tape: %s\n", error.c_str());
            return 1;
        }
        return write_fixed(s, std::uint32_t(length), items);
    }
    const bool is_write = verb == "write" && args.size() == 4;
    bool no_rewind = false, read_only = false, read_options_known = true;
    // The result matters for read alone: a write's description also passes through here and clears
    // read_options_known, but is_write doesn't ask for it. An option given twice falls through to
    // the last branch and is refused.
    for (std::size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--no-rewind" && !no_rewind) no_rewind = true;
        else if (args[i] == "--read-only" && !read_only) read_only = true;
        else read_options_known = false;
    }
    const bool is_read = verb == "read" && args.size() >= 3 && args.size() <= 5 && read_options_known;
    if (!is_write && !is_read) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (is_write && !tape_description::parse(args[3], items, error)) {
        std::fprintf(stderr, "iscsi-tape: %s\n", error.c_str());
        return 2;
    }
    session s;
    if (!open_session(args[1], args[2], s, error)) {
        std::fprintf(stderr, "iscsi-tape: %s\n", error.c_str());
        return 1;
    }
    return is_write ? write_tape(s, items) : read_tape(s, !no_rewind, !read_only);
}
