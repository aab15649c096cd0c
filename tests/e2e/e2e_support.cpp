/*
 * Builds synthetic tape images, runs the program on them in a child process, and turns its images
 * and logs into text or lists that a test can compare. The image writer and the image readers
 * share one layout: a little-endian length word before and after each block's data, a zero word
 * for a tapemark, all ones for end of medium. No state is kept between calls except a compiled
 * pattern, so a test makes a temporary folder, writes its files, runs the program, and then reads
 * the results back.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {

std::vector<item> blocks(unsigned count, std::uint32_t length) {
    return std::vector<item>(count, item{item::data, length});
}
item mark() { return item{item::tapemark, 0}; }
item bad(std::uint32_t length) { return item{item::bad, length}; }

namespace {
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
// Needs four bytes at the offset, which callers check first. The cast to unsigned keeps bytes of
// 0x80 and above from sign-extending over the higher ones.
std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | std::uint8_t(s[at + i]);
    return v;
}
}  // namespace

// Tapemarks advance the position too, so a block's contents depend on its place among all items. A
// data item of length 0 would write two zero words, which the readers below take for two
// tapemarks.
std::string make_image(const std::vector<item>& items, bool eom, bool padded) {
    std::string out;
    std::uint32_t position = 0;
    for (const item& it : items) {
        ++position;
        if (it.kind == item::tapemark) {
            put32(out, 0);
            continue;
        }
        const std::uint32_t word = it.length | (it.kind == item::bad ? 0x80000000u : 0);
        put32(out, word);
        // Shifting in the high part of the index breaks the 256-byte repeat: in the first item
        // byte 0 is 13, while byte 256 is 1805 ^ 1 = 1804, stored as 12.
        for (std::uint32_t i = 0; i < it.length; ++i) out.push_back(char((i * 7 + position * 13) ^ (i >> 8)));
        if (padded && (it.length & 1)) out.push_back('\0');
        put32(out, word);
    }
    if (eom) put32(out, 0xFFFFFFFF);
    return out;
}

std::string program_path() { return std::string(S2T_BINARY_DIR) + "/scsi2tap"; }
std::string tool_path(const char* name) { return std::string(S2T_BINARY_DIR) + "/" + name; }

run_result run_program(const run_options& o) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) std::abort();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of the input pipe's write end too, or it would never see
        // end of input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(121);
        // A lone dash means the variable is absent; an empty string sets it to empty.
        if (o.scsimgr == "-") unsetenv("SCSIMGR");
        else setenv("SCSIMGR", o.scsimgr.c_str(), 1);
        setenv("TZ", "UTC", 1);
        if (o.file_size_limit >= 0) {
            // The limit is inherited across exec, so it must be set here, in the child, to leave
            // the test process unrestricted.
            struct rlimit rl{rlim_t(o.file_size_limit), rlim_t(o.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<std::string> words{program_path()};
        words.insert(words.end(), o.args.begin(), o.args.end());
        std::vector<char*> argv;
        // These pointers go into the strings of words, which must therefore be complete before
        // this loop and stay unchanged until exec.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    // While the parent held these write ends, reading the outputs would never reach end of file.
    close(out[1]);
    close(err[1]);
    // A blocking write of long input could stall the parent while the child waits for its own
    // output to be drained.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    run_result r;
    std::size_t sent = 0;
    if (o.input.empty()) close(in[1]), in[1] = -1;
    int open_outputs = 2;
    while (open_outputs > 0 || in[1] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0) fds[n++] = {in[1], POLLOUT, 0};
        // A minute without any activity, or a poll error, ends the exchange; output gathered so
        // far is kept.
        if (poll(fds, n, 60000) <= 0) break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in[1]) {
                ssize_t w = write(in[1], o.input.data() + sent, o.input.size() - sent);
                if (w > 0) sent += std::size_t(w);
                if (w < 0 || sent == o.input.size()) close(in[1]), in[1] = -1;
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                (fds[i].fd == out[0] ? out[0] : err[0]) = -1;
                --open_outputs;
            } else {
                (fds[i].fd == out[0] ? r.out : r.err).append(buf, std::size_t(got));
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal is reported as in a shell, so signal 9 gives 137. The child's own setup
    // failures show as 121 for the folder and 127 for exec.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// The pattern includes the newline straight after the year, so CR LF text has to pass through
// log_lines first.
std::string mask_times(const std::string& text) {
    static const std::regex time_text("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                      "[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n");
    return std::regex_replace(text, time_text, "<TIME>\n");
}

// A line feed without its carriage return replaces the whole result with a message, so a
// comparison fails and shows the offset. A lone carriage return is kept.
std::string log_lines(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            text.push_back('\n');
            ++i;
        } else if (bytes[i] == '\n') {
            return "bare LF at byte " + std::to_string(i);
        } else {
            text.push_back(bytes[i]);
        }
    }
    return text;
}

std::string readable_log(const std::string& bytes) { return mask_times(log_lines(bytes)); }

// Writes one line per item and stops at the first record whose two length words differ or that
// runs past the end. The trailing word is expected directly behind the data, with no pad byte. The
// word 0x80000800 prints as "bad 2048", or as a log record once end of medium has been passed.
std::string describe_image(const std::string& b) {
    std::ostringstream s;
    std::size_t at = 0;
    bool ended = false;
    while (at + 4 <= b.size()) {
        const std::uint32_t w = get32(b, at);
        if (w == 0) {
            s << "tapemark\n";
            at += 4;
            continue;
        }
        if (w == 0xFFFFFFFF) {
            s << "end of medium\n";
            at += 4;
            ended = true;
            continue;
        }
        const std::uint32_t len = w & 0x7FFFFFFF;
        if (at + 8 + len > b.size() || get32(b, at + 4 + len) != w) {
            s << "damaged at " << at << "\n";
            return s.str();
        }
        s << (ended ? "log record " : (w & 0x80000000) ? "bad " : "data ") << len << "\n";
        at += 8 + len;
    }
    if (at != b.size()) s << "trailing " << b.size() - at << " bytes\n";
    return s.str();
}

// Bad blocks are returned like good ones, without their flag, and tapemarks leave no entry. A
// record cut short ends the list, keeping those before it.
std::vector<std::string> record_data(const std::string& b) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 4 <= b.size()) {
        const std::uint32_t w = get32(b, at);
        if (w == 0xFFFFFFFF) break;
        if (w == 0) {
            at += 4;
            continue;
        }
        const std::uint32_t len = w & 0x7FFFFFFF;
        if (at + 8 + len > b.size()) break;
        out.push_back(b.substr(at + 4, len));
        at += 8 + len;
    }
    return out;
}

// A file that cannot be opened reads as an empty string; use file_exists to tell the two apart.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/s2t-e2e-XXXXXX";
    path = mkdtemp(tmpl);
}
temp_dir::~temp_dir() {
    // Write permission is restored first because entries cannot be removed from a folder its owner
    // may not write to.
    std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
}

std::string banner(const std::string& program_name) {
    return "\n                     " + program_name +
           " - Read SCSI Tape to TAP file\n\n"
           "Copies every block of a tape in a SCSI tape drive into a SIMH tape image.\n"
           "Unreadable blocks and tapemarks are kept in the image and named in the log.\n"
           "\n";
}

}  // namespace e2e
