/*
 * Turns the date and time fields of FAT directory entries into texts, and into instants for saved
 * copies. decodeDate checks the packed date against the calendar, and brokenDown adds the time and
 * builds the std::tm that both the text and the instant come from; a field that is not a real date
 * or time yields an empty text or no instant.
 */
#include "fs/fat/FatTexts.h"

#include <cstdio>
#include <ctime>

namespace imagrex {

namespace {

struct DosDate {
    int year, month, day;
};

std::optional<DosDate> decodeDate(std::uint16_t date) {
    // Year since 1980 in the top seven bits, month in the next four, day in the low five.
    DosDate d{1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F};
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d.month < 1 || d.month > 12 || d.day < 1) return std::nullopt;
    // Leap years follow the Gregorian rule, so February 29 passes only in such a year.
    bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    int days = kDays[d.month - 1] + (d.month == 2 && leap ? 1 : 0);
    if (d.day > days) return std::nullopt;
    return d;
}

// The broken-down form of a DOS date and time; false when either is not real.
bool brokenDown(std::uint16_t date, std::uint16_t time, std::tm& out) {
    std::optional<DosDate> d = decodeDate(date);
    // Seconds are stored in two-second units: 29 gives 58, while 30 and 31 give 60 and 62, which
    // are refused below.
    int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
    if (!d || hour > 23 || minute > 59 || second > 59) return false;
    out = std::tm{};
    out.tm_year = d->year - 1900;
    out.tm_mon = d->month - 1;
    out.tm_mday = d->day;
    out.tm_hour = hour;
    out.tm_min = minute;
    out.tm_sec = second;
    // -1 lets mktime work out daylight saving from the local rules.
    out.tm_isdst = -1;
    return true;
}

} // namespace

std::string dosDateTimeText(std::uint16_t date, std::uint16_t time) {
    std::tm t;
    if (!brokenDown(date, time, t)) return "";
    return formatTimeText(t);
}

std::string dosDateText(std::uint16_t date) {
    std::optional<DosDate> d = decodeDate(date);
    if (!d) return "";
    char text[32];
    // The text is month/day/year with a trailing space.
    std::snprintf(text, sizeof text, "%02d/%02d/%d ", d->month, d->day, d->year);
    return text;
}

std::optional<UnixTime> dosInstant(std::uint16_t date, std::uint16_t time, std::uint8_t hundredths) {
    std::tm t;
    if (!brokenDown(date, time, t)) return std::nullopt;
    std::time_t seconds = std::mktime(&t);
    if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
    UnixTime instant;
    instant.seconds = static_cast<std::int64_t>(seconds);
    // Hundredths up to 199 may carry a whole second: 150 adds 1 s and 500000000 ns; 200 and above
    // are ignored.
    if (hundredths < 200) {
        instant.seconds += hundredths / 100;
        instant.nanoseconds = std::int64_t(hundredths % 100) * 10000000;
    }
    return instant;
}

std::string fatAttributeText(std::uint8_t attributes) {
    std::string text;
    // Only read-only (0x01), hidden (0x02), system (0x04) and archive (0x20) give text; the
    // volume-label and directory bits add nothing.
    if (attributes & 0x01) text += "-R";
    if (attributes & 0x02) text += "-H";
    if (attributes & 0x04) text += "-S";
    if (attributes & 0x20) text += "-A";
    return text;
}

} // namespace imagrex
