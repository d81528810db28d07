#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imagrex {

// One loaded signature, as the carving engine uses it.
struct SignatureEntry {
    std::int64_t id = 0;                    // the first identifier of its file + its record index
    std::vector<std::uint8_t> start;        // 1-10 bytes; '*' (0x2A) matches any byte
    std::uint8_t startOffset = 0;           // where in a sector the start signature stands (low 8 bits)
    std::vector<std::uint8_t> end;          // 0-10 bytes
    std::string extension;                  // UTF-8, at most 4 characters
    std::optional<std::uint32_t> sizeFieldOffset;
    std::int32_t sizeFieldLength = 0;
    std::int32_t headerSize = 0;
    bool sizeIncludesHeader = false;
    std::uint32_t trailerBytes = 0;         // bytes of the file after its end signature
    std::int64_t approxSize = 0;
    std::int64_t skipSize = 0;
    std::string category;                   // UTF-8
};

// Loads a definitions file's records into the list, numbered from firstId.
// loaded is how many records were appended (the next file's first
// identifier is firstId + loaded); nothing is appended when the file cannot
// be opened ("Cannot open the selected file", for a user file only: a
// missing default file is passed over) or is not a definitions file ("Please
// select a valid file..": shorter than one record, over a megabyte, records
// with impossible lengths, or fewer records than its last one's index says).
// Besides the wizard's message, why a file was refused, so that the command
// line can say it in its own words.
enum class SignatureLoadFailure {
    None,
    CannotOpen,     // systemError says why
    NotAFile,       // a pipe, socket, device or folder (notAFile says which)
    NoWholeRecord,  // shorter than one record (SignatureRecord::kBytes)
    TooLarge,       // more records than a definitions file holds (maxRecords)
    CannotRead,     // systemError says why
    CutShort,       // the last record's index counts more records than the file holds
    ImpossibleRecord // record (from 0) has lengths out of range
};
struct SignatureLoad {
    std::size_t loaded = 0;
    bool ok = false;
    std::string message;
    SignatureLoadFailure failure = SignatureLoadFailure::None;
    int systemError = 0;
    std::string notAFile;       // NotAFile: "is a pipe, not a file: ..."
    std::size_t records = 0;    // the whole records the file holds
    std::size_t counted = 0;    // CutShort: the records its last one's index counts
    std::size_t record = 0;     // ImpossibleRecord: which one
    std::size_t maxRecords = 0; // TooLarge: the most a file may hold
};
// The default definitions: "FileSetting.txt" beside the running program, or
// in the data folder of an installed one (PREFIX/share/imagrex beside
// PREFIX/bin); "" when there is neither.
std::string defaultSignaturePath();

SignatureLoad loadSignatureFile(const std::string& path, std::int64_t firstId, bool userFile,
                                std::vector<SignatureEntry>& into);

} // namespace imagrex
