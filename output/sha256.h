// SPDX-License-Identifier: MIT
// SHA-256 through OpenSSL's libcrypto (EVP), for the image's checksum file
// and the copy's record.  A running digest is fed bytes as they are written.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct sha256_state {
    void* ctx = nullptr;  // EVP_MD_CTX, owned
};

// Starts a digest; false when libcrypto cannot.
bool sha256_begin(sha256_state& s);
void sha256_add(sha256_state& s, const void* data, std::size_t n);
// The digest as 64 lower-case hex digits; the state is free again.
std::string sha256_finish(sha256_state& s);
// The same as its 32 bytes; false (nothing written) when no digest runs.
bool sha256_finish_bytes(sha256_state& s, std::uint8_t (&out)[32]);
void sha256_discard(sha256_state& s);

// The digest of a whole file read from the start; false (errno) when it
// cannot be read.
bool sha256_of_file(const char* path, std::string& hex);
