#pragma once

namespace imagrex::cli {

// The commands that read a volume's files: ls, recover, search.
int runLs(int argc, char** argv);
int runRecover(int argc, char** argv);
int runSearch(int argc, char** argv);
// The Advanced mode's search: what a volume offers to parse from.
int runCandidates(int argc, char** argv);
// Raw recovery: the files a signature scan finds.
int runCarve(int argc, char** argv);

} // namespace imagrex::cli
