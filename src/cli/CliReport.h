#pragma once

#include "browse/BrowseOperations.h"

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imagrex {
class readWriteInterface;
}

namespace imagrex::cli {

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

// A report file that is written completely or not at all. check() runs
// before anything is recovered: it refuses the image (and any of its files,
// whatever link leads there) and, unless replacing is allowed, an existing
// file. begin() makes the temporary file beside the report, which also
// proves that the folder takes a new file. commit() writes the text there
// and gives it the report's name; without replacing, a file that appeared
// meanwhile is kept. A report that is not committed leaves nothing behind.
class ReportFile {
public:
    ReportFile() = default;
    ~ReportFile();
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Each returns false, with the reason in error (a sentence naming the
    // file), when the report cannot or must not be written there.
    bool check(const std::string& path, bool replace, const readWriteInterface& image, std::string& error);
    bool begin(std::string& error);
    bool commit(std::string_view text, std::string& error);

private:
    void discard();

    std::string m_path;
    std::string m_temporary;
    int m_fd = -1;
    mode_t m_mode = 0;      // permissions of the report
    bool m_replace = false; // the report replaces the file that was there when it was checked
};

} // namespace imagrex::cli
