#pragma once

#include "core/TextFormat.h"

#include <cstdint>
#include <optional>
#include <string>

namespace imagrex {

// DOS dates and times (FAT and exFAT): a date word holds the day (bits
// 0-4), the month (5-8) and the year since 1980 (9-15); a time word the
// seconds / 2 (0-4), the minute (5-10) and the hour (11-15). They are local
// times of the system that wrote them, without a zone.

// "MM/DD/YYYY  hh:mm AM|PM" as the date and time stand (no zone conversion);
// "" when the date is 0 or not a real day, or the time is not a real time.
std::string dosDateTimeText(std::uint16_t date, std::uint16_t time);
// "MM/DD/YYYY " (a date only, with a trailing blank); "" when not a real day.
std::string dosDateText(std::uint16_t date);

// The instant a DOS date and time stand for, taken as local time of this
// machine (hundredths: the extra 0..199 hundredths of a second some times
// carry); nothing when the date or time is not a real one.
std::optional<UnixTime> dosInstant(std::uint16_t date, std::uint16_t time, std::uint8_t hundredths = 0);

// "-R", "-H", "-S", "-A" for the read-only, hidden, system and archive bits, in that order.
std::string fatAttributeText(std::uint8_t attributes);

} // namespace imagrex
