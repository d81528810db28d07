/*
 * Holds the command line's syntax table and the parsing and help built on it. Each command's name,
 * synopsis, notes, flags, valued options and examples sit in one static list; findCommand looks a
 * name up there, parseCommand splits argv by the entry it is given, and usageText assembles help
 * from the same entries, so the parser and the help read one source. Usage errors go to stderr and
 * yield kUsage, while --help prints to stdout and yields kDone. Number checks cap input at 18
 * digits so it fits a signed 64-bit value.
 */
#include "cli/CliArguments.h"

#include "core/AppInfo.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

namespace imagrex::cli {

namespace {

// Note lines shared by several commands; the all-commands usage prints each one once however many
// commands list it.
constexpr std::string_view kScan = "SCAN    = [--gpt] | --advanced [--start S] [--end E] [--no-skip]\n";
constexpr std::string_view kVolumeSelection =
    "VOLSEL  = [SCAN] --volume N (row N of `volumes` with the same SCAN) | --start SECTOR --size MB --fs KIND\n";
constexpr std::string_view kKind =
    "KIND    = a file-system text of the volume list, any case: NTFS, FAT12, FAT16, FAT32, FAT64, exFAT, extX, HFS+, RAW,\n"
    "          XFS, Btrfs, \"LVM2 physical volume\", swap, Unknown (the last five are not read)\n";
constexpr std::string_view kMode =
    "MODE    = --mode standard|deep [--formatted] | --mode advanced [--candidate I] [--cluster S] [--heap H] [--formatted]\n"
    "--mode advanced (NTFS, FAT, exFAT): parse from the structures a search of the raw volume found, as `candidates`\n"
    "  lists them: candidate I (default 0), S sectors per cluster (a power of two, FAT 1 to 128, NTFS 1 to 4096;\n"
    "  exFAT: its exponent, 0 to 16; default the first offered), exFAT heap start H (default 0)\n"
    "--formatted: the volume was formatted since the files were written (FAT, exFAT): each file is read from the\n"
    "  clusters that follow its first one, not along the FAT's chains\n";
constexpr std::string_view kEntry = "P       = a path from the volume root (/Documents/a.txt); ID = an entry id as `ls` prints it\n";
constexpr std::string_view kPattern = "PATTERN is a Perl-compatible regular expression (PCRE2), matched case-insensitively "
                                      "anywhere in the name, for all of Unicode\n";
constexpr std::string_view kReport =
    "--report FILE (.csv or .json) gets one row per file: path, savedAs (relative to DIR), size, deleted, sha256,\n"
    "  status; an existing FILE is replaced only with --force, and never when it is the image or one of its files\n";
constexpr std::string_view kExportRule =
    "an existing OUTFILE is replaced only with --force, never the image; --into DIR picks a free name\n";
constexpr std::string_view kCommonOptions =
    "options of every command: --quiet (only errors on stderr), --verbose (also the status lines of the\n"
    "  readers and writers), --raw (read IMAGE as a raw disk, whatever it holds), --help (this command's usage),\n"
    "  --parent FILE (let IMAGE read FILE as its parent or extent file although FILE lies outside IMAGE's folder\n"
    "  and is no disk image; may be given more than once); IMAGE - is standard input (a file, not a pipe)\n"
    "exit status: 0 done, 1 usage, 2 the image or volume cannot be read, 3 done with some files damaged or\n"
    "  failed, an output (report, exported image, output folder, standard output) not written, or stopped\n"
    "  (Ctrl+C, SIGTERM: the file being written keeps what was written and is reported stopped)\n";

// The valued options of the commands that pick a volume and a mode; candidates and carve list
// their own sets instead.
const std::set<std::string> kVolumeSelectionValues = {"--volume", "--start", "--end", "--size", "--fs", "--mode",
                                                      "--candidate", "--cluster", "--heap"};

// base is taken by value, so kVolumeSelectionValues itself stays unchanged; a word already present
// is kept once, as std::set holds no duplicates.
std::set<std::string> with(std::set<std::string> base, std::initializer_list<const char*> more) {
    for (const char* word : more) base.insert(word);
    return base;
}

// Built once, on the first call, as a function-local static and returned by reference, so the
// pointers findCommand hands out stay valid for the program's life. Each entry gives, in order,
// the name, synopsis lines, notes, flags, valued options and examples, as the CommandSyntax fields
// are declared.
const std::vector<CommandSyntax>& commands() {
    static const std::vector<CommandSyntax> list = {
        {"info", {"imagrex-cli info    IMAGE [--json]\n"}, {}, {"--json"}, {},
         {"imagrex-cli info disk.vdi\n", "imagrex-cli info --json snapshot.vmdk      (a snapshot lists its parents)\n",
          "imagrex-cli info overlay.qcow2 --parent /srv/disks/base.raw   (a raw backing file outside the image's folder)\n"}},
        {"volumes",
         {"imagrex-cli volumes IMAGE [SCAN] [--json]\n"},
         {kScan},
         {"--json", "--gpt", "--advanced", "--no-skip"},
         {"--start", "--end"},
         {"imagrex-cli volumes disk.vhd\n", "imagrex-cli volumes disk.vhd --gpt\n",
          "imagrex-cli volumes disk.vhd --advanced   (the partition table is gone: a sector scan)\n"}},
        {"ls",
         {"imagrex-cli ls      IMAGE VOLSEL [MODE] [--path P | --id ID] [-r] [--json]\n"},
         {kVolumeSelection, kScan, kKind, kMode, kEntry},
         {"--gpt", "--advanced", "--no-skip", "--json", "-r", "--formatted"},
         with(kVolumeSelectionValues, {"--path", "--id"}),
         {"imagrex-cli ls disk.vdi --volume 0                       (the root folder)\n",
          "imagrex-cli ls disk.vdi --volume 0 --path /Users/anna -r  (a folder and everything below it)\n",
          "imagrex-cli ls disk.vdi --volume 0 -r | awk -F'\\t' '$5 == \"deleted\"'   (only deleted entries)\n",
          "imagrex-cli ls disk.vdi --volume 1 --mode deep -r --json > listing.jsonl\n"}},
        {"recover",
         {"imagrex-cli recover IMAGE VOLSEL [MODE] [--path P | --id ID | --all] --out DIR [--report FILE [--force]]\n"},
         {kVolumeSelection, kScan, kKind, kMode, kEntry, kReport},
         {"--gpt", "--advanced", "--no-skip", "--all", "--force", "--formatted"},
         with(kVolumeSelectionValues, {"--path", "--id", "--out", "--report"}),
         {"imagrex-cli recover disk.vdi --volume 0 --path /Users/anna/Documents --out ~/rescued\n",
          "imagrex-cli recover disk.vdi --volume 0 --id 4711 --out ~/rescued   (one entry, by the id ls prints)\n",
          "imagrex-cli recover disk.vdi --volume 0 --all --out ~/rescued --report ~/rescued.csv\n",
          "imagrex-cli recover disk.vdi --volume 0 --mode advanced --candidate 1 --formatted --all --out ~/rescued\n"}},
        {"search",
         {"imagrex-cli search  IMAGE VOLSEL [MODE] PATTERN [--json]\n"},
         {kPattern, kVolumeSelection, kScan, kKind, kMode},
         {"--gpt", "--advanced", "--no-skip", "--json", "--formatted"},
         kVolumeSelectionValues,
         {"imagrex-cli search disk.vmdk --volume 0 'jpe?g|png'\n",
          "imagrex-cli search disk.vmdk --volume 0 '\\.docx$' --json\n"}},
        {"candidates",
         {"imagrex-cli candidates IMAGE VOLSEL [--max N] [--json]\n"},
         {kVolumeSelection, kScan, kKind,
          "candidates: the Advanced mode's search of the raw volume: copies of the $MFT record (NTFS), FAT starts\n"
          "  (FAT, exFAT), cluster heap starts (exFAT), at most N of each (default 3), and the cluster sizes offered\n"},
         {"--gpt", "--advanced", "--no-skip", "--json"},
         {"--volume", "--start", "--end", "--size", "--fs", "--max"},
         {"imagrex-cli candidates disk.vdi --volume 0\n",
          "imagrex-cli candidates disk.vdi --advanced --volume 0 --max 5 --json\n"}},
        {"carve",
         {"imagrex-cli carve   IMAGE (VOLSEL | --whole-disk) [--signatures FILE]... [--no-defaults] --out DIR "
          "[--report FILE [--force]]\n"},
         {kVolumeSelection, kScan,
          "carve: finds files by their signatures (the default definitions, FileSetting.txt beside the program or\n"
          "  in PREFIX/share/imagrex, unless --no-defaults, and each --signatures FILE) on any volume, whatever its file system (--fs may be\n"
          "  left out), or on the whole disk; every file found is written under a folder of its category, named\n"
          "  after where its signature stood; the report adds each file's offset and type\n",
          kReport},
         {"--gpt", "--advanced", "--no-skip", "--whole-disk", "--no-defaults", "--force"},
         {"--volume", "--start", "--end", "--size", "--fs", "--signatures", "--out", "--report"},
         {"imagrex-cli carve disk.vdi --volume 0 --out ~/carved --report ~/carved.csv\n",
          "imagrex-cli carve disk.vdi --whole-disk --out ~/carved\n",
          "imagrex-cli carve disk.vdi --start 2048 --size 512 --signatures mine.txt --no-defaults --out ~/carved\n"}},
        {"export",
         {"imagrex-cli export  IMAGE OUTFILE [--force]\n", "imagrex-cli export  IMAGE --into DIR\n"},
         {kExportRule},
         {"--force"},
         {"--into"},
         {"imagrex-cli export disk.vdi disk.img\n", "imagrex-cli export disk.vdi --into /mnt/backup   (writes disk.vdi.img there)\n"}},
    };
    return list;
}

} // namespace

const CommandSyntax* findCommand(std::string_view name) {
    // A linear search by exact, case-sensitive name: "LS" finds nothing and yields null.
    for (const CommandSyntax& syntax : commands())
        if (syntax.name == name) return &syntax;
    return nullptr;
}

const CommandSyntax& commandSyntax(std::string_view name) {
    const CommandSyntax* syntax = findCommand(name);
    // Callers pass literal names from the table, so a miss stops a debug build here.
    assert(syntax);
    return *syntax;
}

std::string usageText(const CommandSyntax& syntax, bool withExamples) {
    std::string text = "usage:\n";
    // Every synopsis and note line already ends in a newline, so lines are only indented here,
    // never joined with separators.
    for (std::string_view line : syntax.synopsis) text += "  " + std::string(line);
    for (std::string_view note : syntax.notes) text += note;
    text += kCommonOptions;
    // Examples are shown only for --help; a usage error calls this without them and shows the
    // shorter text.
    if (withExamples && !syntax.examples.empty()) {
        text += "examples:\n";
        for (std::string_view line : syntax.examples) text += "  " + std::string(line);
    }
    return text;
}

std::string usageText() {
    std::string text = "usage:\n";
    // Gathers the notes of all commands in first-seen order; string_view compares contents, so
    // kScan, listed by volumes, ls, recover, search, candidates and carve, is printed once.
    std::vector<std::string_view> notes;
    for (const CommandSyntax& syntax : commands()) {
        for (std::string_view line : syntax.synopsis) text += "  " + std::string(line);
        for (std::string_view note : syntax.notes)
            if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    }
    for (std::string_view note : notes) text += note;
    text += kCommonOptions;
    // After the notes and common options comes a worked sequence, from a first look at an image to
    // a full recovery.
    text += "a first look at an image, then everything on its first volume recovered:\n"
            "  imagrex-cli info disk.vdi\n"
            "  imagrex-cli volumes disk.vdi\n"
            "  imagrex-cli ls disk.vdi --volume 0 -r\n"
            "  imagrex-cli recover disk.vdi --volume 0 --all --out ~/rescued --report ~/rescued.csv\n";
    text += "imagrex-cli COMMAND --help shows one command's usage with examples, imagrex-cli --version the version;\n"
            "man imagrex-cli tells more\n";
    return text;
}

std::string versionText() {
    return "imagrex-cli (" + std::string(kApplicationName) + ") " + std::string(kApplicationVersion) + "\n";
}

int usageError(const std::string& text, const CommandSyntax* syntax) {
    // With no syntax the whole program's usage follows the message; e.g. usageError("unknown
    // command") prints "imagrex-cli: unknown command", then every command's synopsis.
    std::string usage = syntax ? usageText(*syntax) : usageText();
    std::fprintf(stderr, "imagrex-cli: %s\n%s", text.c_str(), usage.c_str());
    return kUsage;
}

std::optional<int> parseCommand(int argc, char** argv, const CommandSyntax& syntax, Arguments& out) {
    // --help wins over every mistake in the other words.
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::fputs(usageText(syntax, true).c_str(), stdout);
            return kDone;
        }
    }
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        // --quiet, --verbose and --raw are accepted by every command besides the flags of its own
        // syntax.
        if (syntax.flags.count(word) || word == "--quiet" || word == "--verbose" || word == "--raw") {
            out.flags.insert(word);
        } else if (syntax.valued.count(word) || word == "--parent") {
            // A valued option as the last word has no value to take, e.g. "recover disk.vdi --out"
            // is refused.
            if (i + 1 >= argc) return usageError(word + " needs a value", &syntax);
            // The next word is taken as the value whatever it looks like, so "--out --all" sets
            // --out to "--all". values keeps the last value given, every keeps each one in order,
            // as repeated --parent or --signatures need.
            out.values[word] = argv[++i];
            out.every[word].push_back(out.values[word]);
        } else if (word.size() > 1 && word[0] == '-') {
            return usageError("unknown option " + word + " for " + std::string(syntax.name), &syntax);
        } else {
            out.positional.push_back(word);
        }
    }
    // The clash is judged only after the whole line is split, so the order of the two flags does
    // not matter.
    if (out.has("--quiet") && out.has("--verbose")) return usageError("--quiet and --verbose contradict each other", &syntax);
    return std::nullopt;
}

bool isDecimalNumber(const std::string& text) {
    // At most 18 digits, so the largest accepted value, 999999999999999999, stays below the int64
    // maximum of about 9.22e18. Signs, spaces, a decimal point and empty text are refused; leading
    // zeros pass, as in "007".
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

bool decimalNumber(const std::string& text, std::int64_t& value) {
    if (!isDecimalNumber(text)) return false;
    // The text holds only digits and fits, so std::stoll neither throws nor overflows; "007" gives
    // 7.
    value = std::stoll(text); // at most 18 digits: it fits
    return true;
}

} // namespace imagrex::cli
