// SPDX-License-Identifier: MIT
// tapcheck: checks a .tap image item by item and tells its structure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "common/contents.h"
#include "common/contents_json.h"
#include "report/tape_facts.h"
#include "report/tape_map.h"
#include "report/tape_report.h"
#include "scsi2tap_version.h"
#include "tools/tapcheck/tap_walk.h"

namespace {

// Parses the options, runs one walk over the image, and turns the walk's result into output and an
// exit status. While tapcheck::walk goes through the items, its callbacks print the listing and
// pass items to the surveyor, the extractor and the map builder. The surveyor goes first because
// the extractor takes label names from it. When the walk is over, main prints the file rows or the
// extraction list, writes the drawings and then reports the verdict. The log record is printed
// last, from the offset and length that the walk found, and only for a sound image.
constexpr int kSound = 0, kDamaged = 1, kUnfinished = 2, kNoLog = 3, kTrouble = 4;

const char kHelp[] =
    "usage: tapcheck [-q] [-u] [-l | -x DIR | --files [--json]] [--map FILE.svg]\n"
    "                [--report FILE.html] [--record FILE.json] IMAGE.tap\n"
    "\n"
    "Walks a SIMH magnetic tape image, checks both length words of every record,\n"
    "and lists its structure in the words of scsi2tap's log: its run lines, its\n"
    "tapemark lines and its medium-error lines for error records, then the\n"
    "end-of-medium word and a log record behind it.  Names the image's form:\n"
    "odd-length records padded (standard SIMH), unpadded (E11, as scsi2tap writes\n"
    "them) or none at all; and where the error records (unreadable blocks) stand.\n"
    "\n"
    "  -q, --quiet       no listing; only a problem is named (on the error stream)\n"
    "  -u, --unfinished  accept an image without its end-of-medium word (a copy\n"
    "                    that was cut short) when it is made of whole items\n"
    "  -l, --log         print the log record behind the end-of-medium word, as\n"
    "                    stored (CR LF line ends), instead of the listing\n"
    "  -x, --extract DIR write each tape file as DIR/file0001.bin, file0002.bin, ...\n"
    "                    (its records' data; an error record as zeros of its length),\n"
    "                    a file its labels name (HDR1's file identifier) under that\n"
    "                    name, and DIR/SHA256SUMS for `sha256sum -c`; list what was\n"
    "                    written\n"
    "      --files       one row per tape file instead of the listing: its number,\n"
    "                    first block, records, error records, bytes, block sizes and\n"
    "                    what it holds (labels and their fields, tar, cpio, dump, ...)\n"
    "      --json        the same as JSON on standard output\n"
    "      --map FILE    draw the tape into FILE (SVG): its files in tape order, widths by\n"
    "                    bytes, the tapemarks, error records, recovered blocks and\n"
    "                    block-size changes marked\n"
    "      --report FILE write a report on the tape and its copy into FILE (one HTML page):\n"
    "                    the record's drive, times, options and checksums, the map, the\n"
    "                    tape files and the events\n"
    "      --record FILE the copy's record to read for them (default: IMAGE's name with\n"
    "                    .json for its extension, when that file is there)\n"
    "  -h, --help        this text\n"
    "      --version     the version\n"
    "\n"
    "Exit status: 0 sound; 1 damaged (the message gives the byte offset);\n"
    "2 whole items but no end-of-medium word (0 with -u); 3 -l given but the\n"
    "image holds no log record; 4 bad usage or the file cannot be read.\n";

// Exactly n bytes at offset; the shared reader does the windowing.
bool read_exact(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t n) {
    // pread may deliver fewer bytes than asked, so the loop goes on from done until n are in. A
    // signal is retried; an error or the end of the file gives false with part of the buffer
    // possibly filled. The end of the file leaves errno as it was, which main allows for when it
    // words the message. No file position is used, so calls may come in any order.
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, into + done, n - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += std::size_t(got);
    }
    return true;
}

// Writes the tape files of -x as the walk meets their items: a tapemark
// closes a file (an empty one too, between two tapemarks); records behind
// the last tapemark make one more.  Each is written as fileNNNN.bin and,
// once closed, renamed to the name its labels give it, when they give one
// that is free; SHA256SUMS lists them all at the end.
class extractor {
public:
    // Main has already created the folder by the time an item arrives. Nothing is opened here; the
    // first item opens file0001.bin.
    explicit extractor(std::string dir) : dir_(std::move(dir)) {}
    // Closes a file still open when finish was not called, leaving it under its numbered name.
    // After finish there is no open file and close_file returns at once.
    ~extractor() {
        close_file("");
        if (digest_) EVP_MD_CTX_free(digest_);
    }

    // `survey` the files closed so far, this item's tapemark's among them.
    void item(const tap::item& it, tap::reader& from, const contents::image_survey& survey) {
        // The first problem sticks. The walk has no way to be stopped from here, so later items
        // are simply ignored and finish hands the problem to main.
        if (!problem_.empty()) return;
        // The file is opened before the kind is looked at, so a tapemark with no records in front
        // of it still makes an empty file. For record, tapemark, tapemark the result is
        // file0001.bin with data and file0002.bin with 0 bytes.
        if (!open_file()) return;
        if (it.what == tap::kind::tapemark) {
            close_file(label_name(survey));
            return;
        }
        ++records_;
        if (it.what == tap::kind::error) ++error_records_;
        // Long records go through the buffer in pieces of at most 262144 bytes. A record of 600000
        // bytes takes three rounds, of 262144, 262144 and 75712 bytes, with done telling the
        // reader where in the record to go on. A record of length 0 writes nothing but is still
        // counted.
        for (std::uint32_t done = 0; done < it.length;) {
            const std::uint32_t n = std::min<std::uint32_t>(it.length - done, std::uint32_t(chunk_.size()));
            std::uint32_t copied = 0;
            tap::problem why;
            // The data of an error record is not read at all. Zeros of the same length take its
            // place, so everything behind it in the extracted file keeps its offset.
            if (it.what == tap::kind::error) {
                std::fill(chunk_.begin(), chunk_.begin() + n, 0);
            } else if (!from.data(it, n, chunk_.data(), copied, why, done) || copied != n) {
                problem_ = "cannot read the record at byte " + std::to_string(it.offset) + " of the image";
                return;
            }
            if (std::fwrite(chunk_.data(), 1, n, file_) != n) {
                problem_ = "cannot write " + name_ + ": " + std::strerror(errno);
                return;
            }
            // The digest takes the same buffer that was just written, so the checksum needs no
            // second reading of the file. Zeros standing in for an error record are part of it.
            EVP_DigestUpdate(digest_, chunk_.data(), n);
            done += n;
            bytes_ += n;
        }
    }

    // Closes the last file (`survey` the whole image's), writes SHA256SUMS;
    // the problem met, or empty.
    const std::string& finish(const contents::image_survey& survey) {
        // When the tape ended with a tapemark, no file is open and this does nothing. Otherwise
        // the records behind the last tapemark are closed here, under the name found in the
        // finished survey.
        close_file(label_name(survey));
        // The list of checksums is written only when all went well, so its presence means that the
        // files before it were completed.
        if (problem_.empty()) write_sums();
        return problem_;
    }

    // A line for each file written: its name, records and bytes.
    const std::vector<std::string>& written() const { return written_; }

private:
    // The label name of the file being written, from the survey's entry for it.
    std::string label_name(const contents::image_survey& survey) const {
        // Searched from the back because the file being closed is normally among the last entries.
        // The match relies on the surveyor numbering files as number_ does, from 1 in tape order.
        // Without an entry the name is empty and the file keeps its number.
        for (auto f = survey.files.rbegin(); f != survey.files.rend(); ++f)
            if (f->number == number_) return f->label_name;
        return "";
    }

    // Opens the next numbered file unless one is open already, and starts a fresh digest and fresh
    // counts for it. False means that problem_ now holds the reason.
    bool open_file() {
        if (file_) return true;
        char base[32];
        // The number is raised as the file is opened, so number_ stays that of the current file
        // until the next one starts. Four digits are a minimum: file 12 becomes file0012.bin and
        // file 10000 becomes file10000.bin.
        std::snprintf(base, sizeof base, "file%04llu.bin", static_cast<unsigned long long>(++number_));
        leaf_ = base;
        name_ = dir_ + "/" + leaf_;
        file_ = std::fopen(name_.c_str(), "wb");
        if (!file_) problem_ = "cannot create " + name_ + ": " + std::strerror(errno);
        // One digest context serves all files. It is made on first use, set up anew for each file
        // and freed in the destructor.
        if (!digest_) digest_ = EVP_MD_CTX_new();
        if (file_ && (!digest_ || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1))
            problem_ = "cannot compute SHA-256 digests (libcrypto)";
        records_ = error_records_ = bytes_ = 0;
        return file_ != nullptr && problem_.empty();
    }

    // A name the labels give, made safe and kept apart from every other
    // file's: never a number's own name, SHA256SUMS or one already given
    // (letter case aside, for file systems that ignore it).
    std::string free_name(const std::string& identifier) const {
        // An empty result means that no usable name was left, and close_file then keeps the
        // numbered name.
        std::string name = contents::safe_file_name(identifier);
        if (name.empty()) return "";
        auto folded = [](std::string t) {
            for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
            return t;
        };
        // The comparison is made in lower case while the name returned keeps its own letters. An
        // identifier FILE0002.BIN is refused as it stands, since it could collide with a later
        // numbered file; for tape file 3 it becomes FILE0002.BIN.file0003.
        const std::string f = folded(name);
        const bool numbered = f.size() >= 8 && f.rfind("file", 0) == 0 && f.compare(f.size() - 4, 4, ".bin") == 0;
        const bool taken = numbered || f == "sha256sums" || used_.count(f) != 0;
        if (!taken) return name;
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".file%04llu", static_cast<unsigned long long>(number_));
        return name + suffix;
    }

    // Ends the current file in a fixed order: close, rename, remember the name, then record
    // checksum and summary. The rename comes before the last two because both quote the final
    // name. With no file open the call has no effect, so it may be repeated.
    void close_file(const std::string& identifier) {
        if (!file_) return;
        // Buffered data may reach the disk only at fclose, so a full disk can show up here first.
        // An earlier problem is kept rather than overwritten.
        if (std::fclose(file_) != 0 && problem_.empty()) problem_ = "cannot write " + name_ + ": " + std::strerror(errno);
        file_ = nullptr;
        std::string named;
        if (problem_.empty() && !identifier.empty()) {
            const std::string leaf = free_name(identifier);
            if (!leaf.empty()) {
                const std::string path = dir_ + "/" + leaf;
                if (std::rename(name_.c_str(), path.c_str()) != 0) {
                    problem_ = "cannot rename " + name_ + " to " + path + ": " + std::strerror(errno);
                } else {
                    leaf_ = leaf;
                    name_ = path;
                    named = " (its labels' file identifier \"" + identifier + "\")";
                }
            }
        }
        // The name in use goes into the set whether it came from the labels or from the number. A
        // later file with the same identifier then gets a suffix.
        std::string folded = leaf_;
        for (char& c : folded) c = char(std::tolower(static_cast<unsigned char>(c)));
        used_.insert(folded);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned md_len = 0;
        // Finishing the digest gives its 32 bytes, printed below as 64 lower-case hex digits. The
        // context cannot take more data until open_file sets it up again.
        EVP_DigestFinal_ex(digest_, md, &md_len);
        std::string hex;
        for (unsigned i = 0; i < md_len; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", md[i]);
            hex += two;
        }
        // Two blanks between digest and name are what `sha256sum -c` reads. The name stands
        // without the folder, so the check has to be run inside it.
        sums_ += hex + "  " + leaf_ + "\n";
        written_.push_back(name_ + ": " + counted(records_, "record") +
                           (error_records_ ? " (" + counted(error_records_, "error record") + " as zeros)" : "") +
                           ", " + counted(bytes_, "byte") + named);
    }

    // The manifest archive workflows expect: `sha256sum -c SHA256SUMS` in DIR.
    void write_sums() {
        const std::string path = dir_ + "/SHA256SUMS";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The checks run from left to right, so an fopen that failed is not written to. The close
        // is part of the test because a late write error shows up there.
        if (!f || std::fwrite(sums_.data(), 1, sums_.size(), f) != sums_.size() || std::fclose(f) != 0) {
            problem_ = "cannot write " + path + ": " + std::strerror(errno);
            return;
        }
        // The count is taken before this line is added, when written_ has one entry per tape file,
        // so the list does not count itself.
        written_.push_back(path + ": " + counted(written_.size(), "checksum"));
    }

    static std::string counted(std::uint64_t n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    }

    std::string dir_;
    std::vector<std::string> written_;
    std::FILE* file_ = nullptr;
    std::string name_, leaf_;
    // number_ runs on over the whole image; the other three belong to the file being written and
    // go back to 0 in open_file.
    std::uint64_t number_ = 0, records_ = 0, error_records_ = 0, bytes_ = 0;
    std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(256 * 1024);
    EVP_MD_CTX* digest_ = nullptr;
    std::set<std::string> used_;  // the names given, in lower case
    std::string sums_;
    std::string problem_;
};

// A label's fields as NAME=VALUE, a value with blanks in quotes.
std::string label_text(const contents::label& l) {
    std::string t = l.id;
    for (const contents::label_field& f : l.fields) {
        // Quotes keep a value with blanks readable as one field: NAME=AB stays bare, while a value
        // of A B is shown as NAME="A B". Quotes inside a value are not escaped, as this text is
        // for people; --json is the form for programs.
        const bool blank = f.value.find(' ') != std::string::npos;
        t += " " + f.name + "=" + (blank ? "\"" + f.value + "\"" : f.value);
    }
    return t;
}

// What a file holds, for its row: the kind, the labels' fields, the name
// the labels give it.
std::string contents_text(const contents::file_survey& f) {
    std::string t = contents::kind_words(f.contents.what);
    // Where the kind is unknown, the block sizes are the best hint left, so they are added to the
    // description.
    if (f.contents.what == contents::kind::unknown) t += " (" + contents::runs_text(f) + " bytes)";
    for (std::size_t i = 0; i < f.contents.labels.size(); ++i)
        t += (i == 0 ? ": " : "; ") + label_text(f.contents.labels[i]);
    if (!f.label_name.empty()) t += "; named \"" + f.label_name + "\" by its labels";
    return t;
}

void print_files(const contents::image_survey& s) {
    std::printf("%4s %11s %9s %7s %14s  %-24s %s\n", "file", "first block", "records", "errors", "bytes",
                "block sizes", "contents");
    for (const contents::file_survey& f : s.files)
        std::printf("%4u %11llu %9llu %7llu %14llu  %-24s %s\n", f.number,
                    static_cast<unsigned long long>(f.first_block), static_cast<unsigned long long>(f.records),
                    static_cast<unsigned long long>(f.error_records), static_cast<unsigned long long>(f.bytes),
                    contents::runs_text(f).c_str(), contents_text(f).c_str());
    // The serial belongs to the whole volume, so it follows the table once, and the line is
    // dropped when the survey found none.
    if (!s.volume_serial.empty()) std::printf("volume serial %s\n", s.volume_serial.c_str());
}

void print_files_json(const char* path, const contents::image_survey& s, const tapcheck::walk_result& r) {
    using json = nlohmann::ordered_json;
    // These words are part of the JSON output, and programs reading it may depend on them. A
    // status outside the first three falls through to unreadable.
    const char* status = r.status == tapcheck::walk_result::sound        ? "sound"
                         : r.status == tapcheck::walk_result::unfinished ? "unfinished"
                         : r.status == tapcheck::walk_result::damaged    ? "damaged"
                                                                         : "unreadable";
    json files = json::array();
    for (const contents::file_survey& f : s.files) {
        json sizes = json::array();
        for (const contents::size_run& run : f.runs) sizes.push_back({{"size", run.size}, {"count", run.count}});
        // The ordered JSON type keeps keys in the order they are added, so the rows read the same
        // way in every run.
        json row = {{"number", f.number},
                    {"first_block", f.first_block},
                    {"records", f.records},
                    {"error_records", f.error_records},
                    {"bytes", f.bytes},
                    {"smallest_block", f.smallest},
                    {"largest_block", f.largest},
                    {"block_sizes", sizes},
                    {"more_block_sizes", f.more_runs},
                    {"closed_by_tapemark", f.closed}};
        // The description of the contents is merged into the row instead of nested under a key of
        // its own. A key that the row already has would be overwritten, so new names must stay
        // distinct in both places.
        const json what = contents::contents_json(f);
        for (const auto& [key, value] : what.items()) row[key] = value;
        files.push_back(row);
    }
    // A missing volume serial is written as null rather than as an empty string, so the key is
    // there either way.
    json j = {{"image", path},
              {"status", status},
              {"volume_serial", s.volume_serial.empty() ? json(nullptr) : json(s.volume_serial)},
              {"tapemarks", s.tapemarks},
              {"files", files}};
    // The damage object appears just for these two states; a sound or unfinished image has no such
    // key. The files listed are then those met before the walk stopped.
    if (r.status == tapcheck::walk_result::damaged || r.status == tapcheck::walk_result::unreadable)
        j["damage"] = {{"offset", r.damage_offset}, {"problem", r.problem}};
    // An image's name need not be UTF-8: such bytes are shown as U+FFFD.
    std::printf("%s\n", j.dump(2, ' ', false, json::error_handler_t::replace).c_str());
}

const char* convention_text(tapcheck::odd_records c) {
    switch (c) {
    case tapcheck::odd_records::unpadded:
        return "odd-length records unpadded: E11 form, as scsi2tap writes them";
    case tapcheck::odd_records::padded:
        return "odd-length records padded: standard SIMH form";
    case tapcheck::odd_records::none:
        // With no odd-length record the two forms give identical bytes, so the image cannot tell
        // which one its writer follows.
        break;
    }
    return "no odd-length records: standard SIMH and E11 form alike";
}

std::string counted(std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string counts(const tapcheck::walk_result& r) {
    return counted(r.data_records, "data record") + ", " + counted(r.error_records, "error record") + ", " +
           counted(r.tapemarks, "tapemark");
}

// The error records and where they stand; tapcheck sees only the image, the
// copy's log tells what the drive said of each.
void say_error_records(const char* path, const tapcheck::walk_result& r) {
    // An image without error records gets no line at all, so callers need not test for it.
    if (r.errors.empty()) return;
    std::string where;
    // Collects all places into one line, such as "block 7 at byte 61480, block 9 at byte 71752".
    // Block numbers are the walk's, which count tapemarks and error records as well as data.
    for (const auto& e : r.errors)
        where += (where.empty() ? "" : ", ") + std::string("block ") + std::to_string(e.block) + " at byte " +
                 std::to_string(e.offset);
    std::printf("%s: %s (unreadable block%s): %s; the copy's log tells what the drive reported\n", path,
                counted(r.errors.size(), "error record").c_str(), r.errors.size() == 1 ? "" : "s", where.c_str());
}

std::string end_of_medium_text(const tapcheck::walk_result& r) {
    if (r.extra_end_of_medium == 0) return "end-of-medium word";
    return "end-of-medium word and " + std::to_string(r.extra_end_of_medium) +
           " more (as SIMH's converter writes them, not damage)";
}

// ---- --map, --report, --record: the picture and the page, written once
// the image is checked.
struct drawings {
    // The pointers refer to argv, which lives as long as main, so nothing is copied or freed. Null
    // means that the option was not given.
    const char* map = nullptr;
    const char* report = nullptr;
    const char* record = nullptr;
    // record is left out on purpose: it is an input for the other two and draws nothing by itself.
    bool any() const { return map != nullptr || report != nullptr; }
};

// The words taken at argv[i] as one of these options: 0 none, -1 one of
// them without its file.
int take_drawing_option(int argc, char** argv, int i, drawings& d) {
    // Returns 2 when the option and its file name were both taken. The word behind the option is
    // accepted whatever it looks like, even with a leading dash, and when an option is repeated
    // the last file wins.
    const std::string a = argv[i];
    const char** to = a == "--map" ? &d.map : a == "--report" ? &d.report : a == "--record" ? &d.record : nullptr;
    if (to == nullptr) return 0;
    if (i + 1 == argc) return -1;
    *to = argv[i + 1];
    return 2;
}

bool write_text(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose may change errno, so the value from a failed write is saved first and put back below.
    // The caller's message then names the first cause. If only the close fails, its own errno
    // stands.
    const int e = errno;
    if (std::fclose(f) != 0 || !written) {
        if (!written) errno = e;
        return false;
    }
    return true;
}

// The map's end of the image, from the walk's verdict.
std::string map_state(const tapcheck::walk_result& r) {
    switch (r.status) {
    case tapcheck::walk_result::unfinished:
        return tape_facts::unfinished_state();
    case tapcheck::walk_result::damaged:
        return tape_facts::damaged_state(r.damage_offset, r.problem);
    // A sound image needs no remark at its end. For an unreadable one main writes no drawing, so
    // the empty text goes unused.
    case tapcheck::walk_result::sound:
    case tapcheck::walk_result::unreadable:
        break;
    }
    return "";
}

// kSound, or kTrouble with the message said.
// The walk's map with what the same walk recognised in each file.
tape_map::tape drawn(tape_facts::map_builder& mapper, const std::string& state, const contents::image_survey& survey) {
    // The builder is finished first, and the survey's findings are then added to the map it
    // returns.
    tape_map::tape map = mapper.finish(state);
    tape_facts::add_contents(map, survey);
    return map;
}

int write_drawings(const drawings& d, const tape_map::tape& map, const tape_report::record_facts& record) {
    // Both texts are made before either file is written, with an empty text for a drawing that was
    // not asked for. The loop tests the path, not the text, to decide what to write. If the map
    // cannot be written, the report is not tried.
    const std::pair<const char*, std::string> files[] = {
        {d.map, d.map ? tape_map::svg_document(map) : ""},
        {d.report, d.report ? tape_report::html_page(map, record, std::string("tapcheck (scsi2tap) ") +
                                                                     SCSI2TAP_VERSION)
                            : ""}};
    for (const auto& [path, text] : files)
        if (path && !write_text(path, text)) {
            std::fprintf(stderr, "tapcheck: cannot write %s: %s\n", path, std::strerror(errno));
            return kTrouble;
        }
    return kSound;
}

std::string base_name(const char* path) {
    // Cuts at the last slash: tapes/a.tap gives a.tap, and a path without a slash is returned
    // whole.
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

int usage_error(const char* why) {
    // The reason comes before the help text, on the error stream, so standard output stays empty.
    // The status is returned so that callers can end with it directly.
    std::fprintf(stderr, "tapcheck: %s\n\n%s", why, kHelp);
    return kTrouble;
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false, unfinished_ok = false, print_log = false, files = false, as_json = false;
    const char* path = nullptr;
    const char* extract_dir = nullptr;
    drawings draw;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The drawing options are tried first; 0 means that the word was none of them and the
        // chain below decides.
        if (const int used = take_drawing_option(argc, argv, i, draw); used != 0) {
            if (used < 0) {
                const char* what = a == "--record" ? " needs the record to read" : " needs the file to write";
                return usage_error((a + what).c_str());
            }
            // The loop adds one itself, so only the file name is skipped here: with the option at
            // i = 2 and its file at 3, i becomes 3 and the next round starts at 4.
            i += used - 1;
        } else if (a == "-q" || a == "--quiet") quiet = true;
        else if (a == "-u" || a == "--unfinished") unfinished_ok = true;
        else if (a == "-l" || a == "--log") print_log = true;
        else if (a == "--files") files = true;
        else if (a == "--json") files = as_json = true;
        else if (a == "-x" || a == "--extract") {
            if (i + 1 == argc) return usage_error((a + " needs the folder to write the tape files into").c_str());
            extract_dir = argv[++i];
        } else if (a == "--version") {
            // Version and help act as soon as they are met, so later words on the command line are
            // not looked at.
            std::printf("tapcheck (scsi2tap) %s\n", SCSI2TAP_VERSION);
            return kSound;
        }
        else if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return kSound;
        } else if (a.size() > 1 && a[0] == '-') return usage_error(("unknown option " + a).c_str());
        else if (path) return usage_error("one image at a time");
        else path = argv[i];
    }
    if (!path) return usage_error("no image named");
    // Combinations are refused before the folder is made or the image opened, so a usage error
    // leaves nothing behind. -l is kept apart from the others because its standard output must
    // hold just the log's bytes.
    if (extract_dir && print_log) return usage_error("-x and -l do not go together");
    if (files && (print_log || extract_dir)) return usage_error("--files and --json go with neither -l nor -x");
    if (draw.any() && print_log) return usage_error("--map and --report do not go with -l");
    if (draw.record && !draw.any()) return usage_error("--record is read for --map or --report");
    // A folder that is already there is fine, and files in it with the same names are overwritten.
    // Only the last part of the path is created; a missing parent is an error.
    if (extract_dir && ::mkdir(extract_dir, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tapcheck: cannot create %s: %s\n", extract_dir, std::strerror(errno));
        return kTrouble;
    }

    // The descriptor stays open after the walk, because -l reads the log record through it.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "tapcheck: cannot open %s: %s\n", path, std::strerror(errno));
        return kTrouble;
    }
    // -l, --files and --json use standard output for something else, so the listing lines are
    // dropped for them as for -q.
    const bool listing = !quiet && !print_log && !files;
    std::unique_ptr<extractor> extract;
    if (extract_dir) extract = std::make_unique<extractor>(extract_dir);
    contents::surveyor survey;
    // The survey reads into the records to recognise them, so it is fed only when something uses
    // its findings.
    const bool surveying = files || extract || draw.any();
    // The map is made in the same walk; the record is read first, for the
    // blocks it names.
    tape_report::record_facts record;
    std::unique_ptr<tape_facts::map_builder> mapper;
    if (draw.any()) {
        record = tape_facts::read_record(draw.record ? draw.record : tape_facts::record_beside(path));
        // A record named with --record must be there, while the default one beside the image may
        // be missing and the map is then made without it.
        if (draw.record && !record.present) {
            std::fprintf(stderr, "tapcheck: %s: %s\n", draw.record,
                         record.problem.empty() ? std::strerror(ENOENT) : record.problem.c_str());
            return kTrouble;
        }
        mapper = std::make_unique<tape_facts::map_builder>(base_name(path), record);
    }
    const tapcheck::walk_result r = tapcheck::walk(
        std::uint64_t(st.st_size),
        [fd](std::uint64_t offset, std::uint8_t* into, std::size_t n) { return read_exact(fd, offset, into, n); },
        [listing](const std::string& line) {
            if (listing) std::printf("%s\n", line.c_str());
        },
        [&](const tap::item& it, tap::reader& from) {
            // The order matters: the survey has to take in a tapemark before the extractor asks
            // for the name of the file which that tapemark closes.
            if (surveying) survey.add(it, from);
            if (extract) extract->item(it, from, survey.so_far());
            if (mapper) mapper->item(it);
        });
    const contents::image_survey surveyed = survey.finish();
    // The rows are printed before the verdict is looked at, so a damaged image still shows the
    // files found up to the damage.
    if (files && !quiet) {
        if (as_json) print_files_json(path, surveyed, r);
        else print_files(surveyed);
    }
    if (extract) {
        // Finishing closes the last file and writes the checksums, so it has to come before the
        // list is printed. A problem here ends the program with 4 even when the image itself is
        // damaged.
        const std::string problem = extract->finish(surveyed);
        if (!quiet)
            for (const auto& line : extract->written()) std::printf("%s\n", line.c_str());
        if (!problem.empty()) {
            // Standard output is flushed before the error stream is used, so that the files
            // written appear ahead of the message when both go to one place.
            std::fflush(stdout);
            std::fprintf(stderr, "tapcheck: %s\n", problem.c_str());
            return kTrouble;
        }
    }
    std::fflush(stdout);
    // The picture of a damaged image shows what stands before the damage.
    if (mapper && r.status != tapcheck::walk_result::unreadable &&
        write_drawings(draw, drawn(*mapper, map_state(r), surveyed), record) != kSound)
        return kTrouble;

    // Problems with extraction or drawings have already returned, so from here on the status
    // speaks of the image alone. The three states that are not sound return inside the switch, and
    // the code below it may rely on a complete image.
    switch (r.status) {
    case tapcheck::walk_result::unreadable:
        std::fprintf(stderr, "tapcheck: %s: %s at byte %llu: %s\n", path, r.problem.c_str(),
                     static_cast<unsigned long long>(r.damage_offset), std::strerror(errno ? errno : EIO));
        return kTrouble;
    case tapcheck::walk_result::damaged:
        std::fprintf(stderr, "tapcheck: %s: damaged at byte %llu: %s\n", path,
                     static_cast<unsigned long long>(r.damage_offset), r.problem.c_str());
        return kDamaged;
    case tapcheck::walk_result::unfinished:
        // Status 3 wins over 2 and over -u here: without an end-of-medium word there is no place
        // where a log record could stand.
        if (print_log) {
            std::fprintf(stderr, "tapcheck: %s: no end-of-medium word, so no log record\n", path);
            return kNoLog;
        }
        // Without -u this is a problem, named on the error stream even with -q. With -u it is
        // ordinary output and is held back for -q and --json, so that the JSON stays the only text
        // there.
        if ((!quiet && !as_json) || !unfinished_ok)
            std::fprintf(unfinished_ok ? stdout : stderr,
                         "%s%s: unfinished: ends after whole items at byte %llu, without the end-of-medium word "
                         "(a copy cut short, or one whose last writes failed); %s; %s\n",
                         unfinished_ok ? "" : "tapcheck: ", path, static_cast<unsigned long long>(r.whole_end),
                         counts(r).c_str(), convention_text(r.convention));
        if (!quiet && !as_json && unfinished_ok) say_error_records(path, r);
        return unfinished_ok ? kSound : kUnfinished;
    case tapcheck::walk_result::sound:
        break;
    }

    if (print_log) {
        if (!r.log_record) {
            std::fprintf(stderr, "tapcheck: %s: no log record behind the end-of-medium word\n", path);
            return kNoLog;
        }
        std::vector<std::uint8_t> chunk(64 * 1024);
        // The log is copied in pieces of up to 65536 bytes, exactly as stored. A log of 100000
        // bytes takes two rounds, of 65536 and 34464.
        for (std::uint64_t done = 0; done < r.log_length;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), r.log_length - done));
            if (!read_exact(fd, r.log_offset + done, chunk.data(), n)) {
                std::fprintf(stderr, "tapcheck: %s: cannot read the log record\n", path);
                return kTrouble;
            }
            std::fwrite(chunk.data(), 1, n, stdout);
            done += n;
        }
        return std::fflush(stdout) == 0 ? kSound : kTrouble;
    }
    // With --files or --json a sound image gets no verdict line; the exit status says it.
    if (!quiet && !files) {
        std::printf("%s: sound: %s, %s%s; %s\n", path, counts(r).c_str(), end_of_medium_text(r).c_str(),
                    r.log_record ? ", log record" : "", convention_text(r.convention));
        say_error_records(path, r);
    }
    return kSound;
}
