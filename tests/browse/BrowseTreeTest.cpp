/*
 * Tests for BrowseTree, the id-keyed item store behind the browse view. They check how it answers
 * for unknown ids, that a removed child stays readable as a deleted item, that one thread can
 * insert while another reads without seeing a broken tree, and that check marks spread down to
 * descendants and show upwards as partial states. Each test builds its own tree with insertItem
 * calls and reads it back through item, children, topLevel, checkState and countChecked, so no
 * state passes between tests.
 */
#include "browse/BrowseTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace imagrex::test {
namespace {

TEST(BrowseTree, UnknownIdsGiveNothingAndARemovedChildKeepsItsItem) {
    BrowseTree tree;
    TreeItemId root = tree.insertItem(0, "ROOT", true, -1, false);
    TreeItemId a = tree.insertItem(root, "a", false, 7, true);
    // Parent 999 names no item, yet the insert is not refused: the item is filed at the top level
    // with parent 0, next to ROOT.
    TreeItemId orphan = tree.insertItem(999, "lost parent", true, 8, false);

    // None of these ids names one of the three inserted items; each must give an empty optional
    // and an empty child list rather than fail.
    for (TreeItemId unknown : {TreeItemId(-1), TreeItemId(4), TreeItemId(INT64_MAX)}) {
        EXPECT_FALSE(tree.item(unknown).has_value()) << unknown;
        EXPECT_TRUE(tree.children(unknown).empty()) << unknown;
    }
    EXPECT_FALSE(tree.item(0).has_value()) << "0 is no item";
    EXPECT_EQ(tree.topLevel(), (std::vector<TreeItemId>{root, orphan})) << "an unknown parent means the top level";
    EXPECT_EQ(tree.item(orphan)->parent, 0);

    // removeChild only detaches a from ROOT's list: the item keeps its text and entry, gains the
    // deleted flag, and still counts in size(), so ids held elsewhere stay valid.
    tree.removeChild(root, a);
    EXPECT_TRUE(tree.children(root).empty());
    ASSERT_TRUE(tree.item(a).has_value()) << "the id stays valid";
    EXPECT_EQ(tree.item(a)->text, "a");
    EXPECT_EQ(tree.item(a)->entry, 7);
    EXPECT_TRUE(tree.item(a)->deleted);
    EXPECT_EQ(tree.size(), 3u);

    // A new folder starts collapsed; expandItem is what sets the flag.
    EXPECT_FALSE(tree.item(root)->expanded);
    tree.expandItem(root);
    EXPECT_TRUE(tree.item(root)->expanded);
}

// What the GUI thread receives from a worker's queued signals: the folders
// under which items were inserted, in order.
class Announcements {
public:
    // Called on the worker thread; the mutex keeps m_pending whole while the reader takes it at
    // the same moment.
    void post(TreeItemId parent) {
        std::lock_guard lock(m_mutex);
        m_pending.push_back(parent);
    }
    // Swaps the pending list for an empty one under the lock, so each posted parent is handed out
    // once, in post order.
    std::vector<TreeItemId> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_pending, {});
    }

private:
    std::mutex m_mutex;
    std::vector<TreeItemId> m_pending;
};

// A worker fills several folders at once, as a file-system reader does, and
// takes each folder's expand marker away half-way; meanwhile another thread
// reads the folders it is told about and walks the whole tree again and
// again. Every read sees a consistent tree: each folder's children in
// insertion order behind at most the marker, never fewer than before.
TEST(BrowseTree, AWorkerInsertsWhileAnotherThreadReadsTheTree) {
    // 8 folders × 1500 rows gives 12000 inserts, spread round-robin over the folders so every
    // folder grows during every reader pass.
    constexpr int kFolders = 8;
    constexpr int kPerFolder = 1500;
    BrowseTree tree;
    Announcements announcements;
    std::atomic<bool> readerRunning{false}, workerDone{false};
    std::vector<TreeItemId> folders(kFolders), markers(kFolders);

    // ROOT, the folders and their markers exist before either thread starts, so the reader can
    // demand children(root) == folders from its first pass on.
    TreeItemId root = tree.insertItem(0, "ROOT", true, -1, false);
    for (int f = 0; f < kFolders; ++f) {
        folders[f] = tree.insertItem(root, "folder " + std::to_string(f), true, f, false);
        // Each marker is its folder's first child until the worker removes it half-way, so a
        // reader must accept a folder with or without it.
        markers[f] = tree.insertItem(folders[f], "..DUMY..", false, -1, false);
    }

    std::vector<std::string> problems; // the reading thread's findings
    std::map<TreeItemId, std::size_t> seen; // folder -> files seen so far
    // Skips a leading marker, then requires row i to carry the text "f/i" and the folder as
    // parent, which proves the rows arrive in insertion order with no gap. Example: folder 3 read
    // as [marker, x, y] gives first = 1, and x must read "3/0", y "3/1". It stops at the first bad
    // row to keep the list short.
    auto checkFolder = [&](int f) {
        std::vector<TreeItemId> list = tree.children(folders[f]);
        std::size_t first = 0;
        if (!list.empty() && list.front() == markers[f]) first = 1;
        for (std::size_t i = first; i < list.size(); ++i) {
            std::optional<BrowseTree::Item> child = tree.item(list[i]);
            std::string want = std::to_string(f) + "/" + std::to_string(i - first);
            if (!child || child->parent != folders[f] || child->text != want) {
                problems.push_back("folder " + std::to_string(f) + " row " + std::to_string(i) + ": expected " + want);
                return;
            }
        }
        // seen starts at 0 for a folder never read; a count below the last one read means rows
        // vanished between two reads.
        std::size_t files = list.size() - first;
        if (files < seen[folders[f]]) problems.push_back("folder " + std::to_string(f) + " lost children");
        seen[folders[f]] = files;
    };

    // readerRunning lets the worker wait for this thread, so the inserts overlap the reads instead
    // of finishing before them.
    std::jthread reader([&] {
        readerRunning.store(true);
        for (;;) {
            // workerDone is read before the pass: if it was already true, every insert happened
            // before this walk, so the last walk sees the finished tree. Reading it after the pass
            // could end on a walk that missed the last rows.
            bool finished = workerDone.load(std::memory_order_acquire);
            for (TreeItemId announced : announcements.take())
                for (int f = 0; f < kFolders; ++f)
                    if (folders[f] == announced) checkFolder(f);
            std::vector<TreeItemId> top = tree.topLevel();
            if (top != std::vector<TreeItemId>{root}) problems.push_back("the top level changed");
            if (tree.children(root) != folders) problems.push_back("the folders changed");
            for (int f = 0; f < kFolders; ++f) checkFolder(f);
            // Ends after that final walk, or early once more than 20 problems pile up.
            if (finished || problems.size() > 20) return;
        }
    });

    std::jthread worker([&] {
        while (!readerRunning.load()) std::this_thread::yield();
        for (int i = 0; i < kPerFolder; ++i) {
            for (int f = 0; f < kFolders; ++f)
                tree.insertItem(folders[f], std::to_string(f) + "/" + std::to_string(i), false, i, i % 3 == 0);
            // After row 750 of every folder, each folder loses its marker and is expanded, so
            // readers see both shapes of the same folder.
            if (i == kPerFolder / 2) {
                for (int f = 0; f < kFolders; ++f) {
                    tree.removeChild(folders[f], markers[f]);
                    tree.expandItem(folders[f]);
                }
            }
            // At i = 99, 199, … 1499 every folder is announced, 15 times each, so the reader also
            // reads folders as the queued signals would name them.
            if (i % 100 == 99)
                for (TreeItemId folder : folders) announcements.post(folder);
        }
        // The release store pairs with the reader's acquire load, so the final walk sees every
        // insert.
        workerDone.store(true, std::memory_order_release);
    });

    worker.join();
    reader.join();
    // gtest streams the message only when the check fails, so front() is reached only when
    // problems holds something.
    EXPECT_TRUE(problems.empty()) << problems.front();
    // 1 ROOT + 8 folders + 8 markers (detached but still items) + 12000 rows = 12017.
    EXPECT_EQ(tree.size(), std::size_t(1 + 2 * kFolders + kFolders * kPerFolder));
    for (int f = 0; f < kFolders; ++f) {
        // The reader's last walk, begun after workerDone, counted all 1500 rows of each folder.
        EXPECT_EQ(seen[folders[f]], std::size_t(kPerFolder)) << "the last walk saw every item of folder " << f;
        EXPECT_EQ(tree.children(folders[f]).size(), std::size_t(kPerFolder));
        EXPECT_TRUE(tree.item(folders[f])->expanded);
    }
}

// A small tree for the check cases: ROOT / Docs (a.txt, b.txt, Sub (c.txt)), Pics (marker), note.txt.
struct CheckTree {
    // Members are set up in declaration order, so every insertItem below finds its parent already
    // made.
    BrowseTree tree;
    TreeItemId root = tree.insertItem(0, "ROOT", true, -1, false);
    TreeItemId docs = tree.insertItem(root, "Docs", true, 1, false);
    TreeItemId a = tree.insertItem(docs, "a.txt", false, 2, false);
    TreeItemId b = tree.insertItem(docs, "b.txt", false, 3, false);
    TreeItemId sub = tree.insertItem(docs, "Sub", true, 4, false);
    TreeItemId c = tree.insertItem(sub, "c.txt", false, 5, false);
    TreeItemId pics = tree.insertItem(root, "Pics", true, 6, false);
    TreeItemId marker = tree.insertItem(pics, "..DUMY..", false, -1, false);
    TreeItemId note = tree.insertItem(root, "note.txt", false, 7, false);

    // One character per item in the fixed order root, docs, a, b, sub, c, pics, marker, note: X
    // checked, ~ partly checked, . unchecked.
    std::string states() const {
        std::string out;
        for (TreeItemId id : {root, docs, a, b, sub, c, pics, marker, note}) {
            CheckState s = tree.checkState(id);
            out += s == CheckState::Checked ? 'X' : s == CheckState::PartlyChecked ? '~' : '.';
        }
        return out;
    }
};

TEST(BrowseTreeChecks, ChecksSpreadDownAndShowUpwards) {
    // Each case starts from a fresh tree, runs its steps, and reads the states
    // of root, docs, a, b, sub, c, pics, marker, note.
    struct Case {
        const char* what;
        std::function<void(CheckTree&)> steps;
        const char* states;
        // item(docs)->descendants after the steps; 4 at the start, for a, b, Sub and c.
        std::int64_t docsDescendants;
    };
    const std::vector<Case> cases = {
        {"nothing checked", [](CheckTree&) {}, ".........", 4},
        {"a folder checks everything below it", [](CheckTree& t) { t.tree.setCheck(t.docs, true); }, "~XXXXX...", 4},
        {"unchecking one file leaves every folder above partly checked",
         [](CheckTree& t) {
             // Sub's one descendant goes unchecked, so Sub reads unchecked while Docs and ROOT
             // read partly; a, b, Pics, its marker and note stay checked.
             t.tree.setCheck(t.root, true);
             t.tree.setCheck(t.c, false);
         },
         "~~XX..XXX", 4}, // Sub's only descendant is unchecked
        {"checking the last unchecked file completes the folders above",
         [](CheckTree& t) {
             // Each file check moves the folders above: after c, Sub and then Docs become Checked,
             // while ROOT stays partly checked because Pics and note are not.
             t.tree.setCheck(t.a, true);
             t.tree.setCheck(t.b, true);
             t.tree.setCheck(t.c, true);
         },
         "~XXXXX...", 4},
        {"the root checks the whole tree, markers too", [](CheckTree& t) { t.tree.setCheck(t.root, true); }, "XXXXXXXXX", 4},
        {"an item inserted under a checked folder makes it partly checked",
         [](CheckTree& t) {
             // The new row is unchecked, so Docs drops to partly checked and its descendant count
             // grows from 4 to 5.
             t.tree.setCheck(t.docs, true);
             t.tree.insertItem(t.docs, "new.txt", false, 8, false);
         },
         "~~XXXX...", 5},
        {"a child under a checked folder with no other descendants leaves it unchecked",
         [](CheckTree& t) {
             // note gets an unchecked child after its own check, and all nine states read
             // unchecked: once it has a descendant, note shows what that descendant shows.
             t.tree.setCheck(t.note, true);
             t.tree.insertItem(t.note, "inside", false, 9, false);
         },
         "........."
         , 4},
        {"taking out the only unchecked item completes the folder",
         [](CheckTree& t) {
             // With b detached, Docs' remaining descendants a, Sub and c are all checked, so Docs
             // reads Checked, b reads unchecked and the count falls to 3.
             t.tree.setCheck(t.a, true);
             t.tree.setCheck(t.sub, true);
             t.tree.removeChild(t.docs, t.b);
         },
         "~XX.XX...", 3},
        {"a disabled item keeps its check and its folder partly checked",
         [](CheckTree& t) {
             // b is disabled first, so the check spreading from Docs passes it by and a direct
             // setCheck on b returns false; b stays unchecked and Docs partly checked.
             t.tree.setEnabled(t.b, false);
             t.tree.setCheck(t.docs, true);
             EXPECT_FALSE(t.tree.setCheck(t.b, true));
         },
         "~~X.XX...", 4},
        {"unchecking a folder clears everything below",
         [](CheckTree& t) {
             // Unchecking Docs clears its whole branch; ROOT reads partly checked since Pics, its
             // marker and note stay checked.
             t.tree.setCheck(t.root, true);
             t.tree.setCheck(t.docs, false);
         },
         "~.....XXX", 4},
    };
    // A fresh CheckTree for every case, so no case sees another's checks.
    for (const Case& c : cases) {
        CheckTree t;
        c.steps(t);
        EXPECT_EQ(t.states(), c.states) << c.what;
        EXPECT_EQ(t.tree.item(t.docs)->descendants, c.docsDescendants) << c.what;
    }
}

TEST(BrowseTreeChecks, CountsStayRightOverManyChanges) {
    // Random checks, inserts and removals, then every state compared with a
    // recount from the items below.
    CheckTree t;
    std::vector<TreeItemId> items{t.root, t.docs, t.a, t.b, t.sub, t.c, t.pics, t.marker, t.note};
    std::uint32_t seed = 12345;
    // A fixed-seed linear congruential generator, so every run repeats the same 2000 steps and a
    // failure can be replayed.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int step = 0; step < 2000; ++step) {
        TreeItemId id = items[next() % items.size()];
        // Half the steps set or clear a check, a quarter insert under a random item, a quarter
        // detach a random child.
        switch (next() % 4) {
        case 0:
        case 1: t.tree.setCheck(id, next() % 2 == 0); break;
        // New items join the pool, and detached ones stay in it, so later steps also reach items
        // no longer under ROOT.
        case 2: items.push_back(t.tree.insertItem(id, "x", true, 10, false)); break;
        case 3: {
            std::vector<TreeItemId> kids = t.tree.children(id);
            if (!kids.empty()) t.tree.removeChild(id, kids[next() % kids.size()]);
            break;
        }
        }
    }
    // Leaves' own checks decide; a folder shows what its leaves show.
    std::function<std::pair<int, int>(TreeItemId)> leaves = [&](TreeItemId id) -> std::pair<int, int> {
        std::vector<TreeItemId> kids = t.tree.children(id);
        if (kids.empty()) return {1, t.tree.isChecked(id) ? 1 : 0};
        std::pair<int, int> sum{0, 0};
        for (TreeItemId k : kids) {
            auto [n, checked] = leaves(k);
            sum.first += n;
            sum.second += checked;
        }
        CheckState expected = sum.second == 0           ? CheckState::Unchecked
                              : sum.second == sum.first ? CheckState::Checked
                                                        : CheckState::PartlyChecked;
        EXPECT_EQ(t.tree.checkState(id), expected) << "item " << id;
        return sum;
    };
    leaves(t.root);
    std::size_t checked = 0;
    // Visits only items still reachable from ROOT; countChecked must give the same total.
    std::function<void(TreeItemId)> count = [&](TreeItemId id) {
        if (t.tree.isChecked(id)) ++checked;
        for (TreeItemId k : t.tree.children(id)) count(k);
    };
    count(t.root);
    EXPECT_EQ(t.tree.countChecked(), checked);
}

} // namespace
} // namespace imagrex::test
