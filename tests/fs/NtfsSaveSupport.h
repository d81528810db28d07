#pragma once

#include "core/OutputFile.h"
#include "fs/ntfs/NtfsView.h"
#include "fs/ntfs/ntfs.h"

#include <cstdint>
#include <filesystem>

namespace imagrex::test {

// Saves an NTFS entry into a new file at path as a save of the program
// writes a file: its data through the view's writeData, then the times the
// view gives it. A file that could not be written whole goes again.
inline FileWriteResult saveEntryAs(ntfs& reader, std::int64_t entry, const std::filesystem::path& path) {
    NtfsView view(reader);
    return writeNewFile(
        path.string(), [&](const FileSystemView::ByteWriter& write) { return view.writeData(entry, write); },
        view.instants(entry));
}

} // namespace imagrex::test
