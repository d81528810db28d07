/*
 * Turns byte counts, FILETIMEs and Unix instants into the display and ISO 8601 texts of the file
 * lists, parses the ISO text back into a FILETIME, and escapes names for JSON and for
 * tab-separated fields. Every time text passes through a FILETIME: unixTimeText and unixIsoText
 * convert an instant with fileTimeOf first, and fileTimeText and fileTimeIsoText split it with
 * fileTimeToUnix, so the same range limits and the rule that 0 means no time hold everywhere.
 * Local texts follow the process time zone, which pinLocalTimeZone fixes once for the run.
 */
#include "core/TextFormat.h"

#include "core/NumberText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>

namespace imagrex {

namespace {
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 1970-01-01 in FILETIME ticks

// Appends a non-negative value with at least WIDTH digits, zeros in front.
void appendDigits(std::string& text, int value, int width) {
    char digits[12];
    int n = 0;
    // A negative value is written as 0 and padded like any other; digits are gathered lowest first
    // and emitted in reverse below.
    unsigned v = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 11);
    // Example: value 7 with width 2 gathers one digit, so one '0' goes in front, giving "07"; a
    // value wider than width is never cut.
    for (int i = n; i < width; ++i) text += '0';
    while (n > 0) text += digits[--n];
}

std::string twoDigits(int value) {
    std::string text;
    appendDigits(text, value, 2);
    return text;
}
} // namespace

// The thresholds are powers of two: 1023 stays "1023 Bytes", while 1536 is 1.5 KiB, which
// fixedText prints with two decimals as the header describes ("1.50 KB"). Negative counts fall
// through to the Bytes form.
std::string formatSizeText(std::int64_t bytes) {
    constexpr double kKiB = 1024.0, kMiB = kKiB * 1024.0, kGiB = kMiB * 1024.0;
    double value = static_cast<double>(bytes);
    if (bytes >= (std::int64_t(1) << 30)) return fixedText(value / kGiB, 2) + " GB";
    if (bytes >= (std::int64_t(1) << 20)) return fixedText(value / kMiB, 2) + " MB";
    if (bytes >= (std::int64_t(1) << 10)) return fixedText(value / kKiB, 2) + " KB";
    return integerText(bytes) + " Bytes";
}

std::string formatTimeText(const std::tm& local) {
    int hour = local.tm_hour;
    const char* half = hour >= 12 ? "PM" : "AM";
    if (hour == 0) hour = 12;
    else if (hour > 12) hour -= 12;
    // tm counts months from 0 and years from 1900, hence the +1 and +1900; two spaces separate the
    // date from the time.
    return twoDigits(local.tm_mon + 1) + "/" + twoDigits(local.tm_mday) + "/" + integerText(local.tm_year + 1900) + "  " +
           twoDigits(hour) + ":" + twoDigits(local.tm_min) + " " + half;
}

UnixTime fileTimeToUnix(std::uint64_t fileTime) {
    // The top bit is masked so the tick count fits a signed 64-bit value before the epoch is
    // subtracted; instants before 1970 come out negative.
    std::int64_t ticks = static_cast<std::int64_t>(fileTime & 0x7FFFFFFFFFFFFFFFull) - kFileTimeUnixEpoch;
    UnixTime t;
    t.seconds = ticks / 10000000;
    t.nanoseconds = (ticks % 10000000) * 100;
    // Division truncates toward zero, so a negative remainder borrows one second: one tick before
    // 1970 gives ticks -1, seconds 0 and nanoseconds -100, corrected to seconds -1 and nanoseconds
    // 999999900.
    if (t.nanoseconds < 0) {
        t.nanoseconds += 1000000000;
        t.seconds -= 1;
    }
    return t;
}

namespace {
// The FILETIME of an instant; 0 (no text) before 1601 or past what a FILETIME holds.
std::uint64_t fileTimeOf(const std::optional<UnixTime>& instant) {
    // Bounds in whole seconds: -kEpochSeconds is 1601-01-01, and kLastSeconds is the last second
    // whose ticks, once the epoch is added back, still fit in 63 bits.
    constexpr std::int64_t kEpochSeconds = kFileTimeUnixEpoch / 10000000;
    constexpr std::int64_t kLastSeconds = (0x7FFFFFFFFFFFFFFFll - kFileTimeUnixEpoch) / 10000000;
    if (!instant || instant->seconds < -kEpochSeconds || instant->seconds > kLastSeconds) return 0;
    // Out-of-range nanoseconds are clamped, then cut to 100 ns ticks; the exact 1601 instant
    // yields 0, which the callers show as no text.
    const std::int64_t nanoseconds = instant->nanoseconds < 0 ? 0 : instant->nanoseconds > 999999999 ? 999999999 : instant->nanoseconds;
    return static_cast<std::uint64_t>(instant->seconds + kEpochSeconds) * 10000000u + static_cast<std::uint64_t>(nanoseconds / 100);
}
} // namespace

// Both go through fileTimeOf, so an instant and its FILETIME give identical texts, including ""
// for instants out of range.
std::string unixTimeText(const std::optional<UnixTime>& instant) { return fileTimeText(fileTimeOf(instant)); }
std::string unixIsoText(const std::optional<UnixTime>& instant) { return fileTimeIsoText(fileTimeOf(instant)); }

std::string fileTimeText(std::uint64_t fileTime) {
    // Values with the top bit set are refused, matching the mask in fileTimeToUnix; a failing
    // localtime_r also yields "".
    if (fileTime == 0 || fileTime > 0x7FFFFFFFFFFFFFFFull) return "";
    std::time_t seconds = static_cast<std::time_t>(fileTimeToUnix(fileTime).seconds);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "";
    return formatTimeText(local);
}

std::string fileTimeIsoText(std::uint64_t fileTime) {
    if (fileTime == 0 || fileTime > 0x7FFFFFFFFFFFFFFFull) return "";
    UnixTime unix = fileTimeToUnix(fileTime);
    std::time_t seconds = static_cast<std::time_t>(unix.seconds);
    std::tm utc{};
    // gmtime_r works in UTC, so this text does not depend on TZ or on pinLocalTimeZone.
    if (!gmtime_r(&seconds, &utc)) return "";
    // Written digit by digit: listings print three of these per entry.
    std::string text;
    text.reserve(28);
    // The year is padded to four digits and runs to five for FILETIMEs past year 9999.
    appendDigits(text, utc.tm_year + 1900, 4);
    text += '-';
    appendDigits(text, utc.tm_mon + 1, 2);
    text += '-';
    appendDigits(text, utc.tm_mday, 2);
    text += 'T';
    appendDigits(text, utc.tm_hour, 2);
    text += ':';
    appendDigits(text, utc.tm_min, 2);
    text += ':';
    appendDigits(text, utc.tm_sec, 2);
    // The FILETIME's own precision: seven digits of 100 ns, shown only when not zero.
    if (unix.nanoseconds != 0) {
        text += '.';
        // Example: 500 ns is 5 ticks, written "0000005", so the text ends ".0000005Z";
        // fileTimeOfIsoText reads exactly these seven digits back.
        appendDigits(text, static_cast<int>(unix.nanoseconds / 100), 7);
    }
    text += 'Z';
    return text;
}

namespace {
// The value of count digits at text[at...], or nothing when one is not a digit.
std::optional<std::int64_t> digitsAt(std::string_view text, std::size_t at, std::size_t count) {
    // Tested as count > size - at rather than at + count > size so a large count cannot wrap
    // around; callers ask for at most five digits, so value stays small.
    if (at > text.size() || count > text.size() - at) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
    // Counting years from March puts the leap day last, so January and February count with the
    // previous year; era is a floored division by 400 so negative years land in the right era.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    // dayOfYear counts days since March 1, and 146097 is the number of days in a 400-year
    // Gregorian cycle.
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // Worked example for 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra
    // 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}
} // namespace

std::optional<std::uint64_t> fileTimeOfIsoText(std::string_view text) {
    // "YYYY-MM-DDThh:mm:ss" then ".fffffff" or nothing, then "Z"; the year has
    // four digits or more (a FILETIME reaches the year 30828).
    const std::size_t dash = text.find('-');
    // The first dash ends the year, which must have four or five digits; a leading minus sign puts
    // the dash at 0 and is refused.
    if (dash == std::string_view::npos || dash < 4 || dash > 5) return std::nullopt;
    const std::size_t year = dash; // where the fixed part after the year starts
    // After the year, "-MM-DDThh:mm:ssZ" takes 16 characters, and each separator is checked at its
    // fixed distance from the dash.
    if (text.size() < year + 16 || text[year] != '-' || text[year + 3] != '-' || text[year + 6] != 'T' ||
        text[year + 9] != ':' || text[year + 12] != ':' || text.back() != 'Z')
        return std::nullopt;
    const auto y = digitsAt(text, 0, year), mo = digitsAt(text, year + 1, 2), d = digitsAt(text, year + 4, 2),
               h = digitsAt(text, year + 7, 2), mi = digitsAt(text, year + 10, 2), s = digitsAt(text, year + 13, 2);
    // Each field is checked only against its own range, not against the length of its month.
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    std::int64_t ticks = 0;
    const std::size_t rest = year + 15;
    // Only two endings pass: "." with exactly seven digits and then Z (size rest + 9), or Z alone
    // (size rest + 1), which is what fileTimeIsoText writes.
    if (text.size() == rest + 9 && text[rest] == '.') {
        const auto fraction = digitsAt(text, rest + 1, 7);
        if (!fraction) return std::nullopt;
        ticks = *fraction;
    } else if (text.size() != rest + 1) {
        return std::nullopt;
    }
    constexpr std::int64_t kEpochSeconds = kFileTimeUnixEpoch / 10000000;
    const std::int64_t seconds = daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s + kEpochSeconds;
    // Negative seconds lie before 1601; the upper test is done by division so that seconds *
    // 10000000 + ticks cannot overflow int64.
    if (seconds < 0 || seconds > (0x7FFFFFFFFFFFFFFFll - ticks) / 10000000) return std::nullopt;
    const std::int64_t fileTime = seconds * 10000000 + ticks;
    // 0 stands for no time, so the exact 1601 instant is refused like any text with no value.
    if (fileTime == 0) return std::nullopt;
    return static_cast<std::uint64_t>(fileTime);
}

namespace {

std::string hexEscape(unsigned char c) {
    char escape[8];
    // Two lowercase hex digits, so byte 0x1b becomes \x1b; the four characters and the NUL fit the
    // buffer.
    std::snprintf(escape, sizeof escape, "\\x%02x", c);
    return escape;
}

} // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string escapedText(std::string_view text) {
    const auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != '\\'; };
    // Most texts need no escape: copy those whole.
    const auto first = std::find_if_not(text.begin(), text.end(), [&](char c) { return plain(static_cast<unsigned char>(c)); });
    // first points at the first byte that needs an escape; everything before it is copied as is,
    // and with no such byte that copy is the whole result.
    std::string out(text.begin(), first);
    if (first == text.end()) return out;
    out.reserve(text.size() + 8);
    // Only the rest after first is walked byte by byte. Example: "a", tab, "b" copies "a", then
    // writes a backslash and t, then "b".
    for (unsigned char c : text.substr(static_cast<std::size_t>(first - text.begin()))) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += hexEscape(c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

void pinLocalTimeZone() {
    // The overwrite flag 0 leaves a TZ that appeared meanwhile in place; tzset then loads the zone
    // once for the later localtime_r calls.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
}

} // namespace imagrex
