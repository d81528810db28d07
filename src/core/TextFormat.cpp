#include "core/TextFormat.h"

#include "core/NumberText.h"

#include <cstdio>

namespace imagrex {

namespace {
constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL; // 1970-01-01 in FILETIME ticks

std::string twoDigits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}
} // namespace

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
    return twoDigits(local.tm_mon + 1) + "/" + twoDigits(local.tm_mday) + "/" + integerText(local.tm_year + 1900) + "  " +
           twoDigits(hour) + ":" + twoDigits(local.tm_min) + " " + half;
}

UnixTime fileTimeToUnix(std::uint64_t fileTime) {
    std::int64_t ticks = static_cast<std::int64_t>(fileTime & 0x7FFFFFFFFFFFFFFFull) - kFileTimeUnixEpoch;
    UnixTime t;
    t.seconds = ticks / 10000000;
    t.nanoseconds = (ticks % 10000000) * 100;
    if (t.nanoseconds < 0) {
        t.nanoseconds += 1000000000;
        t.seconds -= 1;
    }
    return t;
}

std::string fileTimeText(std::uint64_t fileTime) {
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
    if (!gmtime_r(&seconds, &utc)) return "";
    // The FILETIME's own precision: seven digits of 100 ns, shown only when not zero.
    char fraction[16] = "";
    if (unix.nanoseconds != 0) std::snprintf(fraction, sizeof fraction, ".%07lld", static_cast<long long>(unix.nanoseconds / 100));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%sZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
    return text;
}

} // namespace imagrex
