#pragma once

#include "core/FileSystemView.h"

#include <cstdint>
#include <string>
#include <utility>

namespace imagrex {

// What one save of a file's data has handed on so far and what went wrong on
// the way. The last damage found gives the reason.
struct SaveOutput {
    explicit SaveOutput(const FileSystemView::ByteWriter& writer) : write(writer) {}

    const FileSystemView::ByteWriter& write;
    std::uint64_t written = 0;
    bool writeFailed = false;
    bool damaged = false;
    std::string damage;

    // bytes null: that many zero bytes (a hole where the output can make one).
    void put(const std::uint8_t* bytes, std::uint64_t length) {
        if (writeFailed || length == 0) return;
        if (!write(bytes, length)) writeFailed = true;
        else written += length;
    }
    void markDamaged(std::string reason) {
        damaged = true;
        damage = std::move(reason);
    }
    // How the save went: Failed when the output did not take the data,
    // Damaged when a stop came before all length bytes or damage was found.
    FileWriteResult result(bool stopped, std::uint64_t length) const {
        if (writeFailed) return {FileOutcome::Failed, "the output did not take the data", written};
        if (stopped && written < length) return {FileOutcome::Damaged, kStoppedBeforeTheEnd, written};
        return {damaged ? FileOutcome::Damaged : FileOutcome::Ok, damage, written};
    }
};

} // namespace imagrex
