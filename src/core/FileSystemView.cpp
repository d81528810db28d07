#include "core/FileSystemView.h"

namespace imagrex {

std::optional<std::vector<std::uint8_t>> FileSystemView::read(Entry entry, std::size_t limit) {
    if (isFolder(entry) || size(entry) < 0 || std::uint64_t(size(entry)) > limit) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    FileWriteResult result = writeData(entry, [&](const std::uint8_t* data, std::uint64_t length) {
        if (length > limit - bytes.size()) return false;
        if (data) bytes.insert(bytes.end(), data, data + length);
        else bytes.resize(bytes.size() + static_cast<std::size_t>(length), 0);
        return true;
    });
    if (result.outcome != FileOutcome::Ok) return std::nullopt;
    return bytes;
}

} // namespace imagrex
