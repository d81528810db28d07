#pragma once

#include "image/ImageInformation.h"

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace imagrex::test {

// The containers the fixture script makes from disk.raw.
struct ContainerFixture {
    const char* file;
    ImageKind kind;
    bool sparse; // blocks of zeros are left unstored
};

inline const std::vector<ContainerFixture>& containerFixtures() {
    static const std::vector<ContainerFixture> list = {
        {"vdi-dynamic.vdi", ImageKind::VDI, true},    {"vdi-static.vdi", ImageKind::VDI, false},
        {"vhd-dynamic.vhd", ImageKind::VHD, true},    {"vhd-fixed.vhd", ImageKind::VHD, false},
        {"vmdk-sparse.vmdk", ImageKind::VMDK, true},  {"vmdk-flat.vmdk", ImageKind::VMDK, false},
        {"vmdk-split.vmdk", ImageKind::VMDK, true},   {"vmdk-splitflat.vmdk", ImageKind::VMDK, false},
        {"qcow2-v3.qcow2", ImageKind::QCOW2, true},   {"qcow2-v2.qcow2", ImageKind::QCOW2, true},
        {"qcow2-compressed.qcow2", ImageKind::QCOW2, true}, {"qcow2-4k.qcow2", ImageKind::QCOW2, true},
        {"qcow2-512-compressed.qcow2", ImageKind::QCOW2, true}, {"qcow2-2m.qcow2", ImageKind::QCOW2, true},
        {"vhdx-dynamic.vhdx", ImageKind::VHDX, false}, {"vhdx-small-blocks.vhdx", ImageKind::VHDX, true},
        {"vhdx-child.vhdx", ImageKind::VHDX, true},
    };
    return list;
}

inline std::string fixtureTestName(const ContainerFixture& fixture) {
    std::string name;
    for (const char* p = fixture.file; *p; ++p) name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

} // namespace imagrex::test

namespace imagrex::test {
inline void PrintTo(const ContainerFixture& fixture, std::ostream* out) { *out << fixture.file; }
} // namespace imagrex::test
