// SPDX-License-Identifier: MIT
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

// Starts a program as a child process, feeds its input and gathers its output and exit status
// within a time limit. The constructor of child sets up the pipes and forks; from then on pump()
// moves the data, called by send(), wait_until() and finish(). finish() pumps until the streams
// are closed and then reaps the process, while the destructor kills a child that was not reaped.
// For scsi2tap runs with a working directory, record_watch copies the .json files that appeared or
// changed into S2T_RECORDS_DIR.
extern char** environ;

namespace support {

namespace {

using steady = std::chrono::steady_clock;

double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// The environment the child gets: the test's own with the command's changes.
std::vector<std::string> environment_for(const command& c) {
    // A map keeps one entry per name, so a change replaces the inherited value instead of standing
    // beside it. The split is at the first equals sign: A=b=c is the variable A with the value
    // b=c.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // An entry without a value removes the variable from the child's environment.
    for (const auto& [name, value] : c.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into the strings of `words`, which must outlive them and stay unchanged. The
// closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> p;
    for (auto& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

namespace fs = std::filesystem;

// The .json files below `dir`, each with its inode and mtime: a record
// written again is renamed into place, so either changes.
std::vector<std::pair<std::string, std::pair<unsigned long, long long>>> json_files(const std::string& dir) {
    std::vector<std::pair<std::string, std::pair<unsigned long, long long>>> out;
    std::error_code ec;
    // An error ends the walk, so a directory that does not exist gives an empty list.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".json") continue;
        struct stat st{};
        if (::stat(it->path().c_str(), &st) != 0) continue;
        out.push_back({it->path().string(),
                       {static_cast<unsigned long>(st.st_ino), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec}});
    }
    return out;
}

// The running test's name, fit for a file name.
std::string test_label() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = t != nullptr ? std::string(t->test_suite_name()) + "." + t->name() : "outside-a-test";
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') ch = '_';
    return name.substr(0, 120);
}

}  // namespace

record_watch::record_watch(const std::string& dir) : dir_(dir), before_(json_files(dir)), done_(false) {}

void record_watch::collect() {
    // Both finish() and the destructor of child come here; only the first call copies.
    if (done_) return;
    done_ = true;
    static unsigned serial = 0;
    const std::string into = S2T_RECORDS_DIR;
    std::error_code ec;
    fs::create_directories(into, ec);
    for (const auto& [path, id] : json_files(dir_)) {
        bool seen = false;
        // Path, inode and mtime must all match for a file to count as old, so a record rewritten
        // under the same name is collected again.
        for (const auto& [was, was_id] : before_) seen = seen || (was == path && was_id == id);
        if (seen) continue;
        const std::string leaf = fs::path(path).filename().string();
        // The process id and the serial number keep records with the same file name apart, between
        // test processes and within one.
        const std::string name = test_label() + "-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "-" + leaf;
        // Copied whole before it is named: the check may run beside other tests.
        const std::string temp = into + "/." + name + ".part";
        if (fs::copy_file(path, temp, fs::copy_options::overwrite_existing, ec)) fs::rename(temp, into + "/" + name, ec);
    }
}

std::string built(const std::string& name) { return std::string(S2T_BINARY_DIR) + "/" + name; }

command scsi2tap(std::vector<std::string> args, const std::string& scsimgr, const std::string& cwd) {
    command c;
    c.argv = {built("scsi2tap")};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {{"SCSIMGR", scsimgr}, {"TZ", "UTC"}};
    c.cwd = cwd;
    return c;
}

command tool(const std::string& name, std::vector<std::string> args) {
    command c;
    c.argv = {built(name)};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}

child::child(const command& c) {
    if (c.argv.empty()) throw std::invalid_argument("a command without argv[0]");
    // Feeding a program that has ended must fail a write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    // Everything the child needs is made before the fork: the test process
    // may run other threads (a manager's back-end), and the child only execs.
    // A run of scsi2tap in a directory of the test's own: its records are kept.
    if (c.argv[0] == built("scsi2tap") && !c.cwd.empty()) records_ = record_watch(c.cwd);
    std::vector<std::string> argv = c.argv, env = environment_for(c);
    std::vector<char*> argp = pointers(argv), envp = pointers(env);
    const bool search = c.argv[0].find('/') == std::string::npos;
    struct rlimit limit{rlim_t(c.file_size_limit), rlim_t(c.file_size_limit)};
    static const char kCannot[] = "cannot start the program\n";

    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of the started program. If it inherited the write end of
    // its own input, it would never see the end of that input.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (c.stderr_terminal) {
        // The terminal's far end stands in for a pipe's read end.
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) throw std::runtime_error("pty");
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) throw std::runtime_error("pty");
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in
        // the program.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // _exit leaves out the exit handlers and stdio buffers that the fork copied from the test.
        // Status 121 marks a failed chdir, 127 a failed exec.
        if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) _exit(121);
        // The test's own dispositions and mask must not reach the program.
        for (int s : {SIGINT, SIGTERM, SIGXFSZ, SIGPIPE}) std::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (c.file_size_limit >= 0) setrlimit(RLIMIT_FSIZE, &limit);
        // A name without a slash is looked up in the test's own PATH; envp only becomes the
        // environment of the program found.
        if (search) execvpe(argp[0], argp.data(), envp.data());
        else execve(argp[0], argp.data(), envp.data());
        // Reached only when exec failed, as a successful one does not return.
        [[maybe_unused]] ssize_t n = write(2, kCannot, sizeof kCannot - 1);
        _exit(127);
    }
    // While the parent held the child's write ends, reading the output would never come to its
    // end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // A blocking write of a large input could stop the test while the child waits for its output
    // to be read, and neither would go on.
    fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
}

child::~child() {
    for (int fd : {in_, out_, err_})
        if (fd >= 0) close(fd);
    // Killing comes before the wait, which could otherwise last as long as the child runs; the
    // wait leaves no zombie behind.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    records_.collect();
}

void child::send(const std::string& text) {
    if (in_ < 0) return;
    pending_ += text;
    // Writes what the pipe takes at once; the rest stays in pending_ for later calls of pump().
    pump(0);
}

void child::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    pending_.clear();
}

void child::signal(int sig) {
    // After reaping, the system may give the process id to another process.
    if (!reaped_) kill(pid_, sig);
}

void child::pump(int timeout_ms) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    // Input is watched only while something is pending: an empty pipe is always writable and would
    // make poll return at once each time.
    if (in_ >= 0 && !pending_.empty()) fds[n++] = {in_, POLLOUT, 0};
    if (n == 0) {
        // With nothing left to watch, sleeping keeps the callers' loops from spinning.
        if (timeout_ms > 0) usleep(useconds_t(timeout_ms) * 1000);
        return;
    }
    if (poll(fds, n, timeout_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == in_) {
            const ssize_t w = write(in_, pending_.data(), pending_.size());
            if (w > 0) pending_.erase(0, std::size_t(w));
            else if (w < 0 && errno != EAGAIN && errno != EINTR) close_input();  // the child closed it
            // Once finish() has been called, the input is closed as soon as its last byte is
            // written, which shows the child the end of its input.
            if (pending_.empty() && input_closing_) close_input();
            continue;
        }
        char buf[65536];
        const ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        int& fd = fds[i].fd == out_ ? out_ : err_;
        std::string& text = fds[i].fd == out_ ? r_.out : r_.err;
        // Zero is the end of the stream. An error counts as the end too: on Linux a terminal whose
        // other side has closed gives EIO.
        if (got <= 0) {
            close(fd);
            fd = -1;
        } else {
            text.append(buf, std::size_t(got));
        }
    }
}

bool child::wait_until(const std::function<bool()>& ready, double seconds) {
    const auto start = steady::now();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of 0 seconds.
    while (!ready()) {
        if (since(start) > seconds) return false;
        pump(1);
    }
    return true;
}

outcome child::finish(double seconds) {
    input_closing_ = true;
    // Input still pending stays open here; pump() closes it after the last byte.
    if (pending_.empty()) close_input();
    const auto start = steady::now();
    while (out_ >= 0 || err_ >= 0 || in_ >= 0) {
        if (since(start) > seconds) {
            kill(pid_, SIGKILL);
            r_.timed_out = true;
            close_input();
            break;
        }
        pump(20);
    }
    // Output closed but the process still running: give it the rest of its time.
    int st = 0;
    while (!reaped_) {
        // Without a timeout this only looks, so the limit below can still take effect. After
        // SIGKILL it may block, because the process is sure to end.
        const pid_t got = waitpid(pid_, &st, r_.timed_out ? 0 : WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            break;
        }
        if (got < 0 && errno != EINTR) break;
        // This covers a program that closed its streams but runs on. The time counts from the
        // start of finish(), so both loops share one limit.
        if (since(start) > seconds && !r_.timed_out) {
            kill(pid_, SIGKILL);
            r_.timed_out = true;
        }
        usleep(1000);
    }
    records_.collect();
    r_.signalled = WIFSIGNALED(st);
    // An exit code and a death by signal share this field; `signalled` tells which of them it
    // holds.
    r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : killed_by(WTERMSIG(st));
    return r_;
}

outcome run(const command& c, const std::string& input, double seconds) {
    child p(c);
    // Input larger than the pipe is no obstacle: finish() goes on writing it while it reads the
    // output.
    p.send(input);
    return p.finish(seconds);
}

int run_tapcheck(const std::string& image, std::vector<std::string> flags) {
    flags.push_back(image);
    return run(tool("tapcheck", flags)).status;
}

}  // namespace support
