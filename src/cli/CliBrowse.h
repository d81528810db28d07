#pragma once

#include <cstdint>

namespace imagrex {
struct VolumeScanOptions;
}

namespace imagrex::cli {

struct CommandSyntax;

// A sector scan's range as the disk allows it: --start neither past --end
// nor past the disk's last sector. kDone, or kUsage after saying what is wrong.
int checkScanRange(const VolumeScanOptions& scan, std::uint64_t totalSectors, const CommandSyntax& syntax);

// The commands that read a volume's files: ls, recover, search.
int runLs(int argc, char** argv);
int runRecover(int argc, char** argv);
int runSearch(int argc, char** argv);
// The Advanced mode's search: what a volume offers to parse from.
int runCandidates(int argc, char** argv);
// Raw recovery: the files a signature scan finds.
int runCarve(int argc, char** argv);

} // namespace imagrex::cli
