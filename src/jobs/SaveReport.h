#pragma once

#include "browse/BrowseOperations.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imagrex {

enum class ReportFormat { Csv, Json };

// The format a report's name asks for (".csv" or ".json"), or nothing.
std::optional<ReportFormat> reportFormatOf(const std::string& path);

// "ok", "damaged: REASON", "failed: REASON" or "skipped: REASON".
std::string reportStatusText(const FileReport& report);

// The whole report: CSV with a header line, or a JSON array with one object
// per file; both with path, savedAs, size, deleted, sha256 and status.
// More columns, after the others: their names, and each file's values
// (numbers are written as they are, other texts quoted).
struct ReportColumns {
    std::vector<std::string> names;
    std::vector<bool> numeric;
    std::function<std::vector<std::string>(const FileReport&)> values;
};
std::string reportText(const std::vector<FileReport>& reports, ReportFormat format, const ReportColumns* more = nullptr);

// Writes all of text to fd, then flushes it to the disk and closes fd
// (closed whatever happens). 0, or the errno of the first step that failed.
int writeFlushAndClose(int fd, std::string_view text);

// Writes a report into folder under name, or under "stem (1).ext", "stem (2).ext", ...
// when that name is taken: never over an existing file. The path written, or
// "" with the reason in error.
std::string writeReportBeside(const std::string& folder, const std::string& name, std::string_view text, std::string& error);

} // namespace imagrex
