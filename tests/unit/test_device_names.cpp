// SPDX-License-Identifier: MIT
// Finding a registered device by a name its user knows: its node, its tape
// drive under any of the st driver's names, or a link to either.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/device_names.h"
#include "tests/support/files.h"
#include "tests/support/names.h"

namespace fs = std::filesystem;

namespace {

// Builds a small imitation of /dev in a temporary folder, registers three devices in the
// platform's name table and looks them up by path. The table is reached through free functions and
// is shared by all tests of the process, so each test clears it before adding entries and again
// when it is done. A lookup row gives a path below the folder and the address expected for it,
// written as text so that a miss is simply the empty string. A separate test covers replacing,
// ordering and addressing entries.
struct lookup_case {
    const char* name;
    const char* path;   // below the fake /dev; "" asks for the empty path
    const char* found;  // "ADAPTER:TARGET", or "" for none
};

void PrintTo(const lookup_case& c, std::ostream* os) { *os << c.name; }

// A /dev with a drive (sg1, nst0, st0), a changer (sg3) and a second drive
// (sg5, nst1) on another adapter, and udev's kind of links.
class DeviceNames : public testing::TestWithParam<lookup_case> {
protected:
    void SetUp() override {
        // Empty ordinary files stand in for the device nodes, so the test needs neither a tape
        // drive nor special rights.
        for (const char* node : {"sg1", "nst0", "st0", "sg3", "sg5", "nst1"}) support::write_file(dev / node, "");
        fs::create_directories(dev / "tape/by-id");
        fs::create_directories(dev / "elsewhere");
        // Has the file name of a registered tape node but lies in another folder, so a lookup that
        // compared only the last component would wrongly find the drive.
        support::write_file(dev / "elsewhere/nst0", "");
        // A relative link is resolved from the folder that holds it: two steps up from tape/by-id
        // is the imitation /dev itself.
        fs::create_symlink("../../nst0", dev / "tape/by-id/scsi-HP_Ultrium-nst");
        fs::create_symlink("../../st0", dev / "tape/by-id/scsi-HP_Ultrium");
        fs::create_symlink("sg3", dev / "changer");
        platform::device_names_clear();
        // Only the nst node is registered. The rewinding name st0 has to be found by way of it.
        platform::device_names_add({0, 1, 0, dev / "sg1", "2:0:1:0", dev / "nst0"});
        // A changer has no tape node, hence the empty last field. The "Empty" row checks that an
        // empty path does not match it.
        platform::device_names_add({0, 3, 0, dev / "sg3", "2:0:3:0", ""});
        platform::device_names_add({1, 0, 0, dev / "sg5", "3:0:0:1", dev / "nst1"});
    }
    void TearDown() override { platform::device_names_clear(); }

    support::temp_dir dev;
};

TEST_P(DeviceNames, FindsTheDeviceAPathNames) {
    // The empty path is passed as it is; joined to the folder it would name the folder instead.
    const std::string path = *GetParam().path ? dev / GetParam().path : "";
    const auto d = platform::device_names_find(path);
    const std::string found = d ? std::to_string(d->adapter) + ":" + std::to_string(d->target) : "";
    EXPECT_EQ(found, GetParam().found) << path;
}

// Neither "nst0l" nor "st1" is created in SetUp, so these rows are matched by the drive number in
// the name and not by a file that exists. "nst00" carries a zero too many and matches nothing.
INSTANTIATE_TEST_SUITE_P(Platform, DeviceNames,
                         testing::Values(lookup_case{"SgNode", "sg1", "0:1"},
                                         lookup_case{"NoRewindNode", "nst0", "0:1"},
                                         lookup_case{"RewindingNode", "st0", "0:1"},
                                         lookup_case{"ModeNodeNotPresent", "nst0l", "0:1"},
                                         lookup_case{"OtherAdapter", "st1", "1:0"},
                                         lookup_case{"ByIdLink", "tape/by-id/scsi-HP_Ultrium-nst", "0:1"},
                                         lookup_case{"ByIdLinkToRewinding", "tape/by-id/../by-id/scsi-HP_Ultrium", "0:1"},
                                         lookup_case{"LinkToChanger", "changer", "0:3"},
                                         lookup_case{"UnknownSgNode", "sg9", ""},
                                         lookup_case{"UnknownTape", "nst2", ""},
                                         lookup_case{"NotATapeName", "nst00", ""},
                                         lookup_case{"SameNameElsewhere", "elsewhere/nst0", ""},
                                         lookup_case{"Empty", "", ""}),
                         support::case_name());

// The entries are added out of order, 2:5 before 0:1, and 2:5 is then added again with another
// node: two entries must remain, sorted, with the later node in place.
TEST(DeviceNamesTable, AddReplacesTheEntryAtTheSameAddress) {
    platform::device_names_clear();
    platform::device_names_add({2, 5, 0, "/dev/sg5", "4:0:5:0", ""});
    platform::device_names_add({0, 1, 0, "/dev/sg1", "2:0:1:0", "/dev/nst0"});
    platform::device_names_add({2, 5, 0, "/dev/sg6", "4:0:5:0", "/dev/nst1"});
    const auto all = platform::device_names_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].node, "/dev/sg1") << "ordered by address";
    EXPECT_EQ(all[1].node, "/dev/sg6");
    EXPECT_EQ(platform::device_names_at(2, 5)->tape_node, "/dev/nst1");
    // The third number is part of the address: it is 0 when left out, and asking for 1 finds
    // nothing although 2:5 is registered.
    EXPECT_FALSE(platform::device_names_at(2, 5, 1).has_value());
    platform::device_names_clear();
}

}  // namespace
