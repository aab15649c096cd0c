#include "bus_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "manager/manager.h"
#include "platform/clock.h"
#include "platform/dos.h"
#include "scsi/aspi.h"

namespace {
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void write(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}
}  // namespace

std::string image_items(const std::vector<int>& items) {
    std::string s;
    for (int it : items) {
        if (it == 0) {
            put32(s, 0);
            continue;
        }
        const std::uint32_t len = std::uint32_t(it < 0 ? -it : it);
        const std::uint32_t word = len | (it < 0 ? 0x80000000u : 0);
        put32(s, word);
        for (std::uint32_t i = 0; i < len; ++i) s.push_back(char(i * 3 + 1));
        put32(s, word);
    }
    put32(s, 0xFFFFFFFF);
    return s;
}

std::string image(unsigned n, unsigned length, unsigned marks) {
    std::vector<int> items(n, int(length));
    items.insert(items.end(), marks, 0);
    return image_items(items);
}

void bus_test::SetUp() {
    char tmpl[] = "/tmp/s2t-bus-XXXXXX";
    dir = mkdtemp(tmpl);
}

void bus_test::TearDown() {
    scsimgr::shutdown();
    std::string ignored;
    scsimgr::set_trace_file("", ignored);
    platform::clock_set_source(nullptr);
    platform::dos_remove_devices();
    aspi_reset_state();
    if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) {
    }
}

void bus_test::bus(const std::string& lines, const std::vector<std::pair<std::string, std::string>>& images) {
    for (const auto& [name, bytes] : images) write(dir + "/" + name, bytes);
    write(dir + "/bus.txt", "trace trace.txt\n" + lines);
    write(dir + "/trace.txt", "");
    scsimgr::shutdown();
    aspi_reset_state();
    static std::string config;
    config = "sim:" + dir + "/bus.txt";
    scsimgr::install(config.c_str());
}

std::vector<std::string> bus_test::trace(const std::string& what) {
    std::ifstream f(dir + "/trace.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);)
        if (line.find(what) != std::string::npos) out.push_back(line);
    return out;
}

void bus_test::clear_trace() {
    std::ofstream f(dir + "/trace.txt", std::ios::trunc);
}
