#include "cli/CliTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace imagrex::test {
namespace {

namespace fs = std::filesystem;

// The command-line tool started in the background, standard error into a
// file, standard output onto the given descriptor (or /dev/null).
class Started {
public:
    Started(const std::vector<std::string>& arguments, const fs::path& errors, int output = -1) {
        std::vector<std::string> words = {IMAGREX_CLI};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program starts as from a shell: no signal blocked, none ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    ~Started() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return m_pid; }
    bool running() const { return m_pid > 0 && !m_waited; }
    // Waits for the program to end, at most limit (a guard against a hang,
    // not a measure of speed); the raw wait status, or nothing when it did
    // not end (it is killed then).
    std::optional<int> wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_waited = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

private:
    pid_t m_pid = -1;
    bool m_waited = false;
};

std::string textOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A raw disk of 2 GiB and 1 MiB, sparse on the host, whose first bytes start
// an AVI file (RIFF, its size field, "AVI ") of nearly the whole disk: the
// carve finds it at once and writes it piece by piece, long enough to be
// interrupted while it does.
fs::path largeCarveDisk(const TempDir& dir) {
    const fs::path disk = dir / "large.img";
    const std::uint64_t diskBytes = (std::uint64_t(2) << 30) + (1 << 20);
    const std::uint32_t riffSize = 0x7FFFFFF0; // the bytes after the first eight
    std::vector<std::uint8_t> header = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T'};
    for (int i = 0; i < 4; ++i) header[std::size_t(4 + i)] = std::uint8_t(riffSize >> (8 * i));
    int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, header.data(), header.size(), 0), ssize_t(header.size()));
    EXPECT_EQ(::ftruncate(fd, off_t(diskBytes)), 0);
    ::close(fd);
    return disk;
}

// The regular files below a folder, relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
    std::set<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), folder).string());
    return files;
}

// Waits until the carve has begun writing its file, at most 20 s.
bool writingBegan(const fs::path& file, Started& program) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ec;
        if (fs::exists(file, ec)) return true;
        int status = 0;
        if (::waitpid(program.pid(), &status, WNOHANG) == program.pid()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// An interrupt (Ctrl+C) or a termination request in the middle of a large
// file stops the command at that file's next piece: the part written stays
// and is reported as stopped, the summary says "stopped", nothing in the
// output folder is left out of the report, and the exit status is 3.
TEST(CliInterrupt, AStopEndsTheFileBeingWrittenAndTheReportSaysStopped) {
    TempDir dir;
    const fs::path disk = largeCarveDisk(dir);
    std::vector<std::string> expectedNames = {"errors.txt", "large.img"};
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const fs::path out = dir / ("out-" + std::to_string(signalNumber));
        const fs::path report = dir / ("report-" + std::to_string(signalNumber) + ".json");
        const fs::path errors = dir / "errors.txt";
        Started carve({"carve", disk.string(), "--whole-disk", "--out", out.string(), "--report", report.string()}, errors);
        ASSERT_GT(carve.pid(), 0);
        const fs::path file = out / "Video (1)" / "0.avi";
        ASSERT_TRUE(writingBegan(file, carve)) << textOf(errors);
        ASSERT_EQ(::kill(carve.pid(), signalNumber), 0);
        std::optional<int> status = carve.wait();
        ASSERT_TRUE(status) << "the command did not end after the signal";
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by a signal: " << textOf(errors);
        EXPECT_EQ(WEXITSTATUS(*status), 3) << textOf(errors);

        const std::string said = textOf(errors);
        EXPECT_NE(said.find("/Video (1)/0 .avi: damaged: stopped before the end of the file"), std::string::npos) << said;
        EXPECT_NE(said.find("1 file found; 0 written, 1 damaged, 0 failed (stopped) into "), std::string::npos) << said;
        const std::string rows = textOf(report);
        EXPECT_NE(rows.find("\"savedAs\":\"Video (1)/0.avi\""), std::string::npos) << rows;
        EXPECT_NE(rows.find("\"status\":\"damaged: stopped before the end of the file\""), std::string::npos) << rows;
        // The part that was written is all that is there, and the report names it.
        EXPECT_EQ(filesBelow(out), (std::set<std::string>{"Video (1)/0.avi"}));
        EXPECT_LT(fs::file_size(file), (std::uint64_t(2) << 30) - 8);
        expectedNames.push_back(out.filename().string());
        expectedNames.push_back(report.filename().string());
        std::sort(expectedNames.begin(), expectedNames.end());
        EXPECT_EQ(namesIn(dir.path()), expectedNames) << "no temporary report stays";
    }
}

// Asked twice, the program ends at once, by the signal, without finishing
// the file it writes.
TEST(CliInterrupt, ASecondInterruptEndsTheProgramAtOnce) {
    TempDir dir;
    const fs::path disk = largeCarveDisk(dir);
    const fs::path out = dir / "out";
    Started carve({"carve", disk.string(), "--whole-disk", "--out", out.string()}, dir / "errors.txt");
    ASSERT_GT(carve.pid(), 0);
    ASSERT_TRUE(writingBegan(out / "Video (1)" / "0.avi", carve)) << textOf(dir / "errors.txt");
    // Both signals wait while the program is held, so it sees them one after
    // the other, before it can act on the first.
    ASSERT_EQ(::kill(carve.pid(), SIGSTOP), 0);
    ASSERT_EQ(::kill(carve.pid(), SIGINT), 0);
    ASSERT_EQ(::kill(carve.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(carve.pid(), SIGCONT), 0);
    std::optional<int> status = carve.wait();
    ASSERT_TRUE(status) << "the command did not end";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status) << ": " << textOf(dir / "errors.txt");
    EXPECT_TRUE(WTERMSIG(*status) == SIGINT || WTERMSIG(*status) == SIGTERM) << WTERMSIG(*status);
}

// Standard output that takes nothing (a full disk, a pipe nobody reads, a
// descriptor that takes no writes) is told on stderr, and the status is never 0.
TEST(CliOutput, AFailedWriteToStandardOutputIsToldWithANonZeroStatus) {
    const std::string basic = fixture("ntfs-basic.vdi").string();
    const std::vector<std::vector<std::string>> commands = {
        {"ls", "-r", basic, "--volume", "0"},
        {"ls", "-r", basic, "--volume", "0", "--json"},
        {"info", basic},
        {"volumes", basic},
        {"--help"},
        {"search", basic, "--volume", "0", "txt"},
    };
    TempDir dir;
    const fs::path errors = dir / "errors.txt";
    for (const std::vector<std::string>& command : commands) {
        SCOPED_TRACE(command.front() + " " + command.back());
        struct Output {
            const char* what;
            const char* reason;
        } outputs[] = {{"/dev/full", "No space left on device"}, {"a pipe without reader", "Broken pipe"},
                       {"a descriptor open for reading only", "Bad file descriptor"}};
        for (const Output& output : outputs) {
            SCOPED_TRACE(output.what);
            int fd = -1;
            int ends[2] = {-1, -1};
            if (std::strcmp(output.what, "/dev/full") == 0) {
                fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
                if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
            } else if (std::strcmp(output.what, "a pipe without reader") == 0) {
                ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
                ::close(ends[0]); // nobody will read
                fd = ends[1];
            } else {
                fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            Started program(command, errors, fd);
            ::close(fd);
            ASSERT_GT(program.pid(), 0);
            std::optional<int> status = program.wait();
            ASSERT_TRUE(status);
            ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
            EXPECT_NE(WEXITSTATUS(*status), 0);
            const std::string said = textOf(errors);
            EXPECT_NE(said.find("imagrex-cli: cannot write to standard output: "), std::string::npos) << said;
            EXPECT_NE(said.find(output.reason), std::string::npos) << said;
        }
    }
}

} // namespace
} // namespace imagrex::test
