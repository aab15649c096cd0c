// SPDX-License-Identifier: MIT
// tapcheck --files and -x over tape files the real tools made: tar -b 20 in
// each of its formats, cpio in each of its own, gzip, bzip2; with ANSI and
// IBM label groups around them, written here.  The tools run as an
// archivist would run them; mktap puts their output on the tape.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/support/tape_labels.h"
#include "tests/support/files.h"
#include "tests/support/names.h"
#include "tests/support/process.h"

using json = nlohmann::json;
using support::outcome;
using support::temp_dir;

namespace {

outcome sh(const std::string& script, const std::string& cwd) {
    support::command c;
    c.argv = {"sh", "-c", script};
    c.cwd = cwd;
    return support::run(c);
}

bool have(const std::string& program) { return sh("command -v " + program, "").status == 0; }

// A folder of files to archive: text, a binary file, a subfolder.
void make_tree(const std::string& dir) {
    ASSERT_EQ(sh("mkdir -p src/sub && seq 1 4000 > src/numbers.txt && head -c 30000 /dev/urandom > src/sub/noise.bin"
                 " && printf 'a short note\\n' > src/sub/note.txt",
                 dir)
                  .status,
              0);
}

struct archive_case {
    const char* name;
    const char* program;  // what must be installed
    const char* script;   // writes OUT in the folder holding src/
    unsigned block;       // the records' length on tape
    const char* kind;
};
void PrintTo(const archive_case& c, std::ostream* os) { *os << c.name; }

class RealArchives : public testing::TestWithParam<archive_case> {};

// Each archive as the second tape file, behind ANSI header labels and
// before the trailer labels: --files names all three, and the labels' name
// of the archive.
TEST_P(RealArchives, AreNamedByTapcheckFiles) {
    const archive_case& c = GetParam();
    if (!have(c.program)) GTEST_SKIP() << c.program << " is not installed";
    temp_dir dir;
    make_tree(dir.path);
    const outcome made = sh(c.script, dir.path);
    ASSERT_EQ(made.status, 0) << made.err;
    support::write_file(dir / "hdr", labels::ansi_header("ABC123", "BACKUP.ARC", 1));
    support::write_file(dir / "eof", labels::ansi_trailer("BACKUP.ARC", 1, 1));
    const std::string image = dir / "t.tap";
    const outcome mk = support::run(support::tool(
        "mktap", {image, "file:80:" + (dir / "hdr"), "tm", "file:" + std::to_string(c.block) + ":" + (dir / "OUT"),
                  "tm", "file:80:" + (dir / "eof"), "tm", "tm", "eom"}));
    ASSERT_EQ(mk.status, 0) << mk.err;

    const outcome r = support::run(support::tool("tapcheck", {"--json", image}));
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["volume_serial"], "ABC123");
    ASSERT_EQ(j["files"].size(), 4u);
    EXPECT_EQ(j["files"][0]["kind"], "ansi_labels");
    EXPECT_EQ(j["files"][1]["kind"], c.kind);
    EXPECT_EQ(j["files"][1]["label_name"], "BACKUP.ARC");
    EXPECT_EQ(j["files"][1]["block_sizes"][0]["size"], c.block);
    EXPECT_EQ(j["files"][2]["kind"], "ansi_labels");
    EXPECT_EQ(j["files"][2]["labels"][0]["id"], "EOF1");
    EXPECT_EQ(j["files"][3]["kind"], "empty");

    const outcome rows = support::run(support::tool("tapcheck", {"--files", image}));
    ASSERT_EQ(rows.status, 0) << rows.err;
    EXPECT_NE(rows.out.find("volume_serial=ABC123"), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("named \"BACKUP.ARC\" by its labels"), std::string::npos) << rows.out;
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RealArchives,
    testing::Values(
        archive_case{"TarGnu", "tar", "tar -b 20 -cf OUT src", 10240, "tar_gnu"},
        archive_case{"TarUstar", "tar", "tar -b 20 --format=ustar -cf OUT src", 10240, "tar_ustar"},
        archive_case{"TarPax", "tar", "tar -b 20 --format=pax -cf OUT src", 10240, "tar_pax"},
        archive_case{"TarV7", "tar", "tar -b 20 --format=v7 -cf OUT src", 10240, "tar_v7"},
        archive_case{"CpioNewc", "cpio", "find src | cpio -o -H newc > OUT 2>/dev/null", 5120, "cpio_newc"},
        archive_case{"CpioCrc", "cpio", "find src | cpio -o -H crc > OUT 2>/dev/null", 5120, "cpio_crc"},
        archive_case{"CpioOdc", "cpio", "find src | cpio -o -H odc > OUT 2>/dev/null", 5120, "cpio_odc"},
        archive_case{"CpioBinary", "cpio", "find src | cpio -o -H bin > OUT 2>/dev/null", 5120, "cpio_binary"},
        archive_case{"TarGzip", "gzip", "tar -cf - src | gzip -9 > OUT", 10240, "gzip"},
        archive_case{"TarBzip2", "bzip2", "tar -cf - src | bzip2 > OUT", 10240, "bzip2"},
        archive_case{"TarXz", "xz", "tar -cf - src | xz > OUT", 10240, "xz"},
        archive_case{"Text", "seq", "seq 1 2000 > OUT", 800, "ascii_text"}),
    support::case_name());

// -x: each data file under the name its labels give it, made safe and kept
// apart from every other; SHA256SUMS that sha256sum -c passes.
TEST(Extract, NamesFilesFromTheirLabelsAndWritesAManifest) {
    if (!have("tar") || !have("sha256sum")) GTEST_SKIP() << "tar and sha256sum are needed";
    temp_dir dir;
    make_tree(dir.path);
    ASSERT_EQ(sh("tar -b 20 -cf a.tar src && tar -b 20 -cf b.tar src/sub", dir.path).status, 0);
    support::write_file(dir / "h1", labels::ansi_header("ABC123", "SOURCES.TAR", 1));
    support::write_file(dir / "t1", labels::ansi_trailer("SOURCES.TAR", 1, 3));
    // The same identifier again, in other letter case: no file is overwritten.
    support::write_file(dir / "h2", labels::ansi_header("", "sources.tar", 2));
    support::write_file(dir / "t2", labels::ansi_trailer("sources.tar", 2, 1));
    // An identifier that points out of the folder.
    support::write_file(dir / "h3", labels::ansi_header("", "../../OUT", 3));
    support::write_file(dir / "t3", labels::ansi_trailer("../../OUT", 3, 1));
    support::write_file(dir / "ibm", labels::ibm_header("XYZ789", "SYS1.NOTES"));
    support::write_file(dir / "note", "no labels in front of this one\n");
    const std::string image = dir / "t.tap";
    const outcome mk = support::run(support::tool(
        "mktap", {image, "file:80:" + (dir / "h1"), "tm", "file:10240:" + (dir / "a.tar"), "tm",
                  "file:80:" + (dir / "t1"), "tm", "file:80:" + (dir / "h2"), "tm", "file:10240:" + (dir / "b.tar"),
                  "tm", "file:80:" + (dir / "t2"), "tm", "file:80:" + (dir / "h3"), "tm", "file:31:" + (dir / "note"),
                  "tm", "file:80:" + (dir / "t3"), "tm", "file:80:" + (dir / "ibm"), "tm", "file:31:" + (dir / "note"),
                  "tm", "tm", "eom"}));
    ASSERT_EQ(mk.status, 0) << mk.err;
    const std::string out = dir / "out";
    const outcome r = support::run(support::tool("tapcheck", {"-x", out, image}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(support::read_file(out + "/SOURCES.TAR"), support::read_file(dir / "a.tar"));
    EXPECT_EQ(support::read_file(out + "/sources.tar.file0005"), support::read_file(dir / "b.tar"));
    EXPECT_EQ(support::read_file(out + "/_._.._OUT"), support::read_file(dir / "note"));
    EXPECT_EQ(support::read_file(out + "/SYS1.NOTES"), support::read_file(dir / "note"));
    // The labels themselves keep their numbers.
    EXPECT_EQ(support::read_file(out + "/file0001.bin").size(), 240u);
    EXPECT_NE(r.out.find("(its labels' file identifier \"SOURCES.TAR\")"), std::string::npos) << r.out;
    const outcome sums = sh("sha256sum -c --strict SHA256SUMS", out);
    EXPECT_EQ(sums.status, 0) << sums.out << sums.err;
    // Every file written is in the manifest, and nothing outside the folder is.
    EXPECT_EQ(sh("test $(ls | grep -vc SHA256SUMS) -eq $(wc -l < SHA256SUMS)", out).status, 0);
    EXPECT_NE(sh("test -e ../../OUT || test -e ../OUT", out).status, 0);
}

}  // namespace
