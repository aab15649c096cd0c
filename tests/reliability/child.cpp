/*
 * Starts a program with its standard streams tied to the test and steers it until it ends. The
 * constructor forks and executes it; send() and signal() act on it while it runs, and pump() is
 * the one place that reads output, gathering it in r_ for wait_until() and finish(). A descriptor
 * of -1 marks a closed stream, and reaped_ means that the pid has been waited for and must not be
 * signalled again, as the system may reuse it.
 */
#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rel {

namespace {
using steady = std::chrono::steady_clock;

double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }
}  // namespace

child::child(const spawn_options& o) {
    // Feeding a program that has ended must fail a write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of programs started later: a stray copy of the input's
    // write end would hold off the end of file that close_input() is to bring. The copies that
    // dup2() makes in the child do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    if (o.stderr_terminal) {
        // The terminal's far end stands in for a pipe's read end.
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) throw std::runtime_error("pty");
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) throw std::runtime_error("pty");
    } else if (pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe");
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(121);
        for (const auto& [name, value] : o.env) {
            if (value == "-") unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        // The test's own handlers and mask must not reach the program.
        for (int s : {SIGINT, SIGTERM, SIGXFSZ, SIGPIPE}) std::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (o.file_size_limit >= 0) {
            struct rlimit rl{rlim_t(o.file_size_limit), rlim_t(o.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char*> argv;
        for (const auto& w : o.argv) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Had the test kept out[1] or err[1] open, reading would not reach end of file and finish()
    // would wait until its time ran out.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

child::~child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// A pipe may take only part of the text, so the rest is offered again. A failed write, as to a
// program that has ended, silently drops what remains.
void child::send(const std::string& text) {
    std::size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
        ssize_t w = write(in_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += std::size_t(w);
    }
}

void child::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void child::signal(int sig) {
    if (!reaped_) kill(pid_, sig);
}

void child::pump(int timeout_ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
        // With both outputs closed there is nothing to poll; the sleep keeps wait_until() from
        // spinning.
        if (timeout_ms > 0) usleep(useconds_t(timeout_ms) * 1000);
        return;
    }
    if (poll(fds, nfds_t(n), timeout_ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        char buf[65536];
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        int& fd = fds[i].fd == out_ ? out_ : err_;
        std::string& text = fds[i].fd == out_ ? r_.out : r_.err;
        // An error ends the stream just as end of file does: on Linux a pseudo-terminal whose
        // other side is closed reports EIO, not 0 bytes.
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
    while (!ready()) {
        if (since(start) > seconds) return false;
        pump(1);
    }
    return true;
}

outcome child::finish(double seconds) {
    close_input();
    const auto start = steady::now();
    while (out_ >= 0 || err_ >= 0) {
        if (since(start) > seconds) {
            kill(pid_, SIGKILL);
            r_.timed_out = true;
            break;
        }
        pump(20);
    }
    int st = 0;
    while (!reaped_) {
        // Closed outputs do not prove that the program has ended, so it is polled against the same
        // deadline; once SIGKILL is sent, the wait may block.
        pid_t got = waitpid(pid_, &st, r_.timed_out ? 0 : WNOHANG);
        if (got == pid_) {
            reaped_ = true;
            break;
        }
        if (got < 0 && errno != EINTR) break;
        if (since(start) > seconds && !r_.timed_out) {
            kill(pid_, SIGKILL);
            r_.timed_out = true;
        }
        usleep(1000);
    }
    r_.signalled = WIFSIGNALED(st);
    // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137.
    r_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r_;
}

outcome run(const spawn_options& o, const std::string& input, double seconds) {
    child c(o);
    c.send(input);
    return c.finish(seconds);
}

}  // namespace rel
