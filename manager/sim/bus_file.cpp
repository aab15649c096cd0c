// SPDX-License-Identifier: MIT
#include "manager/sim/bus_file.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "common/scsi_defs.h"
#include "manager/sim/regular_file.h"

namespace sim {
namespace {

// A word of the bus file as a message echoes it: in quotes, and no longer
// than a line of a terminal (a word may be a whole megabyte-long line).
constexpr std::size_t kEchoedBytes = 60;
// The cut applies only above 60 bytes: a 60-byte word is echoed whole, while a 61-byte one shows
// its first 60 bytes, an ellipsis and "(61 bytes)". The length tells the user that the echo is not
// the entire word. Bytes are copied as they are, with no escaping of what a quoted word may
// contain.
std::string quoted(const std::string& word) {
    if (word.size() <= kEchoedBytes) return "\"" + word + "\"";
    return "\"" + word.substr(0, kEchoedBytes) + "...\" (" + std::to_string(word.size()) + " bytes)";
}

// Targets run from 0 to 15, so one adapter has room for 16 devices; device_line, set_drive and
// images_bus all take their limit from here.
constexpr unsigned kMaxTarget = 15;
// Widths of the fixed INQUIRY text fields. inquiry_string and apply_defaults both pad to them with
// spaces, so a field that either has filled has exactly its width.
constexpr unsigned kVendorWidth = 8, kProductWidth = 16, kRevisionWidth = 4, kSerialWidth = 8;
constexpr std::size_t kAdapterNameWidth = 16;
// The page starts with a 4-byte header, and 4 + 251 = 255 is the largest length that a one-byte
// allocation length can ask for.
constexpr std::size_t kUnitSerialWidth = 251;  // the whole page within a 255-byte allocation length
// The maximum block length is a 24-bit field (up to 16777215) and the minimum a 16-bit one (up to
// 65535). Values are checked against these before they are narrowed for storage.
constexpr std::uint64_t kMaxBlock = 0xFFFFFF, kMaxMinimumBlock = 0xFFFF;  // READ BLOCK LIMITS fields
// Far more than any bus needs; a larger file is not a bus file (an image
// without the .tap ending, say) and is not read into memory.
constexpr std::uint64_t kMaxBusFile = 1 << 20;

// Pairs the word used in the bus file with the operation code it stands for. The words are also
// printed in error messages by command_list, so changing one changes the file format as well as
// the messages.
struct command_name {
    const char* name;
    std::uint8_t opcode;
};
// Commands that fail, latency and hang accept on a device of any kind. opcode_of compares names
// exactly, so case matters, and each name must stay unique across this table and the next: the
// first match wins.
constexpr command_name kCommands[] = {
    {"test-unit-ready", scsi::op::kTestUnitReady}, {"rewind", scsi::op::kRewind},  {"request-sense", scsi::op::kRequestSense},
    {"read", scsi::op::kRead6},                    {"inquiry", scsi::op::kInquiry}, {"read-position", scsi::op::kReadPosition},
    {"space", scsi::op::kSpace6},                  {"locate", scsi::op::kLocate10}, {"read-block-limits", scsi::op::kReadBlockLimits},
    {"mode-sense", scsi::op::kModeSense6}, {"mode-select", scsi::op::kModeSelect6},
};

// Accepted on medium changers only.
constexpr command_name kChangerCommands[] = {
    {"move-medium", scsi::op::kMoveMedium},
    {"read-element-status", scsi::op::kReadElementStatus},
    {"initialize-element-status", scsi::op::kInitializeElementStatus},
};
// Slot numbers in the file are 1 to 1000. The limit also bounds the memory one line can claim,
// because set_slot grows the slot list to the highest number given.
constexpr std::uint64_t kMaxSlots = 1000;
constexpr std::size_t kBarcodeWidth = scsi::element::kVolumeIdentifierLength;
// Element address of the first drive listed when its line gives none; later drives count up from
// it by their place in the list (see set_drive).
constexpr unsigned kDefaultFirstDrive = 0x100;

// One word with its escapes already resolved. The quoted flag is kept because the text alone can
// no longer tell "barcode" in quotes, which may be a file name, from the keyword; line() also uses
// it to refuse a quoted word as the start of a line.
struct token {
    std::string text;
    bool quoted = false;
};
using words = std::vector<token>;

// One line's words.  Double quotes make a word of anything, with \\, \",
// \0 and \xHH escapes; '#' outside quotes starts a comment.
bool split(const std::string& line, std::vector<token>& out, std::string& why) {
    // The caller reuses the same vector for line after line, so old words must go first. A blank
    // or comment-only line then leaves it empty and still counts as success.
    out.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        // A carriage return counts as blank space, so files with CRLF line endings parse like
        // those with plain newlines.
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        token t;
        if (c == '"') {
            t.quoted = true;
            ++i;
            // Tells the two ways out of the loop apart: a closing quote was found, or the line ran
            // out. A quoted word cannot continue on the next line.
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    t.text += d;
                    continue;
                }
                // A backslash as the last byte of the line has nothing to escape. Leaving the loop
                // with closed still false reports it as a word that is not closed.
                if (i >= line.size()) break;
                char e = line[i++];
                if (e == '\\' || e == '"') {
                    t.text += e;
                } else if (e == '0') {
                    // Exactly one digit is consumed, so \012 is a zero byte followed by the
                    // characters 1 and 2, not an octal escape.
                    t.text += '\0';
                } else if (e == 'x' && i + 2 <= line.size() && std::isxdigit((unsigned char)line[i]) &&
                           std::isxdigit((unsigned char)line[i + 1])) {
                    // Exactly two hex digits are taken: \x414 gives the byte 0x41 followed by the
                    // character 4. With fewer than two digits the condition above fails and the
                    // escape is reported as unknown.
                    t.text += char(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16));
                    i += 2;
                } else {
                    why = std::string("unknown escape \\") + e + " in a quoted word";
                    return false;
                }
            }
            if (!closed) {
                why = "a quoted word is not closed";
                return false;
            }
        } else {
            // An unquoted word ends at a blank or at '#', so in tape 3#spare the target is 3 and
            // the rest is a comment. A double quote or backslash inside such a word is an ordinary
            // character.
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#')
                t.text += line[i++];
        }
        // An empty pair of quotes reaches this point too and yields an empty word, so handlers can
        // meet a token whose text is empty.
        out.push_back(t);
    }
    return true;
}

// Reads a whole word as an unsigned number of at most max. Base 0 lets the prefix choose the base:
// 31, 0x1F and 037 are the same value, and 010 is 8. out is written only on success, so a caller's
// default survives a refused word.
bool number(const std::string& s, std::uint64_t max, std::uint64_t& out) {
    // strtoull itself accepts a sign and would turn -1 into the largest 64-bit value, so a leading
    // sign is refused before the call.
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    // strtoull reports overflow through errno and leaves it alone on success, so a stale value has
    // to be cleared first.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// A number from -2^31 to 2^32 - 1, for a 32-bit field taken as two's
// complement either way.
bool signed_number(const std::string& s, std::int64_t& out) {
    // The sign is taken off here because number() refuses one; a second sign, as in --5, is
    // therefore refused too. The negative side may reach 0x80000000, which gives -2147483648, and
    // the positive side 0xFFFFFFFF, which gives 4294967295. The wider result type holds both ends.
    std::uint64_t v;
    if (!s.empty() && s[0] == '-') {
        if (!number(s.substr(1), 0x80000000u, v)) return false;
        out = -std::int64_t(v);
        return true;
    }
    if (!number(s, 0xFFFFFFFFu, v)) return false;
    out = std::int64_t(v);
    return true;
}

// Accepts a decimal such as 0.5 or 2e1, from 0 to a million seconds. strtod also understands inf
// and nan, which isfinite turns away, and a word with no number in it leaves end at its start, so
// the test for trailing text catches it.
bool seconds(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v) || v < 0 || v > 1e6) return false;
    out = v;
    return true;
}

// Looks a command word up in the common table and, for a changer, in the changer's own table as
// well. out keeps its old value when the name is unknown.
bool opcode_of(const std::string& name, bool changer, std::uint8_t& out) {
    for (const auto& c : kCommands)
        if (name == c.name) {
            out = c.opcode;
            return true;
        }
    if (changer)
        for (const auto& c : kChangerCommands)
            if (name == c.name) {
                out = c.opcode;
                return true;
            }
    return false;
}

// Names the same commands that opcode_of accepts for this kind of device, since both walk the same
// tables under the same condition. Keep the two in step, or the "known:" list in the error message
// will mislead.
std::string command_list(bool changer) {
    std::string s;
    for (const auto& c : kCommands) s += s.empty() ? c.name : std::string(", ") + c.name;
    if (changer)
        for (const auto& c : kChangerCommands) s += std::string(", ") + c.name;
    return s;
}

// Makes paths in the bus file relative to the directory of that file and not to the working
// directory: with dir /srv/sim, a.tap becomes /srv/sim/a.tap. An absolute path stays as it is, and
// an empty one stays empty, which the callers use to mean no image.
std::string join(const std::string& dir, const std::string& path) {
    if (path.empty() || path[0] == '/' || dir.empty()) return path;
    return dir + "/" + path;
}

bool ends_with_tap(const std::string& s) {
    if (s.size() < 4) return false;
    std::string tail = s.substr(s.size() - 4);
    // Only the copied tail is lowered, so TAPE.TAP is accepted and the name itself keeps its case.
    // The cast is needed because tolower is undefined for negative char values.
    for (auto& c : tail) c = char(std::tolower((unsigned char)c));
    return tail == ".tap";
}

// The parser's state between lines.
struct parser {
    // Both are references to the caller's objects, which must outlive the parser. Results go
    // straight into bus, so after a failed parse it holds whatever the earlier lines had set.
    bus_config& bus;
    const std::string& dir;
    // The device that setting lines apply to, or null before the first device line and after each
    // adapter line. It points into an adapter's device list, which may move its elements as it
    // grows, so device_line takes it afresh after every addition.
    device_config* dev = nullptr;
    // Clock and trace belong to the whole file, not to a device, so their duplicates are caught by
    // these flags and not through the map of given settings, which is cleared for each device.
    bool clock_seen = false, trace_seen = false;
    // Text of the error, without file name or line number; parse_bus_text puts those in front.
    std::string why;
    // Line that an error is reported against. line() sets it for the line being read, and
    // check_changers moves it back to the device or drive line at fault, since by then the whole
    // file has been read.
    unsigned line_number = 0;
    // The current device's faults and timings by what they apply to ("sense
    // at 5", "fail read"), with the line giving each: a second line for the
    // same thing would silently replace or shadow the first.
    std::map<std::string, unsigned> given;

    parser(bus_config& b, const std::string& d) : bus(b), dir(d) {}

    // Lets a simple file leave out the adapter line: the first device then creates an unnamed
    // adapter, recorded under the device's own line number. Later devices join the adapter opened
    // last.
    adapter_config& current_adapter(unsigned line) {
        if (bus.adapters.empty()) {
            bus.adapters.emplace_back();
            bus.adapters.back().line = line;
        }
        return bus.adapters.back();
    }

    // Returns false every time, so that a handler can record the message and give up in one
    // statement.
    bool fail(std::string text) {
        why = std::move(text);
        return false;
    }

    // Checks the number of arguments, not counting the keyword itself. w must hold at least the
    // keyword, or the unsigned subtraction would wrap round; parse_bus_text ensures this by
    // skipping lines without words. Handlers index w only after this check.
    bool want(const std::vector<token>& w, std::size_t lo, std::size_t hi, const char* usage) {
        if (w.size() - 1 < lo || w.size() - 1 > hi) return fail(std::string("usage: ") + usage);
        return true;
    }

    // Records that the current device has this setting and refuses a second one, naming the
    // earlier line. The text must be the same for the same thing however it was written: callers
    // build it from the parsed block number, so sense at 0x10 and sense at 16 collide as "sense at
    // 16".
    bool first_time(const std::string& what) {
        auto [it, fresh] = given.emplace(what, line_number);
        if (!fresh) return fail(what + ": already given on line " + std::to_string(it->second));
        return true;
    }

    bool block_arg(const token& t, std::uint64_t& v) { return count_arg(t, 0xFFFFFFFF, v, "the block"); }

    bool count_arg(const token& t, std::uint64_t max, std::uint64_t& v, const char* what) {
        if (!number(t.text, max, v))
            return fail(std::string(what) + " must be a number from 0 to " + std::to_string(max) + ", not " +
                        quoted(t.text));
        return true;
    }

    // The device kind decides what is known: move-medium is accepted below a changer line and
    // reported as unknown below a tape line. Needs a current device.
    bool command_arg(const token& t, std::uint8_t& opc) {
        if (!opcode_of(t.text, dev->changer, opc))
            return fail("unknown command " + quoted(t.text) + "; known: " + command_list(dev->changer));
        return true;
    }

    bool address_arg(const token& t, std::uint16_t& v, const char* what) {
        std::uint64_t n;
        if (!count_arg(t, 0xFFFF, n, what)) return false;
        // The cast loses nothing, because count_arg has already limited the value to 65535.
        v = std::uint16_t(n);
        return true;
    }

    bool device_line(const std::vector<token>& w, unsigned line) {
        const std::string& kind = w[0].text;
        std::uint8_t type;
        // Number of image arguments on a tape line, 0 or 1. It stays 0 for the other kinds, so the
        // third word of a device line, which is a type, is not taken for an image path.
        std::size_t extra = 0;
        if (kind == "changer") {
            type = scsi::device::kMediumChanger;
            if (!want(w, 1, 1, "changer TARGET")) return false;
        } else if (kind == "tape") {
            // Type 1 is what marks a tape drive in the rest of the parser. A line such as device 4
            // 1 therefore also makes a tape drive that takes tape settings, only without a way to
            // name an image on the line.
            type = 1;
            if (!want(w, 1, 2, "tape TARGET [IMAGE.tap]")) return false;
            extra = w.size() - 2;
        } else if (kind == "device") {
            if (!want(w, 2, 2, "device TARGET TYPE")) return false;
            std::uint64_t t;
            if (!count_arg(w[2], 0x1F, t, "the device type")) return false;
            type = std::uint8_t(t);
        } else {
            if (!want(w, 1, 1, (kind + " TARGET").c_str())) return false;
            // line() sends only disk, cdrom and processor this far, and processor is what remains
            // after the two tests. A new device keyword needs its own case here, or it would
            // become a processor.
            type = kind == "disk" ? 0x00 : kind == "cdrom" ? 0x05 : 0x03;
        }
        std::uint64_t target;
        if (!count_arg(w[1], kMaxTarget, target, "the target")) return false;
        // The adapter is looked up only after the arguments have been checked. Targets need to be
        // unique within one adapter, so two adapters may each have a device at target 3.
        adapter_config& a = current_adapter(line);
        for (const auto& d : a.devices)
            if (d.target == target)
                return fail("target " + std::to_string(target) + " already holds a device (line " +
                            std::to_string(d.line) + ")");
        a.devices.emplace_back();
        dev = &a.devices.back();
        // Duplicates are judged per device: the same fault may be given once below each device
        // line.
        given.clear();
        dev->line = line;
        dev->target = std::uint8_t(target);
        dev->type = type;
        // The flag follows the keyword and not the type number, so a device line that gives the
        // changer's type number does not accept element lines such as slot or drive.
        dev->changer = kind == "changer";
        if (extra) dev->image = join(dir, w[2].text);
        return true;
    }

    // What can only be checked once the whole file is read: every element
    // address once, and each drive element naming a tape drive of the same
    // adapter that has no tape of its own.
    bool check_changers() {
        for (auto& a : bus.adapters)
            for (auto& d : a.devices) {
                if (!d.changer) continue;
                // Errors about the transport or the slots point at the changer's own line; the
                // drive loop below narrows this to the line of each drive.
                line_number = d.line;
                const changer_config& c = d.elements;
                std::map<std::uint32_t, std::string> used;
                // Takes one element address for the named element, or fails naming both holders.
                // The address is wider than its 16-bit field so that a run of slots going past the
                // end is noticed and does not wrap: with first-slot 65530, slot 7 comes to 65536
                // and is refused.
                auto claim = [&](std::uint32_t address, const std::string& what) {
                    if (address > 0xFFFF)
                        return fail(what + ": element address " + std::to_string(address) + " is beyond 65535");
                    auto [it, fresh] = used.emplace(address, what);
                    if (!fresh)
                        return fail(what + " and " + it->second + " have the same element address " +
                                    std::to_string(address));
                    return true;
                };
                if (!claim(c.transport, "the transport")) return false;
                // Slots have consecutive addresses from first_slot. Slots left out of the file
                // below the highest number given exist as empty ones and take an address too.
                for (std::size_t i = 0; i < c.slots.size(); ++i)
                    if (!claim(std::uint32_t(c.first_slot) + std::uint32_t(i), "slot " + std::to_string(i + 1)))
                        return false;
                for (const auto& drv : c.drives) {
                    line_number = drv.line;
                    if (!claim(drv.address, "the drive at target " + std::to_string(drv.target))) return false;
                    // holding is a slot number counted from 1, and 0 means the drive starts empty.
                    // The size test has to come before the indexing, since the file may name a
                    // slot beyond the list.
                    if (drv.holding != 0 &&
                        (drv.holding > c.slots.size() || c.slots[drv.holding - 1].image.empty()))
                        return fail("drive " + std::to_string(drv.target) + ": slot " + std::to_string(drv.holding) +
                                    " holds no medium to start in the drive");
                    device_config* tape = nullptr;
                    // This search is why the check waits for the end of the file: the tape line
                    // may stand after the changer that uses it. At most one device can match,
                    // because device_line refuses a second one at the same target.
                    for (auto& other : a.devices)
                        if (other.target == drv.target) tape = &other;
                    if (tape == nullptr || tape->type != 1)
                        return fail("drive " + std::to_string(drv.target) + ": no tape drive at target " +
                                    std::to_string(drv.target) + " of this adapter");
                    if (!tape->image.empty())
                        return fail("drive " + std::to_string(drv.target) + ": the tape drive (line " +
                                    std::to_string(tape->line) +
                                    ") has an image of its own; a changer's drive gets its tapes from the changer");
                    if (tape->in_changer)
                        return fail("drive " + std::to_string(drv.target) + ": the tape drive is a drive of another changer already");
                    // Besides telling the rest of the program that the drive belongs to a changer,
                    // this mark lets the test above catch a second changer on the same adapter
                    // claiming the same drive.
                    tape->in_changer = true;
                }
            }
        return true;
    }

    // Stores the text padded with spaces to the full field width, so vendor ACME becomes ACME and
    // four spaces. Longer text is refused and not cut. Even an empty quoted word ends up as a
    // field of spaces, which apply_defaults no longer sees as unset. A repeated line replaces the
    // earlier one.
    bool inquiry_string(const std::vector<token>& w, std::string& field, std::size_t width) {
        if (!want(w, 1, 1, (w[0].text + " TEXT").c_str())) return false;
        if (w[1].text.size() > width)
            return fail(w[0].text + " holds at most " + std::to_string(width) + " bytes, " + quoted(w[1].text) +
                        " has " + std::to_string(w[1].text.size()));
        field = w[1].text;
        field.resize(width, ' ');
        return true;
    }

    // FLAGS of read-sense: none, or filemark, eom and ili joined by '+'.
    bool sense_flags(const std::string& text, read_sense_fault& f) {
        if (text == "none") return true;
        // Walks the list one flag at a time. For filemark+eom, the first '+' is at 8, giving
        // filemark, and the next round starts at 9 and takes the rest, eom. A stray '+' produces
        // an empty flag, which matches nothing and is refused.
        std::size_t start = 0;
        while (true) {
            const std::size_t plus = text.find('+', start);
            const std::string flag = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
            // Points at the field the flag sets, so one test covers both an unknown name and a
            // flag given twice. The duplicate test relies on f starting with all three flags
            // false, as set_read_sense makes it.
            bool* bit = flag == "filemark" ? &f.filemark : flag == "eom" ? &f.eom : flag == "ili" ? &f.ili : nullptr;
            if (bit == nullptr || *bit)
                return fail("the flags are none, or filemark, eom and ili joined by '+', not " + quoted(text));
            *bit = true;
            if (plus == std::string::npos) return true;
            start = plus + 1;
        }
    }

    // ---- settings: one handler per keyword, found through kSettings ----

    bool set_vendor(const words& w) { return inquiry_string(w, dev->vendor, kVendorWidth); }
    bool set_product(const words& w) { return inquiry_string(w, dev->product, kProductWidth); }
    bool set_revision(const words& w) { return inquiry_string(w, dev->revision, kRevisionWidth); }
    bool set_serial(const words& w) { return inquiry_string(w, dev->serial, kSerialWidth); }

    bool set_ansi(const words& w) {
        std::uint64_t v;
        if (!want(w, 1, 1, "ansi BYTE") || !count_arg(w[1], 255, v, "INQUIRY byte 2")) return false;
        dev->version = std::uint8_t(v);
        return true;
    }

    bool set_response_length(const words& w) {
        std::uint64_t v;
        if (!want(w, 1, 1, "response-length BYTES")) return false;
        // The lower limit of 5 keeps the answer long enough to include byte 4, the additional
        // length of INQUIRY data.
        if (!number(w[1].text, 255, v) || v < 5) return fail("response-length must be from 5 to 255");
        dev->response_length = unsigned(v);
        return true;
    }

    bool set_fail(const words& w) {
        std::uint8_t opc;
        if (!want(w, 1, 2, "fail COMMAND [TIMES]") || !command_arg(w[1], opc)) return false;
        // -1 marks a line without a count, which keeps it apart from an explicit count of 0.
        int times = -1;
        if (w.size() == 3) {
            std::uint64_t v;
            if (!count_arg(w[2], 1000000, v, "the number of failures")) return false;
            times = int(v);
        }
        // Recorded under the command's name, so each command can have one fail line per device.
        // Without this check a second line would overwrite the count in the map.
        if (!first_time("fail " + w[1].text)) return false;
        dev->fail[opc] = times;
        return true;
    }

    bool set_latency(const words& w) {
        if (!want(w, 1, 2, "latency [COMMAND] SECONDS")) return false;
        double s;
        // The time is the last word in both forms, so it is checked before the number of words
        // decides what it applies to.
        if (!seconds(w.back().text, s)) return fail("latency must be a number of seconds, not " + quoted(w.back().text));
        if (w.size() == 2) {
            // The general latency and the one of a command are recorded under different names, so
            // latency 1 and latency read 5 can stand together below one device.
            if (!first_time("latency")) return false;
            dev->latency = s;
            return true;
        }
        std::uint8_t opc;
        if (!command_arg(w[1], opc) || !first_time("latency " + w[1].text)) return false;
        dev->command_latency[opc] = s;
        return true;
    }

    bool set_hang(const words& w) {
        if (!want(w, 1, 2, "hang COMMAND, or hang read BLOCK")) return false;
        std::uint8_t opc;
        if (!command_arg(w[1], opc)) return false;
        if (w.size() == 3) {
            std::uint64_t v;
            // The third word is a block number, which is kept only for read; any other command
            // with one is refused rather than having the number ignored.
            if (opc != scsi::op::kRead6) return fail("only read takes a block number: hang read BLOCK");
            if (!block_arg(w[2], v) || !first_time("hang read " + std::to_string(v))) return false;
            // hang read and hang read 5 go to different places and are recorded under different
            // names, so a device may have both.
            dev->hang_read_at.insert(v);
        } else {
            if (!first_time("hang " + w[1].text)) return false;
            dev->hang.push_back(opc);
        }
        return true;
    }

    bool set_read_position(const words& w) {
        if (!want(w, 1, 1, "read-position scsi2|short|none")) return false;
        const std::string& f = w[1].text;
        if (f == "scsi2") dev->position = position_answer::scsi2;
        else if (f == "short") dev->position = position_answer::short_form;
        else if (f == "bpu") dev->position = position_answer::bpu;
        else if (f == "none") dev->position = position_answer::none;
        else return fail("read-position takes scsi2, short, bpu or none, not " + quoted(f));
        return true;
    }

    bool set_evpd(const words& w) {
        if (!want(w, 1, 1, "evpd serial|none")) return false;
        if (w[1].text == "serial") dev->vpd = true;
        else if (w[1].text == "none") dev->vpd = false;
        else return fail("evpd takes serial or none, not " + quoted(w[1].text));
        return true;
    }

    // Unlike the serial setting, this text is kept at its own length without padding, and it may
    // not be empty.
    bool set_unit_serial(const words& w) {
        if (!want(w, 1, 1, "unit-serial TEXT")) return false;
        if (w[1].text.empty() || w[1].text.size() > kUnitSerialWidth)
            return fail("unit-serial holds 1 to " + std::to_string(kUnitSerialWidth) + " bytes, " + quoted(w[1].text) +
                        " has " + std::to_string(w[1].text.size()));
        dev->unit_serial = w[1].text;
        return true;
    }

    bool set_block_limits(const words& w) {
        // Without a second argument the minimum is 1. A later block-limits line replaces both
        // values, so leaving out MIN there brings the minimum back to 1.
        std::uint64_t max, min = 1;
        if (!want(w, 1, 2, "block-limits MAX [MIN]") || !count_arg(w[1], kMaxBlock, max, "the maximum block length") ||
            (w.size() == 3 && !count_arg(w[2], kMaxMinimumBlock, min, "the minimum block length")))
            return false;
        // A maximum of 0 says there is none.
        if (max != 0 && min > max)
            return fail("the minimum block length " + std::to_string(min) + " is above the maximum " +
                        std::to_string(max));
        dev->max_block = std::uint32_t(max);
        dev->min_block = std::uint16_t(min);
        return true;
    }

    bool set_block_length(const words& w) {
        std::uint64_t v;
        if (!want(w, 1, 1, "block-length BYTES") || !count_arg(w[1], kMaxBlock, v, "the block length") ||
            !first_time("block-length"))
            return false;
        dev->block_length = std::uint32_t(v);
        // Separates a length of 0 written in the file from no block-length line at all, which the
        // number alone could not show.
        dev->block_length_given = true;
        return true;
    }

    bool set_fixed_only(const words& w) {
        if (!want(w, 0, 0, "fixed-only") || !first_time("fixed-only")) return false;
        dev->fixed_only = true;
        return true;
    }

    // Shared by the settings that store one byte. max must not exceed 255, or the cast would drop
    // bits; buffered-mode passes 7, the largest value of its 3-bit field. The duplicate check uses
    // the keyword itself.
    bool byte_setting(const words& w, const char* usage, const char* what, std::uint64_t max, std::uint8_t& out) {
        std::uint64_t v;
        if (!want(w, 1, 1, usage) || !count_arg(w[1], max, v, what) || !first_time(w[0].text)) return false;
        out = std::uint8_t(v);
        return true;
    }
    bool set_density(const words& w) { return byte_setting(w, "density CODE", "the density code", 255, dev->density); }
    bool set_medium_type(const words& w) {
        return byte_setting(w, "medium-type CODE", "the medium type", 255, dev->medium_type);
    }
    bool set_buffered_mode(const words& w) {
        return byte_setting(w, "buffered-mode MODE", "the buffered mode", 7, dev->buffered_mode);
    }

    bool set_write_protect(const words& w) {
        if (!want(w, 0, 0, "write-protect") || !first_time("write-protect")) return false;
        dev->write_protected = true;
        return true;
    }

    // "mode-sense none", "mode-select refuse".
    bool set_mode_answer(const words& w) {
        // One handler serves both keywords, and the keyword selects the expected word and the flag
        // to clear. Each setting can only switch the answer off; leaving the line out keeps the
        // value the device started with.
        const bool sense = w[0].text == "mode-sense";
        const char* refusal = sense ? "none" : "refuse";
        if (!want(w, 1, 1, sense ? "mode-sense none" : "mode-select refuse") || !first_time(w[0].text)) return false;
        if (w[1].text != refusal) return fail(w[0].text + " takes " + refusal + ", not " + quoted(w[1].text));
        (sense ? dev->mode_sense : dev->mode_select) = false;
        return true;
    }

    bool set_not_ready(const words& w) {
        if (!want(w, 2, 2, "not-ready first TESTS, or not-ready at BLOCK")) return false;
        std::uint64_t v;
        if (w[1].text == "first") {
            // The two forms are recorded separately, so one device may use both, but each only
            // once.
            if (!count_arg(w[2], 1000000, v, "the number of tests") || !first_time("not-ready first")) return false;
            dev->not_ready_first = unsigned(v);
        } else if (w[1].text == "at") {
            // The block number is left out of the recorded name on purpose: the device has room
            // for a single such block, so a second line is a duplicate even if it names another
            // block.
            if (!block_arg(w[2], v) || !first_time("not-ready at")) return false;
            dev->not_ready_at = std::int64_t(v);
        } else {
            return fail("usage: not-ready first TESTS, or not-ready at BLOCK");
        }
        return true;
    }

    // "KEYWORD at BLOCK", a fault that only names its block.
    bool block_fault(const words& w, std::set<std::uint64_t>& blocks) {
        const std::string usage = w[0].text + " at BLOCK";
        if (!want(w, 2, 2, usage.c_str())) return false;
        if (w[1].text != "at") return fail("usage: " + usage);
        std::uint64_t v;
        if (!block_arg(w[2], v) || !first_time(w[0].text + " at " + std::to_string(v))) return false;
        blocks.insert(v);
        return true;
    }
    bool set_recovered(const words& w) { return block_fault(w, dev->recovered_at); }
    bool set_unstable(const words& w) { return block_fault(w, dev->unstable_at); }

    bool set_marginal(const words& w) {
        const char* usage = "marginal at BLOCK FAILURES";
        if (!want(w, 3, 3, usage)) return false;
        if (w[1].text != "at") return fail(std::string("usage: ") + usage);
        std::uint64_t v, failures;
        if (!block_arg(w[2], v) || !count_arg(w[3], 1000000, failures, "the number of failures") ||
            !first_time("marginal at " + std::to_string(v)))
            return false;
        dev->marginal_at.push_back({v, unsigned(failures)});
        return true;
    }

    bool set_short(const words& w) {
        const char* usage = "short at BLOCK BYTES [once]";
        if (!want(w, 3, 4, usage)) return false;
        // Word 4 exists only when want has let five words through, so its text is looked at only
        // then. The presence of that word is what later sets the last field of the entry.
        if (w[1].text != "at" || (w.size() == 5 && w[4].text != "once")) return fail(std::string("usage: ") + usage);
        std::uint64_t v, bytes;
        if (!block_arg(w[2], v) || !count_arg(w[3], kMaxBlock, bytes, "the bytes delivered") ||
            !first_time("short at " + std::to_string(v)))
            return false;
        dev->short_at.push_back({v, std::uint32_t(bytes), w.size() == 5});
        return true;
    }

    bool set_read_sense(const words& w) {
        const char* usage = "read-sense at BLOCK FLAGS INFO [KEY [ASC [ASCQ]]]";
        if (!want(w, 4, 7, usage)) return false;
        if (w[1].text != "at") return fail(std::string("usage: ") + usage);
        // Clears every field first. sense_flags needs the flags to start false, and valid stays
        // false when INFO is none.
        read_sense_fault f{};
        if (!block_arg(w[2], f.block) || !sense_flags(w[3].text, f)) return false;
        if (w[4].text != "none") {
            std::int64_t info;
            if (!signed_number(w[4].text, info))
                return fail("the information field must be a number from -2147483648 to 4294967295, or none, "
                            "not " + quoted(w[4].text));
            f.valid = true;
            // Going through the unsigned 32-bit type keeps the bit pattern, so -1 and 4294967295
            // are stored as the same value.
            f.information = std::int32_t(std::uint32_t(info));
        }
        // Key, ASC and ASCQ can be left out only from the right, and those missing stay 0. want
        // allows up to eight words, so each index is guarded by its own size test.
        std::uint64_t key_v = 0, asc = 0, ascq = 0;
        if (w.size() > 5 && !count_arg(w[5], 15, key_v, "the sense key")) return false;
        if (w.size() > 6 && !count_arg(w[6], 255, asc, "the ASC")) return false;
        if (w.size() > 7 && !count_arg(w[7], 255, ascq, "the ASCQ")) return false;
        if (!first_time("read-sense at " + std::to_string(f.block))) return false;
        f.key = std::uint8_t(key_v);
        f.asc = std::uint8_t(asc);
        f.ascq = std::uint8_t(ascq);
        dev->read_sense_at.push_back(f);
        return true;
    }

    bool set_sense(const words& w) {
        if (!want(w, 3, 5, "sense at BLOCK KEY [ASC [ASCQ]]")) return false;
        if (w[1].text != "at") return fail("usage: sense at BLOCK KEY [ASC [ASCQ]]");
        sense_fault f{};
        // The sense key is a 4-bit value, hence the limit of 15, and it is required here, while
        // read-sense may leave it out. The other two default to 0.
        std::uint64_t v, key_v, asc = 0, ascq = 0;
        if (!block_arg(w[2], v) || !count_arg(w[3], 15, key_v, "the sense key")) return false;
        if (w.size() > 4 && !count_arg(w[4], 255, asc, "the ASC")) return false;
        if (w.size() > 5 && !count_arg(w[5], 255, ascq, "the ASCQ")) return false;
        if (!first_time("sense at " + std::to_string(v))) return false;
        f.block = v;
        f.key = std::uint8_t(key_v);
        f.asc = std::uint8_t(asc);
        f.ascq = std::uint8_t(ascq);
        dev->sense_at.push_back(f);
        return true;
    }

    bool set_unit_attention(const words& w) {
        if (!want(w, 1, 2, "unit-attention load|reset [load|reset]")) return false;
        // Either order works, and repeating a word does no harm. The flags are only switched on,
        // so two lines, one with load and one with reset, add up to both.
        for (std::size_t i = 1; i < w.size(); ++i) {
            if (w[i].text == "load") dev->attention_on_load = true;
            else if (w[i].text == "reset") dev->attention_on_reset = true;
            else return fail("unit-attention takes load and/or reset, not " + quoted(w[i].text));
        }
        return true;
    }

    bool set_loading(const words& w) {
        std::uint64_t v;
        if (!want(w, 1, 1, "loading TESTS") || !count_arg(w[1], 1000000, v, "the number of tests") ||
            !first_time("loading"))
            return false;
        dev->loading = unsigned(v);
        return true;
    }

    bool set_reset_position(const words& w) {
        if (!want(w, 1, 1, "reset-position keep|lose")) return false;
        if (w[1].text == "keep") dev->reset_keeps_position = true;
        else if (w[1].text == "lose") dev->reset_keeps_position = false;
        else return fail("reset-position takes keep or lose, not " + quoted(w[1].text));
        return true;
    }

    // Medium changers' elements.

    bool set_transport(const words& w) {
        return want(w, 1, 1, "transport ADDRESS") && first_time("transport") &&
               address_arg(w[1], dev->elements.transport, "the element address");
    }

    bool set_first_slot(const words& w) {
        return want(w, 1, 1, "first-slot ADDRESS") && first_time("first-slot") &&
               address_arg(w[1], dev->elements.first_slot, "the element address");
    }

    bool set_status_bytes(const words& w) {
        std::uint64_t n;
        // The limit is the largest 24-bit number, 16777215.
        if (!want(w, 1, 1, "status-bytes BYTES") || !first_time("status-bytes") ||
            !count_arg(w[1], 0xFFFFFF, n, "the bytes"))
            return false;
        dev->elements.status_bytes = std::uint32_t(n);
        return true;
    }

    bool set_slot(const words& w) {
        changer_config& c = dev->elements;
        const char* usage = "slot N [IMAGE.tap] [barcode TEXT]";
        std::uint64_t n;
        if (!want(w, 1, 4, usage) || !count_arg(w[1], kMaxSlots, n, "the slot number")) return false;
        // A slot number n is stored at index n - 1, so 0 has no place and is refused before it is
        // used.
        if (n == 0) return fail("slots are numbered from 1");
        changer_slot slot;
        slot.line = line_number;
        std::size_t i = 2;
        // The third word is the image unless it is the bare word barcode. An image file really
        // called barcode can still be named by putting it in quotes. The index moves on only if an
        // image was taken, so the code below looks at the right word either way.
        if (i < w.size() && !(w[i].text == "barcode" && !w[i].quoted)) slot.image = join(dir, w[i++].text);
        if (i < w.size()) {
            // After the keyword exactly one word, the label, must remain; this also makes the read
            // of word i + 1 valid.
            if (w[i].text != "barcode" || i + 2 != w.size()) return fail(std::string("usage: ") + usage);
            if (slot.image.empty()) return fail("an empty slot has no barcode: the label is the medium's");
            slot.barcode = w[i + 1].text;
            if (slot.barcode.empty() || slot.barcode.size() > kBarcodeWidth)
                return fail("a barcode holds 1 to " + std::to_string(kBarcodeWidth) + " bytes, " + quoted(slot.barcode) +
                            " has " + std::to_string(slot.barcode.size()));
        } else if (i != w.size()) {
            return fail(std::string("usage: ") + usage);
        }
        if (!first_time("slot " + std::to_string(n))) return false;
        // Slots may be given in any order. Naming slot 5 first creates 1 to 4 as empty slots,
        // which later lines can fill in. The list must not shrink when a lower number follows,
        // hence the test.
        if (c.slots.size() < n) c.slots.resize(n);
        c.slots[n - 1] = slot;
        return true;
    }

    bool set_drive(const words& w) {
        changer_config& c = dev->elements;
        std::uint64_t target;
        const char* usage = "drive TARGET [ADDRESS] [holding SLOT [no-source]]";
        if (!want(w, 1, 5, usage) || !count_arg(w[1], kMaxTarget, target, "the target")) return false;
        changer_drive d;
        d.line = line_number;
        d.target = std::uint8_t(target);
        // The default counts the drives already listed, whatever addresses those have: the third
        // drive gets 0x102 even if the first two chose their own. A clash that results is found in
        // check_changers.
        d.address = std::uint16_t(kDefaultFirstDrive + c.drives.size());
        std::size_t i = 2;
        // The index is advanced only when the word is not holding, because && stops before
        // address_arg otherwise. An address replaces the default set above.
        if (i < w.size() && w[i].text != "holding" && !address_arg(w[i++], d.address, "the element address"))
            return false;
        if (i < w.size()) {
            std::uint64_t slot;
            if (w[i].text != "holding" || i + 1 >= w.size()) return fail(std::string("usage: ") + usage);
            if (!count_arg(w[i + 1], kMaxSlots, slot, "the slot number")) return false;
            if (slot == 0) return fail("slots are numbered from 1");
            // Only the range is checked here. Whether the slot exists and has a medium is left to
            // check_changers, because the slot line may come later.
            d.holding = unsigned(slot);
            i += 2;
            if (i < w.size() && w[i].text == "no-source") {
                d.source_known = false;
                ++i;
            }
            if (i != w.size()) return fail(std::string("usage: ") + usage);
        }
        // A target can be listed once per changer; check_changers covers two changers that name
        // the same drive.
        if (!first_time("drive " + std::to_string(target))) return false;
        c.drives.push_back(d);
        return true;
    }

    // A line below a device line: its keyword's handler, once the keyword
    // is known to apply to this kind of device.
    bool setting_line(const words& w);

    // Handles one line that has at least one word. Adapter, clock and trace come first since they
    // need no device, then the device keywords, and whatever is left is a setting of the current
    // device. Clock and trace leave dev alone, so settings may go on for the same device after
    // them.
    bool line(const std::vector<token>& w, unsigned number_of_line) {
        const std::string& key = w[0].text;
        line_number = number_of_line;
        if (w[0].quoted) return fail("a line must start with a keyword");
        if (key == "adapter") {
            if (!want(w, 0, 1, "adapter [NAME]")) return false;
            bus.adapters.emplace_back();
            bus.adapters.back().line = number_of_line;
            if (w.size() == 2) {
                if (w[1].text.size() > kAdapterNameWidth) return fail("an adapter name holds at most 16 characters");
                bus.adapters.back().name = w[1].text;
            }
            // The settings after an adapter line must not reach the last device of the previous
            // adapter, so a new device line is required first.
            dev = nullptr;
            return true;
        }
        if (key == "clock") {
            if (clock_seen) return fail("the clock is set twice");
            clock_seen = true;
            if (!want(w, 1, 2, "clock real, or clock virtual [START]")) return false;
            // The size test matters: clock real 5 does not return here but falls through to the
            // usage error, because only a virtual clock has a start.
            if (w[1].text == "real" && w.size() == 2) return true;
            if (w[1].text != "virtual") return fail("usage: clock real, or clock virtual [START]");
            bus.virtual_clock = true;
            if (w.size() == 3) {
                std::uint64_t v;
                if (!count_arg(w[2], 0x7FFFFFFF, v, "the clock start")) return false;
                // Recorded apart from the value, so that an explicit start of 0 differs from none.
                bus.clock_start_given = true;
                bus.clock_start = std::int64_t(v);
            }
            return true;
        }
        if (key == "trace") {
            if (trace_seen) return fail("the trace file is set twice");
            trace_seen = true;
            if (!want(w, 1, 1, "trace PATH")) return false;
            bus.trace = join(dir, w[1].text);
            return true;
        }
        if (key == "tape" || key == "disk" || key == "cdrom" || key == "processor" || key == "device" ||
            key == "changer")
            return device_line(w, number_of_line);
        // setting_line and every handler use dev without a test, so they must not be reached while
        // it is null. For the common keywords the message says what is missing instead of calling
        // the keyword unknown.
        if (dev == nullptr) {
            if (key == "vendor" || key == "product" || key == "serial" || key == "fail" || key == "latency" ||
                key == "hang" || key == "ansi")
                return fail(key + " must follow a device line (tape, disk, cdrom, processor or device)");
            return fail("unknown keyword " + quoted(key));
        }
        return setting_line(w);
    }
};

// What a setting line may follow.
enum device_kind : unsigned { kTapeDrive = 1, kChanger = 2, kOtherDevice = 4 };
// The kinds are separate bits (1, 2 and 4), so a setting can apply to several at once and a single
// & tests for them; this mask is 7.
constexpr unsigned kAnyDevice = kTapeDrive | kChanger | kOtherDevice;

// One row of the keyword table. The handler is a member function pointer, so all handlers share
// one signature and are called on the current parser.
struct setting {
    const char* keyword;
    unsigned applies_to;  // device_kind bits: kAnyDevice, kTapeDrive or kChanger
    bool (parser::*handle)(const words&);
};

// To add a setting, write a handler in parser and add a row here. The first row with the keyword
// decides, so a keyword should appear once. mode-sense and mode-select share a handler, which
// tells them apart by the keyword.
constexpr setting kSettings[] = {
    {"vendor", kAnyDevice, &parser::set_vendor},
    {"product", kAnyDevice, &parser::set_product},
    {"revision", kAnyDevice, &parser::set_revision},
    {"serial", kAnyDevice, &parser::set_serial},
    {"ansi", kAnyDevice, &parser::set_ansi},
    {"response-length", kAnyDevice, &parser::set_response_length},
    {"fail", kAnyDevice, &parser::set_fail},
    {"latency", kAnyDevice, &parser::set_latency},
    {"hang", kAnyDevice, &parser::set_hang},
    {"evpd", kAnyDevice, &parser::set_evpd},
    {"unit-serial", kAnyDevice, &parser::set_unit_serial},
    {"unit-attention", kAnyDevice, &parser::set_unit_attention},
    {"read-position", kTapeDrive, &parser::set_read_position},
    {"block-limits", kTapeDrive, &parser::set_block_limits},
    {"block-length", kTapeDrive, &parser::set_block_length},
    {"fixed-only", kTapeDrive, &parser::set_fixed_only},
    {"density", kTapeDrive, &parser::set_density},
    {"medium-type", kTapeDrive, &parser::set_medium_type},
    {"buffered-mode", kTapeDrive, &parser::set_buffered_mode},
    {"write-protect", kTapeDrive, &parser::set_write_protect},
    {"mode-sense", kTapeDrive, &parser::set_mode_answer},
    {"mode-select", kTapeDrive, &parser::set_mode_answer},
    {"not-ready", kTapeDrive, &parser::set_not_ready},
    {"recovered", kTapeDrive, &parser::set_recovered},
    {"unstable", kTapeDrive, &parser::set_unstable},
    {"marginal", kTapeDrive, &parser::set_marginal},
    {"short", kTapeDrive, &parser::set_short},
    {"read-sense", kTapeDrive, &parser::set_read_sense},
    {"sense", kTapeDrive, &parser::set_sense},
    {"loading", kTapeDrive, &parser::set_loading},
    {"reset-position", kTapeDrive, &parser::set_reset_position},
    {"transport", kChanger, &parser::set_transport},
    {"first-slot", kChanger, &parser::set_first_slot},
    {"status-bytes", kChanger, &parser::set_status_bytes},
    {"slot", kChanger, &parser::set_slot},
    {"drive", kChanger, &parser::set_drive},
};

// Defined down here because it needs kSettings, and that table needs the complete parser to take
// the addresses of its handlers.
bool parser::setting_line(const words& w) {
    const std::string& key = w[0].text;
    // The changer flag is tested before the type, and each device gets exactly one kind. Anything
    // that is neither a changer nor of type 1 counts as another device.
    const unsigned kind = dev->changer ? kChanger : dev->type == 1 ? kTapeDrive : kOtherDevice;
    for (const setting& s : kSettings) {
        if (key != s.keyword) continue;
        if (s.applies_to & kind) return (this->*s.handle)(w);
        // A changer's element lines are no settings of other devices.
        if (s.applies_to == kChanger) break;
        // Reached when a tape setting stands below another kind of device: density below a cdrom
        // line ends here, while slot below a tape line leaves the loop and is called unknown.
        return fail(key + " applies to tape drives only");
    }
    return fail("unknown setting " + quoted(key));
}

}  // namespace

// Fills only the INQUIRY texts that are still empty, so what the bus file gave is kept. Call it
// after parsing, since a filled field can no longer be told from a given one.
void apply_defaults(device_config& d, unsigned adapter_number) {
    auto fill = [](std::string& s, const std::string& value, std::size_t width) {
        if (s.empty()) {
            s = value;
            // Default texts are brought to the exact field width: "1.0" gains one space, and
            // anything longer than the width would be cut.
            s.resize(width, ' ');
        }
    };
    const char* product = d.type == 1 ? "SIM TAPE DRIVE" : d.type == 0 ? "SIM DISK" : d.type == 5 ? "SIM CD-ROM"
                          : d.type == 3 ? "SIM PROCESSOR" : d.changer ? "SIM CHANGER" : "SIM DEVICE";
    fill(d.vendor, "SCSI2TAP", kVendorWidth);
    fill(d.product, product, kProductWidth);
    fill(d.revision, "1.0", kRevisionWidth);
    char serial[16];
    // For adapter 3 and target 15 this gives SIM03T15, exactly the 8 bytes of the field. The
    // remainder keeps the adapter part at two digits, so adapters 3 and 103 share the same default
    // serials.
    std::snprintf(serial, sizeof serial, "SIM%02uT%02u", adapter_number % 100, unsigned(d.target));
    fill(d.serial, serial, kSerialWidth);
}

bool parse_bus_text(const std::string& text, const std::string& name, const std::string& dir, bus_config& out,
                    std::string& error) {
    // Clears the result before the parser takes a reference to it, so nothing from an earlier use
    // remains.
    out = bus_config{};
    parser p{out, dir};
    std::istringstream in(text);
    std::string line;
    unsigned n = 0;
    std::vector<token> words;
    while (std::getline(in, line)) {
        ++n;
        // split writes its reason straight into the parser's message, so both failures are
        // reported in the same way. Lines without words are counted but not passed on, because
        // line() reads the first word unconditionally. Parsing stops at the first error.
        if (!split(line, words, p.why) || (!words.empty() && !p.line(words, n))) {
            error = name + ":" + std::to_string(n) + ": " + p.why;
            return false;
        }
    }
    if (out.adapters.empty()) {
        error = name + ": no adapter or device defined";
        return false;
    }
    // Runs only after the last line, when all slots, drives and tape devices are known. The line
    // number comes from the parser, as the loop's counter now stands at the end of the file.
    if (!p.check_changers()) {
        error = name + ":" + std::to_string(p.line_number) + ": " + p.why;
        return false;
    }
    return true;
}

// Reads the file into memory and parses it with paths taken relative to its directory. The
// descriptor is closed on each way out after a successful open, before any parsing starts.
bool read_bus_file(const std::string& path, bus_config& out, std::string& error) {
    std::uint64_t size = 0;
    const int fd = open_regular_file(path, "the bus file", size, error);
    if (fd < 0) return false;
    if (size > kMaxBusFile) {
        ::close(fd);
        error = path + ": too large for a bus file (" + std::to_string(size) + " bytes, at most " +
                std::to_string(kMaxBusFile) + ")";
        return false;
    }
    std::string text(std::size_t(size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the size found at
    // opening is reached; bytes appended after that are not read. An interrupted call is simply
    // repeated.
    while (got < text.size()) {
        ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = path + ": cannot read the bus file: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;  // shrunk meanwhile: what is there is the file
        got += std::size_t(n);
    }
    ::close(fd);
    // Drops the zero bytes left at the end if the file turned out shorter than its size said;
    // otherwise they would be parsed as part of the last line.
    text.resize(got);
    std::size_t slash = path.rfind('/');
    // The directory is everything before the last slash: /srv/sim/bus gives /srv/sim. For a file
    // in the root, such as /bus, the slash itself is kept, because an empty directory would make
    // its paths relative to the working directory.
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    return parse_bus_text(text, path, dir, out, error);
}

// Builds a bus without a bus file: one adapter with the images as devices, the place in the list
// being the target, so the third image is at target 2. Paths are used as given. An empty list
// yields an adapter without devices, and on an error out may already hold some of them.
bool images_bus(const std::vector<std::string>& images, bus_config& out, std::string& error) {
    out = bus_config{};
    // Checked before the loop, so the index always fits the range of targets, 0 to 15.
    if (images.size() > kMaxTarget + 1) {
        error = "at most 16 images on one adapter";
        return false;
    }
    out.adapters.emplace_back();
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!ends_with_tap(images[i])) {
            error = quoted(images[i]) + ": every entry of an image list must be a .tap file";
            return false;
        }
        device_config d;
        d.target = std::uint8_t(i);
        d.image = images[i];
        out.adapters.back().devices.push_back(d);
    }
    return true;
}

}  // namespace sim
