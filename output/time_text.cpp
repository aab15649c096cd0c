// SPDX-License-Identifier: MIT
#include "output/time_text.h"

#include <cstdio>
#include <ctime>

void format_time_text(std::int64_t seconds, char* out) {
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
        std::snprintf(out, kTimeTextSize, "??? ??? ?? ??:??:?? ????\n");
        return;
    }
    std::snprintf(out, kTimeTextSize, "%s %s %02d %02d:%02d:%02d %04d\n", days[tm.tm_wday % 7], months[tm.tm_mon % 12],
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
}
