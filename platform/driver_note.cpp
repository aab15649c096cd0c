// SPDX-License-Identifier: MIT
#include "platform/driver_note.h"

#include <mutex>

namespace platform {
namespace {
std::mutex lock;
std::string note;
}  // namespace

void driver_note_set(std::string text) {
    std::lock_guard<std::mutex> guard(lock);
    note = std::move(text);
}

std::string driver_note() {
    std::lock_guard<std::mutex> guard(lock);
    return note;
}

std::string redact_credentials(std::string_view entry) {
    std::string text(entry);
    const std::size_t at = text.rfind('@');
    if (at == std::string::npos) return text;
    // Credentials run from the authority's start (behind "//", or the
    // entry's start when the scheme is mistyped past recognition) to the
    // last '@'.
    const std::size_t slashes = text.rfind("//", at);
    const std::size_t start = slashes == std::string::npos ? 0 : slashes + 2;
    const std::string_view user = std::string_view(text).substr(start, at - start);
    if (user.find_first_of(":%") != std::string_view::npos) text = text.substr(0, start) + "***" + text.substr(at);
    return text;
}

}  // namespace platform
