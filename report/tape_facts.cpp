// SPDX-License-Identifier: MIT
#include "report/tape_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tape_facts {

namespace {

using json = nlohmann::ordered_json;
using tape_report::row;

// The record's keys the page has a place of its own for; any other goes to
// "More of the record", so that fields added later are shown too.
const std::set<std::string> kPlaced = {
    "record_version", "program", "version", "start_time", "end_time", "resumptions", "command_line",
    "command_line_bytes", "options", "comment", "comment_bytes", "drive", "manager", "manager_bytes", "image",
    "log", "files", "totals", "events", "stop", "recovery", "verify", "complete", "exit_status",
    // What the files hold is read from the image itself, for the file table.
    "contents", "block_mode"};

// Strings come back without JSON quotes, while numbers keep their JSON spelling. Null gives
// "none", which sets it apart from an absent key, for which text_at gives "".
std::string scalar_text(const json& v) {
    if (v.is_null()) return "none";
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

bool is_scalar(const json& v) { return !v.is_object() && !v.is_array(); }

// Every value below `v` as a row, named by its path; a text's KEY_bytes
// sibling is left out (the text shows U+FFFD where its bytes are no UTF-8).
void flatten(std::vector<row>& rows, const std::string& name, const json& v) {
    if (v.is_object()) {
        // An empty object still gets a row, so the page shows that the key was there.
        if (v.empty()) rows.push_back({name, "none"});
        for (const auto& [key, value] : v.items()) {
            // The suffix "_bytes" is 6 characters long, so "comment_bytes" is skipped when
            // "comment" stands in the same object. Without such a sibling the key is shown like
            // any other.
            if (key.size() > 6 && key.ends_with("_bytes") && v.contains(key.substr(0, key.size() - 6))) continue;
            flatten(rows, name.empty() ? key : name + "." + key, value);
        }
        return;
    }
    if (v.is_array()) {
        // all_of is true for an empty array, so that case lands here too and reads "none" instead
        // of leaving no row.
        if (std::all_of(v.begin(), v.end(), is_scalar)) {
            std::string joined;
            for (const json& e : v) joined += (joined.empty() ? "" : ", ") + scalar_text(e);
            rows.push_back({name, v.empty() ? "none" : joined});
            return;
        }
        // Elements are numbered from 1 in the row's name: the second object of "x" with a key "y"
        // becomes "x 2.y".
        for (std::size_t i = 0; i < v.size(); ++i) flatten(rows, name + " " + std::to_string(i + 1), v[i]);
        return;
    }
    rows.push_back({name, scalar_text(v)});
}

// An absent key gives "" and does not throw, so this suits optional fields. Fields the record must
// have are read with at(), which throws.
std::string text_at(const json& j, const char* key) {
    const auto it = j.find(key);
    return it == j.end() ? std::string() : scalar_text(*it);
}

std::string words_text(const json& words) {
    std::string line;
    for (const json& w : words) {
        std::string word = w.is_string() ? w.get<std::string>() : w.dump();
        // Quotes keep word boundaries visible: the words a, "b c" and "" are shown as a 'b c' ''.
        // The line is for reading.
        if (word.empty() || word.find_first_of(" \t'\"") != std::string::npos) word = "'" + word + "'";
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// Reasons that add no "the reading stopped" part to the verdict in facts_of.
bool clean_stop(const std::string& reason) {
    return reason == "end_of_data" || reason == "double_tapemark" || reason == "count";
}

void add(std::string& to, const std::string& part) { to += (to.empty() ? "" : ", ") + part; }

// Whether a record event marks a block the drive had trouble with but that
// reached the image whole.
bool marks_recovery(const std::string& kind) { return kind == "recovered" || kind == "read_on_retry"; }

// The record's events as the page takes them: every entry counted, the
// first kEventsShown kept.
struct event_reading {
    std::vector<tape_report::event> kept;
    // left_out counts entries of the record, while the other two count blocks: one entry with a
    // count of 5 adds 5 to them.
    std::uint64_t left_out = 0, not_whole = 0, one_byte = 0;
};

// A missing key or a wrong type throws here. The exception passes through the parser to
// record_from, which then reports the whole record as a problem.
void add_event(event_reading& to, const json& e) {
    tape_report::event x;
    x.kind = e.at("kind").get<std::string>();
    x.item = e.at("item").get<std::uint64_t>();
    x.block = e.at("block").get<std::uint64_t>();
    x.file = e.at("file").get<std::uint32_t>();
    x.expected = e.at("expected").get<std::uint32_t>();
    x.delivered = e.at("delivered").get<std::uint32_t>();
    x.loss = e.at("loss").get<bool>();
    // A record from before ranges names one block an entry.
    x.count = e.value("count", std::uint64_t(1));
    // A 1-byte block is tallied by itself even when it is marked as a loss, so no block is counted
    // twice. Error records are left out because the verdict takes their number from the totals.
    if (x.kind == "one_byte_block") to.one_byte += x.count;
    else if (x.loss && x.kind != "error_record") to.not_whole += x.count;
    // The tallies above are already made, so the limit shortens only the list shown and the
    // verdict still covers every entry.
    if (to.kept.size() < tape_report::kEventsShown) to.kept.push_back(std::move(x));
    else ++to.left_out;
}

// A tape file's digest from one entry of the record's "files".
void add_file(std::vector<std::pair<std::uint32_t, std::string>>& to, const json& f) {
    to.emplace_back(f.at("number").get<std::uint32_t>(), f.at("sha256").get<std::string>());
}

// Turns a parsed record into the page's rows. `events` and `file_sha256` arrive already filled by
// the parser callback in record_from. A required key that is absent throws, and record_from turns
// that into the problem text.
tape_report::record_facts facts_of(const json& j, const std::string& file, event_reading events,
                                   std::vector<std::pair<std::uint32_t, std::string>> file_sha256) {
    tape_report::record_facts r;
    r.file = file;
    const json& stop = j.at("stop");
    const std::string reason = scalar_text(stop.at("reason"));
    r.complete = j.at("complete").get<bool>();

    if (j.at("drive").is_null()) r.drive.push_back({"drive", "not known"});
    else flatten(r.drive, "", j.at("drive"));

    r.copy.push_back({"program", text_at(j, "program") + " " + text_at(j, "version")});
    r.copy.push_back({"started", text_at(j, "start_time")});
    r.copy.push_back({"ended", text_at(j, "end_time")});
    for (const json& x : j.value("resumptions", json::array()))
        r.copy.push_back({"resumed", text_at(x, "time") + " behind item " + text_at(x, "resumed_at")});
    std::string stopped = reason.empty() ? "not told" : reason;
    // Outcome and signal must be present but may be null, which leaves them out: reason "count"
    // with a null outcome and signal 2 reads "count, signal 2".
    if (!stop.at("outcome").is_null()) stopped += " (" + scalar_text(stop.at("outcome")) + ")";
    if (!stop.at("signal").is_null()) stopped += ", signal " + scalar_text(stop.at("signal"));
    r.copy.push_back({"stop", stopped});
    if (const auto mode = j.find("block_mode"); mode != j.end()) flatten(r.copy, "block_mode", *mode);
    flatten(r.copy, "totals", j.at("totals"));
    flatten(r.copy, "recovery", j.at("recovery"));
    flatten(r.copy, "verify", j.at("verify"));
    r.copy.push_back({"complete", r.complete ? "yes" : "no"});
    r.copy.push_back({"exit status", text_at(j, "exit_status")});
    if (const std::string c = text_at(j, "comment"); !c.empty()) r.copy.push_back({"comment", c});
    r.copy.push_back({"manager", text_at(j, "manager")});

    r.options.push_back({"command line", words_text(j.at("command_line"))});
    flatten(r.options, "", j.at("options"));

    const json& image = j.at("image");
    const json& log = j.at("log");
    const auto sha = [](const json& o) {
        const std::string s = text_at(o, "sha256");
        return s.empty() ? std::string("not computed") : s;
    };
    r.checksums.push_back({"image " + text_at(image, "file") + " (" + text_at(image, "format") + ")", sha(image)});
    r.checksums.push_back({"log " + text_at(log, "file"), sha(log)});

    r.blocks = j.at("totals").at("blocks").get<std::uint64_t>();
    r.tapemarks = j.at("totals").at("tapemarks").get<std::uint64_t>();
    r.file_sha256 = std::move(file_sha256);
    // The callback has already taken the objects out of these two arrays, so the loops normally
    // find nothing. They still make both keys mandatory and add entries that did not pass through
    // the callback.
    for (const json& f : j.at("files")) add_file(r.file_sha256, f);
    for (const json& e : j.at("events")) add_event(events, e);
    r.events = std::move(events.kept);
    r.events_left_out = events.left_out;
    const std::uint64_t not_whole = events.not_whole, one_byte = events.one_byte;
    // The verdict lists each cause found, joined by commas. It is built only for an incomplete
    // copy, and the fallback at the end keeps it from being empty then.
    if (!r.complete) {
        if (!clean_stop(reason)) add(r.verdict, "the reading stopped: " + stopped);
        const std::uint64_t errors = j.at("totals").at("error_records").get<std::uint64_t>();
        if (errors != 0) add(r.verdict, std::to_string(errors) + " error record(s)");
        if (not_whole != 0) add(r.verdict, std::to_string(not_whole) + " block(s) not whole");
        if (one_byte != 0) add(r.verdict, std::to_string(one_byte) + " 1-byte block(s) read as tapemark(s)");
        const std::uint64_t differences = j.at("verify").at("differences").get<std::uint64_t>();
        if (differences != 0) add(r.verdict, std::to_string(differences) + " verify difference(s)");
        if (r.verdict.empty()) r.verdict = "as the record says";
    }
    // flatten sees only the value handed to it and not its top-level siblings, so the "_bytes"
    // twin of a placed key has to be filtered out here.
    for (const auto& [key, value] : j.items())
        if (!kPlaced.contains(key) && !(key.ends_with("_bytes") && kPlaced.contains(key.substr(0, key.size() - 6))))
            flatten(r.more, key, value);
    r.present = true;
    return r;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps a mark while fewer than kMostMarks are kept.
void keep(std::vector<tape_map::mark>& marks, const tape_map::mark& m) {
    // Callers raise their own counter apart from this, so the counts stay exact when further marks
    // are dropped.
    if (marks.size() < tape_map::kMostMarks) marks.push_back(m);
}

}  // namespace

namespace {

// Shared by the text and the stream reader. Whatever goes wrong while parsing or reading fields
// ends up in `problem`, and no std::exception leaves this function.
template <typename Input>
tape_report::record_facts record_from(Input&& in, const std::string& file) {
    tape_report::record_facts r;
    r.file = file;
    try {
        // The events and the files are taken as they are parsed, and not
        // held as JSON: a damaged tape's record can name hundreds of
        // thousands of ranges, a tape of small files as many files.  Each
        // entry kept in an array costs the parser a pass over the array
        // so far, and every entry taken leaves it empty.  What the files
        // hold the page reads from the image: the record's "contents" is
        // not kept at all.
        event_reading events;
        std::vector<std::pair<std::uint32_t, std::string>> file_sha256;
        // The event for an array's start does not carry the key it belongs to, so the last
        // top-level key is remembered here.
        std::string top_key;
        bool in_events = false, in_files = false;
        const json::parser_callback_t take = [&](int depth, json::parse_event_t event, json& parsed) {
            if (depth == 1 && event == json::parse_event_t::key) {
                top_key = parsed.get<std::string>();
                // Returning false for a key makes the parser drop its value.
                return top_key != "contents";
            }
            // Depth 1 means a direct member of the top object. An array inside an event lies
            // deeper, so its start and end leave the flags alone.
            if (depth == 1 && event == json::parse_event_t::array_start) {
                in_events = top_key == "events";
                in_files = top_key == "files";
            }
            if (depth == 1 && event == json::parse_event_t::array_end) in_events = in_files = false;
            // An entry is complete only at its object_end, at depth 2 inside the array. Returning
            // false then discards it, which keeps the array empty however many entries follow.
            if ((in_events || in_files) && depth == 2 && event == json::parse_event_t::object_end) {
                if (in_events) add_event(events, parsed);
                else add_file(file_sha256, parsed);
                return false;
            }
            return true;
        };
        const json j = json::parse(in, take);
        // The is_object test has to come first, because value() throws on anything else and its
        // message would replace the one given here.
        if (!j.is_object() || j.value("program", "") != "scsi2tap" || !j.contains("events"))
            throw std::runtime_error("it is no copy's record of scsi2tap");
        return facts_of(j, file, std::move(events), std::move(file_sha256));
    } catch (const std::exception& e) {
        r = tape_report::record_facts{};
        r.file = file;
        r.problem = e.what();
        return r;
    }
}

}  // namespace

tape_report::record_facts record_from_json(const std::string& text, const std::string& file) {
    return record_from(text, file);
}

map_builder::map_builder(const std::string& name, const tape_report::record_facts& record) : record_(record) {
    t_.name = name;
    // Maps the first item of each recovered range to its last: item 10 with count 3 becomes 10 to
    // 12. A count of 0 is skipped, as its end would lie before its start. Only events kept in the
    // record take part.
    for (const tape_report::event& e : record.events)
        if (marks_recovery(e.kind) && e.count != 0) recovered_[e.item] = e.item + e.count - 1;
}

bool map_builder::recovered(std::uint64_t item) const {
    // upper_bound finds the first range that starts behind the item, so the one before it is the
    // only candidate. With a range 10 to 12, item 11 matches and item 13 does not. At begin() no
    // range starts early enough, and there is nothing to step back to.
    auto after = recovered_.upper_bound(item);
    if (after == recovered_.begin()) return false;
    return std::prev(after)->second >= item;
}

// Takes the items one by one in tape order, tapemarks included, since item and file numbers come
// from counting the calls. The end-of-medium word is not passed in.
void map_builder::item(const tap::item& it) {
    ++item_;
    if (it.what == tap::kind::tapemark) {
        ++t_.tapemarks;
        // Each tapemark raises the number, even when no data lies between two of them: data, two
        // tapemarks, data gives the second file a number 2 higher than the first.
        ++file_number_;
        if (t_.files.empty()) ++t_.leading_tapemarks;
        else ++t_.files.back().tapemarks_after;
        // The next record opens a new file. Its length is then not compared with the last one
        // before the tapemark.
        open_ = false;
        return;
    }
    if (!open_) {
        tape_map::file f;
        f.number = file_number_;
        f.first_item = item_;
        f.first_size = f.smallest = f.largest = it.length;
        t_.files.push_back(std::move(f));
        open_ = true;
    } else if (it.length != last_length_) {
        tape_map::file& f = t_.files.back();
        ++f.size_change_count;
        // f.bytes does not include this record yet, so it is the record's offset within the file's
        // data: after two records of 80 bytes, a change to 1600 is marked at 160.
        keep(f.size_changes, {item_, f.bytes, it.length});
    }
    tape_map::file& f = t_.files.back();
    // An error record is marked as an error even where the record's events call the item
    // recovered. It still counts below towards records, bytes and sizes.
    if (it.what == tap::kind::error) {
        ++f.error_records;
        ++t_.error_records;
        keep(f.errors, {item_, f.bytes, it.length});
    } else if (recovered(item_)) {
        ++f.recovered_count;
        keep(f.recovered, {item_, f.bytes, it.length});
    }
    f.smallest = std::min(f.smallest, it.length);
    f.largest = std::max(f.largest, it.length);
    ++f.records;
    f.bytes += it.length;
    ++t_.records;
    t_.bytes += it.length;
    last_length_ = it.length;
}

// Call once, after the last item: the map is moved out of the builder.
tape_map::tape map_builder::finish(const std::string& state) {
    t_.state = state;
    // The record's digests of the files' data, where it has them (the
    // last entry of a number, should it name one twice).
    std::unordered_map<std::uint32_t, const std::string*> digest;
    // The table holds pointers into record_.file_sha256, which must not change until the loop
    // below has copied the digests.
    digest.reserve(record_.file_sha256.size());
    for (const auto& [number, sha256] : record_.file_sha256) digest.insert_or_assign(number, &sha256);
    for (tape_map::file& f : t_.files)
        if (const auto at = digest.find(f.number); at != digest.end()) f.sha256 = *at->second;
    return std::move(t_);
}

// Adds what the survey recognised to the files of a finished map. Both lists must be in ascending
// order of file number.
void add_contents(tape_map::tape& map, const contents::image_survey& survey) {
    // Both number the files alike (one more than the tapemarks before), and
    // both in tape order: one pass over each.
    auto from = survey.files.begin();
    for (tape_map::file& f : map.files) {
        while (from != survey.files.end() && from->number < f.number) ++from;
        if (from == survey.files.end()) break;
        // The survey is already past this number, so the file keeps its fields and `from` waits
        // for a later file. With map files 1 and 3 and survey files 1, 2 and 3, number 2 is
        // stepped over.
        if (from->number != f.number) continue;
        const contents::recognition& r = from->contents;
        f.kind = r.what == contents::kind::unknown ? std::string() : contents::kind_words(r.what);
        f.label_names.clear();
        for (const contents::label& l : r.labels) f.label_names.push_back(l.id);
        // The survey's single label name serves only when no labels were recognised.
        if (r.labels.empty() && !from->label_name.empty()) f.label_names.push_back(from->label_name);
    }
}

std::string unfinished_state() { return "unfinished: it ends without the end-of-medium word (a copy cut short)"; }

std::string damaged_state(std::uint64_t offset, const std::string& problem) {
    return "damaged at byte " + std::to_string(offset) + (problem.empty() ? "" : ": " + problem) +
           "; the map shows what stands before it";
}

// Walks the image once and feeds the visitor, the survey and the map together. Only an unreadable
// image returns false, with `out` untouched. A damaged or unfinished one returns true, with the
// map of what came before and the reason in its state.
bool fill_tape_map(std::uint64_t size, const tap::read_fn& read, const std::string& name,
                   const tape_report::record_facts& record, tape_map::tape& out, std::string& problem,
                   const item_fn& visit) {
    map_builder b(name, record);
    contents::surveyor survey;
    tap::reader reader(size, read);
    std::string state;
    for (std::uint64_t at = 0;;) {
        tap::item it;
        tap::problem why;
        const tap::reader::step s = reader.at(at, it, why);
        if (s == tap::reader::step::end_of_file) {
            state = unfinished_state();
            break;
        }
        if (s == tap::reader::step::failed) {
            // A read failure says nothing about the tape's contents, so no map is given. Any other
            // failure is damage in the image, and the items before it are still shown.
            if (why.cause == tap::problem::unreadable) {
                problem = "cannot read the image at byte " + std::to_string(why.offset) +
                          (why.error != 0 ? std::string(": ") + std::strerror(why.error) : ": the file ended early");
                return false;
            }
            state = damaged_state(why.offset, "");
            break;
        }
        // The regular end: the state stays empty, and neither the visitor nor the map sees this
        // item.
        if (it.what == tap::kind::end_of_medium) break;
        if (visit) visit(it, reader);
        survey.add(it, reader);
        b.item(it);
        at = it.next;
    }
    out = b.finish(state);
    add_contents(out, survey.finish());
    return true;
}

// An empty path or a file that does not open gives default facts with no problem set, so a copy
// without a record is no error. A file that opens but does not parse has its problem set.
tape_report::record_facts read_record(const std::string& path) {
    tape_report::record_facts r;
    if (path.empty()) return r;
    std::ifstream in(path, std::ios::binary);
    if (!in) return r;
    return record_from(in, base_name(path));
}

std::string record_beside(const std::string& image_path) {
    const std::size_t slash = image_path.find_last_of('/');
    const std::size_t dot = image_path.find_last_of('.');
    // A dot counts only in the last path component and not as its first character: "a/b.tap" gives
    // "a/b.json", "a.d/b" gives "a.d/b.json" and "a/.b" gives "a/.b.json".
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (has_extension ? image_path.substr(0, dot) : image_path) + ".json";
}

bool load(const std::string& image_path, const std::string& record_path, loaded& out, std::string& problem) {
    loaded l;
    // The record comes first because the map needs its recovered ranges and digests. A bad record
    // does not make the load fail, as its problem travels inside l.record.
    l.record = read_record(record_path);
    const int fd = ::open(image_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // The message is built before close, which could overwrite errno.
        problem = "cannot open " + image_path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    std::string why;
    // The reader works through the descriptor, so it is closed only after the walk. The size is
    // the one fstat saw.
    const bool read = fill_tape_map(std::uint64_t(st.st_size), tap::file(fd), base_name(image_path), l.record,
                                    l.map, why);
    ::close(fd);
    if (!read) {
        problem = image_path + ": " + why;
        return false;
    }
    // `out` is assigned only on full success, so a failed load leaves the caller's earlier data as
    // it was.
    out = std::move(l);
    return true;
}

}  // namespace tape_facts
