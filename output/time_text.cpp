// SPDX-License-Identifier: MIT
#include "output/time_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Turns seconds into a local-time text of fixed width and back again. Formatting takes its day and
// month names from its own tables, and parsing accepts that layout with or without the line end.
void format_time_text(std::int64_t seconds, char* out) {
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The year must fit four digits to keep the text at 25 characters; the placeholder has the
    // same length.
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
        std::snprintf(out, kTimeTextSize, "??? ??? ?? ??:??:?? ????\n");
        return;
    }
    std::snprintf(out, kTimeTextSize, "%s %s %02d %02d:%02d:%02d %04d\n", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}

bool parse_time_text(const char* text, std::int64_t& seconds) {
    std::tm tm{};
    // strptime's names are the C locale's, which format_time_text writes.
    const char* end = ::strptime(text, "%a %b %d %H:%M:%S %Y", &tm);
    if (end == nullptr || (*end != '\0' && std::strcmp(end, "\n") != 0)) return false;
    // Lets mktime work out whether summer time applied; a 0 would declare standard time.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1)) return false;
    seconds = std::int64_t(t);
    return true;
}
