#pragma once

#include "image/readWriteInterface.h"

namespace imagrex {

// Reader of raw disk images (dd, .img, .raw): the file is the disk, byte for
// byte. A length that is not a whole number of sectors is read up to its last
// whole sector.
class FileReadSeekRaw final : public readWriteInterface {
public:
    explicit FileReadSeekRaw(ImageOpenOptions options = {}) : readWriteInterface(std::move(options)) {}

    bool open(const std::string& path) override;
    ImageKind kind() const override { return ImageKind::RAW; }
    ImageInformation information() const override;
    std::vector<const ImageFile*> files() const override { return {&m_file}; }

protected:
    Mapping map(std::uint64_t diskOffset) const override;

private:
    ImageFile m_file;
};

} // namespace imagrex
