#pragma once

#include "jobs/SaveReport.h"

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

// The report's texts come from the jobs layer, shared with the wizard.
using imagrex::ReportColumns;
using imagrex::ReportFormat;
using imagrex::reportFormatOf;
using imagrex::reportStatusText;
using imagrex::reportText;
using imagrex::writeFlushAndClose;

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
