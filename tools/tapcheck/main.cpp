// tapcheck: checks a .tap image item by item and tells its structure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tapcheck/tap_walk.h"

namespace {

constexpr int kSound = 0, kDamaged = 1, kUnfinished = 2, kNoLog = 3, kTrouble = 4;

const char kHelp[] =
    "usage: tapcheck [-q] [-u] [-l] IMAGE.tap\n"
    "\n"
    "Walks a SIMH magnetic tape image, checks both length words of every record,\n"
    "and lists its structure as scsi2tap's log words it: run lines \"N x SIZE bytes\",\n"
    "\"Tapemark hit at block N\", \"Medium error hit at block N\" for error records,\n"
    "the end-of-medium word and a log record behind it.  Tells whether odd-length\n"
    "records carry a pad byte (standard SIMH) or not (scsi2tap's own images).\n"
    "\n"
    "  -q, --quiet       no listing; only a problem is named (on the error stream)\n"
    "  -u, --unfinished  accept an image without its end-of-medium word (a copy\n"
    "                    that was cut short) when it is made of whole items\n"
    "  -l, --log         print the log record behind the end-of-medium word, as\n"
    "                    stored (CR LF line ends), instead of the listing\n"
    "  -h, --help        this text\n"
    "\n"
    "Exit status: 0 sound; 1 damaged (the message gives the byte offset);\n"
    "2 whole items but no end-of-medium word (0 with -u); 3 -l given but the\n"
    "image holds no log record; 4 bad usage or the file cannot be read.\n";

// Reads through a window, so that an image of short records costs few calls.
class file_reader {
public:
    explicit file_reader(int fd) : fd_(fd), window_(64 * 1024) {}

    bool read(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        if (n > window_.size()) return read_direct(offset, into, n);
        if (offset < start_ || offset + n > start_ + filled_) {
            start_ = offset;
            filled_ = 0;
            while (filled_ < window_.size()) {
                ssize_t got = ::pread(fd_, window_.data() + filled_, window_.size() - filled_, off_t(start_ + filled_));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) break;
                filled_ += std::size_t(got);
            }
            if (filled_ < n) return false;
        }
        std::memcpy(into, window_.data() + (offset - start_), n);
        return true;
    }

    bool read_direct(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd_, into + done, n - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += std::size_t(got);
        }
        return true;
    }

private:
    int fd_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

const char* convention_text(tapcheck::odd_records c) {
    switch (c) {
    case tapcheck::odd_records::unpadded:
        return "odd-length records unpadded (as scsi2tap writes them)";
    case tapcheck::odd_records::padded:
        return "odd-length records padded (standard SIMH)";
    case tapcheck::odd_records::none:
        break;
    }
    return "no odd-length records (reads the same padded or unpadded)";
}

std::string counted(std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string counts(const tapcheck::walk_result& r) {
    return counted(r.data_records, "data record") + ", " + counted(r.error_records, "error record") + ", " +
           counted(r.tapemarks, "tapemark");
}

int usage_error(const char* why) {
    std::fprintf(stderr, "tapcheck: %s\n\n%s", why, kHelp);
    return kTrouble;
}

}  // namespace

int main(int argc, char** argv) {
    bool quiet = false, unfinished_ok = false, print_log = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-q" || a == "--quiet") quiet = true;
        else if (a == "-u" || a == "--unfinished") unfinished_ok = true;
        else if (a == "-l" || a == "--log") print_log = true;
        else if (a == "-h" || a == "--help") {
            std::fputs(kHelp, stdout);
            return kSound;
        } else if (a.size() > 1 && a[0] == '-') return usage_error(("unknown option " + a).c_str());
        else if (path) return usage_error("one image at a time");
        else path = argv[i];
    }
    if (!path) return usage_error("no image named");

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        std::fprintf(stderr, "tapcheck: cannot open %s: %s\n", path, std::strerror(errno));
        return kTrouble;
    }
    file_reader reader(fd);
    const bool listing = !quiet && !print_log;
    const tapcheck::walk_result r = tapcheck::walk(
        std::uint64_t(st.st_size),
        [&reader](std::uint64_t offset, std::uint8_t* into, std::size_t n) { return reader.read(offset, into, n); },
        [listing](const std::string& line) {
            if (listing) std::printf("%s\n", line.c_str());
        });
    std::fflush(stdout);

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
        if (print_log) {
            std::fprintf(stderr, "tapcheck: %s: no end-of-medium word, so no log record\n", path);
            return kNoLog;
        }
        if (!quiet || !unfinished_ok)
            std::fprintf(unfinished_ok ? stdout : stderr,
                         "%s%s: unfinished: whole items up to byte %llu but no end-of-medium word; %s; %s\n",
                         unfinished_ok ? "" : "tapcheck: ", path, static_cast<unsigned long long>(r.whole_end),
                         counts(r).c_str(), convention_text(r.convention));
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
        for (std::uint64_t done = 0; done < r.log_length;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(chunk.size(), r.log_length - done));
            if (!reader.read_direct(r.log_offset + done, chunk.data(), n)) {
                std::fprintf(stderr, "tapcheck: %s: cannot read the log record\n", path);
                return kTrouble;
            }
            std::fwrite(chunk.data(), 1, n, stdout);
            done += n;
        }
        return std::fflush(stdout) == 0 ? kSound : kTrouble;
    }
    if (!quiet)
        std::printf("%s: sound: %s, end-of-medium word%s; %s\n", path, counts(r).c_str(),
                    r.log_record ? ", log record" : "", convention_text(r.convention));
    return kSound;
}
