// SPDX-License-Identifier: MIT
// Label groups for the tests' tapes: ANSI labels in ASCII, IBM labels in
// EBCDIC, each record 80 bytes, as a labelled tape holds them.
#pragma once
#include <cstdio>
#include <string>

namespace labels {

inline std::string padded(std::string s) {
    s.resize(80, ' ');
    return s;
}

// VOL1 (when `volume` is given), HDR1 and HDR2 of a file called `file`.
inline std::string ansi_header(const std::string& volume, const std::string& file, int sequence) {
    char seq[8];
    std::snprintf(seq, sizeof seq, "%04d", sequence % 10000);
    std::string id = file;
    id.resize(17, ' ');
    std::string vol;
    if (!volume.empty()) vol = padded("VOL1" + volume + std::string(27, ' ') + "ARCHIVES");
    return vol + padded("HDR1" + id + "ABC123" + "0001" + seq + "000100 87045 00000 000000SCSI2TAPTEST") +
           padded("HDR2F1024000080");
}

// EOF1 and EOF2 of the same file.
inline std::string ansi_trailer(const std::string& file, int sequence, int blocks) {
    char seq[8], count[8];
    std::snprintf(seq, sizeof seq, "%04d", sequence % 10000);
    std::snprintf(count, sizeof count, "%06d", blocks % 1000000);
    std::string id = file;
    id.resize(17, ' ');
    return padded("EOF1" + id + "ABC123" + "0001" + seq + "000100 87045 00000 " + count + "SCSI2TAPTEST") +
           padded("EOF2F1024000080");
}

// Letters, digits, blanks and '.' in EBCDIC (code page 037).
inline std::string ebcdic(const std::string& ascii) {
    std::string out;
    for (const char c : ascii) {
        unsigned char e = 0x6F;
        if (c == ' ') e = 0x40;
        else if (c == '.') e = 0x4B;
        else if (c >= '0' && c <= '9') e = static_cast<unsigned char>(0xF0 + (c - '0'));
        else if (c >= 'A' && c <= 'I') e = static_cast<unsigned char>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') e = static_cast<unsigned char>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') e = static_cast<unsigned char>(0xE2 + (c - 'S'));
        out += char(e);
    }
    return out;
}

// An IBM volume's VOL1 and a data set's HDR1 HDR2, in EBCDIC.
inline std::string ibm_header(const std::string& volume, const std::string& dataset) {
    std::string id = dataset;
    id.resize(17, ' ');
    return ebcdic(padded("VOL1" + volume + std::string(31, ' ') + "OPERATIONS") +
                  padded("HDR1" + id + volume + "00010001") + padded("HDR2F0800000080"));
}

}  // namespace labels
