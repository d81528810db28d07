/*
 * Turns each saved file's outcome into a CSV or JSON report and writes it as a new file beside the
 * saved files. reportText builds the whole text in memory. For each row, reportStatusText gives
 * the status, with plainReason rewording two reader messages. writeReportBeside then finds a free
 * name and hands the text to writeFlushAndClose, which writes, syncs and closes the descriptor.
 * reportFormatOf lets a caller pick the format from the report's name.
 */
#include "jobs/SaveReport.h"

#include "core/NumberText.h"
#include "core/TextFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace imagrex {

namespace {

// Every field is quoted and each inner quote doubled, so commas, quotes and line breaks in a path
// stay inside one field: a"b becomes "a""b".
std::string csvField(const std::string& text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

std::optional<ReportFormat> reportFormatOf(const std::string& path) {
    // ends_with is case sensitive, so "list.CSV" matches no format and gives nothing.
    if (path.ends_with(".csv")) return ReportFormat::Csv;
    if (path.ends_with(".json")) return ReportFormat::Json;
    return std::nullopt;
}

namespace {

// A reader's reason as the command line says it: the NTFS reader keeps the
// wizard's message boxes for a record that is no file record and for a
// folder given as a file; the rest are plain already.
std::string plainReason(const std::string& reason) {
    // Only this exact message is replaced; any other text passes through unchanged.
    if (reason == "not a valid entry...") return "its MFT record cannot be read as one (no FILE signature); nothing of it was written";
    constexpr std::string_view folderStart = "This is  ", folderEnd = " directory .Please specify file names ";
    // The size check keeps the two marks from overlapping, so a text shorter than both together is
    // never taken for the folder message.
    if (reason.size() >= folderStart.size() + folderEnd.size() && reason.starts_with(folderStart) && reason.ends_with(folderEnd))
        return "it is a folder, not a file";
    return reason;
}

} // namespace

std::string reportStatusText(const FileReport& report) {
    const std::string reason = plainReason(report.reason);
    // Every outcome but Ok carries its reason, even an empty one; the return after the switch
    // covers a value outside the four enumerators.
    switch (report.outcome) {
    case FileOutcome::Ok: return "ok";
    case FileOutcome::Damaged: return "damaged: " + reason;
    case FileOutcome::Failed: return "failed: " + reason;
    case FileOutcome::Skipped: return "skipped: " + reason;
    }
    return "failed: " + reason;
}

std::string reportText(const std::vector<FileReport>& reports, ReportFormat format, const ReportColumns* more) {
    std::string text;
    if (format == ReportFormat::Csv) {
        // The header keeps the order of each row below, with the extra column names after the six
        // fixed ones.
        text = "path,savedAs,size,deleted,sha256,status";
        if (more)
            for (const std::string& name : more->names) text += ',' + name;
        text += '\n';
        for (const FileReport& r : reports) {
            // sha256 goes in unquoted as stored, so an empty hash leaves an empty field here,
            // while the JSON branch writes null for it.
            text += csvField(r.path) + ',' + csvField(r.savedAs) + ',' + integerText(r.size) + ',' +
                    (r.deleted ? "true" : "false") + ',' + r.sha256 + ',' + csvField(reportStatusText(r));
            if (more)
                for (const std::string& value : more->values(r)) text += ',' + csvField(value);
            text += '\n';
        }
        return text;
    }
    text = "[\n";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const FileReport& r = reports[i];
        text += "{\"path\":" + jsonString(r.path) + ",\"savedAs\":" + jsonString(r.savedAs) + ",\"size\":" + integerText(r.size) +
                ",\"deleted\":" + (r.deleted ? "true" : "false") +
                ",\"sha256\":" + (r.sha256.empty() ? std::string("null") : jsonString(r.sha256)) +
                ",\"status\":" + jsonString(reportStatusText(r));
        if (more) {
            const std::vector<std::string> values = more->values(r);
            // Names and values are paired up to the shorter list, so surplus values are dropped;
            // numeric is read at the same index as names, and a numeric value is inserted as it
            // is, so it must already be a valid JSON number.
            for (std::size_t c = 0; c < more->names.size() && c < values.size(); ++c)
                text += ",\"" + more->names[c] + "\":" + (more->numeric[c] ? values[c] : jsonString(values[c]));
        }
        // A comma follows every object but the last, keeping the array valid; an empty list gives
        // "[\n]\n".
        text += std::string("}") + (i + 1 < reports.size() ? "," : "") + "\n";
    }
    return text + "]\n";
}

int writeFlushAndClose(int fd, std::string_view text) {
    int error = 0;
    // write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is retried, and a call that writes nothing counts as a full disk.
    while (!text.empty() && error == 0) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) error = put < 0 ? errno : ENOSPC;
        else text.remove_prefix(static_cast<std::size_t>(put));
    }
    // fsync runs only after a complete write, and close runs in every case; a close error is kept
    // only when no earlier step failed.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

std::string writeReportBeside(const std::string& folder, const std::string& name, std::string_view text, std::string& error) {
    const std::filesystem::path base(name);
    const std::string stem = base.stem().string(), extension = base.extension().string();
    // Tries name itself, then "stem (1).ext" up to "stem (999).ext": for "report.csv" the third
    // try is "report (2).csv".
    for (unsigned number = 0; number < 1000; ++number) {
        const std::string candidate = number == 0 ? name : stem + " (" + std::to_string(number) + ")" + extension;
        const std::string path = (std::filesystem::path(folder) / candidate).string();
        // A new file only: a file of that name, recovered or not, is never written over.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        // A taken name moves on to the next number; any other open error ends the search at once.
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) {
            error = "the report could not be written in " + folder + ": " + std::strerror(errno);
            return {};
        }
        // A failed write removes the half-written file, so no partial report stays under that
        // name.
        if (int failure = writeFlushAndClose(fd, text); failure != 0) {
            ::unlink(path.c_str());
            error = "the report " + path + " could not be written: " + std::strerror(failure);
            return {};
        }
        return path;
    }
    error = "the report could not be written in " + folder + ": every name for it is taken";
    return {};
}

} // namespace imagrex
