#pragma once

#include "browse/BrowseOperations.h"
#include "core/FileSystemView.h"
#include "core/ProgressSink.h"

#include <filesystem>

namespace imagrex {

// What every file-system fuzz target does with a scanned view: the recycle
// bin's names, the texts and times of the first entries, the data of each
// file (the first few saved as real files into out, which is emptied after).
inline void exerciseView(FileSystemView& view, ProgressSink& progress, const std::filesystem::path& out, int maxFiles) {
    restoreRecycleBinNames(view);
    RecoveryWriter writer(view, progress);
    writer.setComputeHashes(false);
    int files = 0;
    walkEntries(view, view.topLevel(), "", [&](const WalkStep& step) {
        view.texts(step.entry);
        view.instants(step.entry);
        if (view.isFolder(step.entry)) return WalkChoice::Enter;
        if (files < 8) writer.saveFile(step.entry, out.string(), step.path);
        else view.writeData(step.entry, [](const std::uint8_t*, std::uint64_t) { return true; });
        return ++files < maxFiles ? WalkChoice::Skip : WalkChoice::Stop;
    });
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
}

} // namespace imagrex
