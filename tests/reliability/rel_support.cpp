/*
 * Runs the program and its tools as child processes and takes apart the images, logs and traces
 * they leave. item_ends() walks an image and yields the boundaries at which first_items() cuts and
 * among which whole_items_below() chooses; log_seconds() takes its text from log_text() and
 * subtracts two times found there. Results come back as values, and the functions share no
 * changing state.
 */
#include "rel_support.h"

#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <sstream>

namespace rel {

namespace {
// Going through uint8_t keeps a byte above 0x7F from being sign-extended over the higher bits. The
// caller ensures that at + 3 lies inside `s`.
std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

// log_seconds() wraps this in one more group, so match 1 is the whole time text and the groups in
// here come after it.
const char kTimePattern[] =
    "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";

long parse_time(const std::string& text) {
    std::tm tm{};
    if (strptime(text.c_str(), "%a %b %d %H:%M:%S %Y", &tm) == nullptr) return -1;
    return long(timegm(&tm));
}
}  // namespace

std::string program() { return std::string(S2T_BINARY_DIR) + "/scsi2tap"; }
std::string tool(const std::string& name) { return std::string(S2T_BINARY_DIR) + "/" + name; }

std::string make_tape(const std::string& dir, const std::string& name, const std::string& description,
                      unsigned seed) {
    spawn_options o;
    o.argv = {tool("mktap"), "-s", std::to_string(seed), dir + "/" + name, description};
    const outcome r = run(o);
    if (r.status != 0) throw std::runtime_error("mktap failed: " + r.err);
    return read_file(dir + "/" + name);
}

spawn_options copy_options(const std::string& dir, const std::string& bus, const std::vector<std::string>& args) {
    spawn_options o;
    o.argv = {program()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.argv.push_back("OUT");
    o.cwd = dir;
    o.env = {{"SCSIMGR", "sim:" + bus}, {"TZ", "UTC"}};
    return o;
}

int tapcheck(const std::string& path, const std::vector<std::string>& flags) {
    spawn_options o;
    o.argv = {tool("tapcheck")};
    o.argv.insert(o.argv.end(), flags.begin(), flags.end());
    o.argv.push_back(path);
    return run(o).status;
}

std::vector<std::size_t> item_ends(const std::string& image) {
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    while (at + 4 <= image.size()) {
        const std::uint32_t w = le32(image, at);
        // A data item is a length word, its data and 4 more bytes; the top bit is not part of the
        // length. For two blocks of 512 and a tapemark the ends are 520, 1040 and 1044.
        const std::size_t size = (w == 0 || w == 0xFFFFFFFF) ? 4 : 8 + (w & 0x7FFFFFFF);
        if (at + size > image.size()) break;
        at += size;
        ends.push_back(at);
    }
    return ends;
}

std::string first_items(const std::string& tape, std::size_t items) {
    const std::vector<std::size_t> ends = item_ends(tape);
    // Asking for more items than the tape holds throws std::out_of_range; 0 items leave just the
    // end-of-medium word.
    const std::size_t n = items == 0 ? 0 : ends.at(items - 1);
    return tape.substr(0, n) + std::string("\xFF\xFF\xFF\xFF", 4);
}

std::size_t whole_items_below(const std::string& image, std::size_t limit) {
    std::size_t best = 0;
    // The ends ascend, so the last one that fits is the largest: with ends 520 and 1040, a limit
    // of 600 gives 520 and a limit of 100 gives 0.
    for (std::size_t e : item_ends(image))
        if (e <= limit) best = e;
    return best;
}

std::string log_text(const std::string& bytes, bool mask) {
    return mask ? e2e::readable_log(bytes) : e2e::log_lines(bytes);
}

long log_seconds(const std::string& log_bytes) {
    // The matches point into this string, so it must outlive them; the times are left unmasked
    // because they are parsed below.
    const std::string text = log_text(log_bytes, false);
    std::smatch head, finish;
    if (!std::regex_search(text, head, std::regex(std::string(" on (") + kTimePattern + ")"))) return -1;
    if (!std::regex_search(text, finish, std::regex(std::string("Finished reading at (") + kTimePattern + ")")))
        return -1;
    const long a = parse_time(head[1].str()), b = parse_time(finish[1].str());
    return a < 0 || b < 0 ? -1 : b - a;
}

std::vector<std::string> exec_lines(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line))
        if (line.find(" exec cdb=") != std::string::npos) out.push_back(line);
    return out;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& piece) {
    std::size_t n = 0;
    // A line counts once, however often it holds `piece`.
    for (const auto& l : lines) n += l.find(piece) != std::string::npos;
    return n;
}

std::size_t count_in(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    // Occurrences do not overlap: "aa" is found twice in "aaaa". `piece` must not be empty, since
    // the search moves on by its length.
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    // When one string is the beginning of the other, this ends at the shorter length: "abc"
    // against "abcd" differs at byte 3.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected; first difference at byte " << at;
}

}  // namespace rel
