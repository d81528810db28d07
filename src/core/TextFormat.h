#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace imagrex {

// The time and attribute texts of one entry in the file list.
struct EntryTimes {
    std::string created;
    std::string accessed;
    std::string modified;
    std::string attributes;
};

// Size text of the file lists: "%.2f GB" from 1 GiB on, "%.2f MB" from 1 MiB,
// "%.2f KB" from 1 KiB, else "%lld Bytes" (1024-based, two decimals,
// whatever the process locale).
std::string formatSizeText(std::int64_t bytes);

// Time text of the file lists: "MM/DD/YYYY  hh:mm AM|PM" on a 12-hour clock
// (hour 0 shows as 12 AM, 12 as 12 PM, 13..23 as 1..11 PM).
std::string formatTimeText(const std::tm& local);

// Time text of an NTFS FILETIME (100 ns ticks since 1601-01-01 UTC), shown in
// the local time zone; "" for 0 or a value outside what the clock can show.
std::string fileTimeText(std::uint64_t fileTime);

// Seconds since 1970-01-01 UTC, and the nanoseconds within, of a FILETIME.
struct UnixTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};
UnixTime fileTimeToUnix(std::uint64_t fileTime);

// ISO 8601 UTC text of a FILETIME: "2024-03-15T09:30:00Z" for a whole second,
// "2024-03-15T09:30:00.1234567Z" (seven digits of 100 ns) otherwise; "" for 0.
std::string fileTimeIsoText(std::uint64_t fileTime);

// The FILETIME of a text fileTimeIsoText gives (the inverse of it), so that
// instants kept as texts compare by value; nothing for "" or any other text.
std::optional<std::uint64_t> fileTimeOfIsoText(std::string_view text);

// The two texts of an instant (seconds since 1970, before it negative, and
// nanoseconds 0..999 999 999), as fileTimeText and fileTimeIsoText give them
// for the same instant; "" for none, or for one before 1601.
std::string unixTimeText(const std::optional<UnixTime>& instant);
std::string unixIsoText(const std::optional<UnixTime>& instant);

// Text of a JSON string literal, quotes included.
std::string jsonString(std::string_view text);

// A name or path made safe for one tab-separated field or one message line:
// a backslash becomes "\\", tab, newline and carriage return "\t", "\n",
// "\r", every other control character (DEL included) "\xHH". Every other
// byte, UTF-8 included, is kept as it is.
std::string escapedText(std::string_view text);

// Resolves the local time zone once for the whole run. With TZ unset, the C
// library looks at /etc/localtime again at every conversion of a local time
// (a system call for each time a listing shows); naming that same file in
// TZ keeps the zone and drops the checks. A TZ the user set stays as it is.
// Call before any thread starts.
void pinLocalTimeZone();

} // namespace imagrex
