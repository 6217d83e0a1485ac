// Reading logs from a disk the hosts filled: folders of slots and logs,
// and what must neither hang nor crash the tool nor make it read without
// bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "log_source.h"
#include "testutil.h"

namespace {

using namespace triage;
using namespace testutil;

// Lays out slots, logs and awkward files in temporary folders and checks which tasks find_tasks
// picks up, in what order, and how much it reads. The tests go through the local find(), which
// diagnoses each task found so that causes can be checked at once. This text is the smallest
// finished log they share, and its cause is "completed".
const char kFinished[] =
    "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n"
    "2026-12-22 10:00:05 (10): VM Completion File Detected.\n"
    "10:00:07 (10): called orvik_finish(0)\n";

std::vector<TASK> find(const std::string& path, std::vector<std::string>& notes,
                       SOURCE_LIMITS limits = SOURCE_LIMITS()) {
    std::vector<TASK> tasks = find_tasks(path, limits, notes);
    // Taken by reference because diagnose_task writes its results into the task; a copy would lose
    // them.
    for (TASK& t : tasks) diagnose_task(t);
    return tasks;
}

TEST(TriageInput, FolderOfHostsYieldsEverySlotAndLogOnce) {
    TempDir dir;
    mkdir(dir.file("host1").c_str(), 0755);
    mkdir(dir.file("host1/slot").c_str(), 0755);
    // A slot whose log stops short: its end file tells the end.
    write_file(dir.file("host1/slot/stderr.txt"),
               "2026-12-22 10:00:00 (10): drennik (7.7.26169): starting\n");
    // The log has only a start line, so the status -148 in this file is what leads to the cause
    // checked below.
    write_file(dir.file("host1/slot/orvik_finish_called"), "-148\n");
    write_file(dir.file("host1/slot/vbox_trace.txt"), "not a log\n");
    // Gives the failure class: the marker stands in the slot's VM log and nowhere in stderr.txt.
    write_file(dir.file("host1/slot/VBox.log"), "00:00:01.000 VERR_SVM_DISABLED\n");
    mkdir(dir.file("host2").c_str(), 0755);
    write_file(dir.file("host2/task-77.txt"), kFinished);
    write_file(dir.file("host2/notes.txt"), "nothing of drennik here\n");
    std::vector<std::string> notes;
    std::vector<TASK> tasks = find(dir.path(), notes);
    // Just the slot and task-77.txt count. The trace file belongs to the slot, and notes.txt has
    // the right ending but no line of drennik's.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_STREQ(tasks[0].runs.back().cause->key, "vm_extensions_disabled");
    EXPECT_EQ(tasks[0].runs.back().failures,
              std::vector<LOGGED_FAILURE>{LOGGED_FAILURE_VM_EXTENSIONS_DISABLED});
    EXPECT_STREQ(tasks[1].runs.back().cause->key, "completed");
}

TEST(TriageInput, FifosLinksAndLoopsAreSkippedWithoutBlocking) {
    TempDir dir;
    mkdir(dir.file("logs").c_str(), 0755);
    ASSERT_EQ(mkfifo(dir.file("logs/stderr.txt.fifo").c_str(), 0644), 0);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(dir.file("logs/fifo.txt").c_str(), 0644), 0);
    // Leads back to the folder above, so a walk that followed it would come round to logs again.
    ASSERT_EQ(symlink("..", dir.file("logs/loop").c_str()), 0);
    ASSERT_EQ(symlink("a.txt", dir.file("logs/b.txt").c_str()), 0);
    // a.txt and b.txt point at each other, so neither name ever leads to a file.
    ASSERT_EQ(symlink("b.txt", dir.file("logs/a.txt").c_str()), 0);
    // Reading /dev/zero never reaches an end.
    ASSERT_EQ(symlink("/dev/zero", dir.file("logs/zero.txt").c_str()), 0);
    write_file(dir.file("logs/real.txt"), kFinished);
    std::vector<std::string> notes;
    std::vector<TASK> tasks = find(dir.path(), notes);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].name, dir.file("logs/real.txt"));

    // Named on the command line, a FIFO is refused at once, not waited on.
    std::string text;
    bool cut = false;
    EXPECT_EQ(read_file_bounded(dir.file("logs/fifo.txt"), 1024, false, text, cut), -161);
    EXPECT_TRUE(find(dir.file("logs/fifo.txt"), notes).empty());
    EXPECT_TRUE(find(dir.file("logs/a.txt"), notes).empty());
}

TEST(TriageInput, AHugeSparseLogIsReadOnlyToItsBound) {
    TempDir dir;
    const std::string path = dir.file("stderr.txt");
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Makes the file 100 MiB long without writing it. The hole reads as zero bytes and takes
        // next to no disk space on a file system with sparse files.
        ASSERT_EQ(ftruncate(fd, 100L << 20), 0);
        const std::string tail = std::string("\n") + kFinished;
        // Written to end exactly at the 100 MiB mark, so the size stays the same. The leading
        // newline keeps the start line apart from the zeros before it.
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), (100L << 20) - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
    }
    std::vector<std::string> notes;
    std::vector<TASK> tasks = find(path, notes);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks[0].cut_at_start);
    ASSERT_FALSE(tasks[0].runs.empty());
    EXPECT_STREQ(tasks[0].runs.back().cause->key, "completed");
}

TEST(TriageInput, BinaryGarbageAndEndlessLinesAreReadAsLines) {
    TempDir dir;
    std::string junk;
    // A fixed seed gives the same junk on every run, so a failure can be repeated. Unsigned
    // arithmetic wraps by definition, and the shift takes higher bits because the low ones of such
    // a generator repeat quickly.
    unsigned v = 12345;
    for (int i = 0; i < 300000; ++i) {
        v = v * 1103515245u + 12345u;
        junk += static_cast<char>(v >> 16);
    }
    junk += std::string(200000, 'x');  // a line of 200 kB
    write_file(dir.file("stderr.txt"), junk + "\n" + kFinished + junk);
    std::vector<std::string> notes;
    std::vector<TASK> tasks = find(dir.path(), notes);
    ASSERT_EQ(tasks.size(), 1u);
    bool completed = false;
    // Looks through all the runs, since junk follows the finished log and the last run need not be
    // the one that completed.
    for (const RUN& r : tasks[0].runs) {
        if (r.cause && std::string(r.cause->key) == "completed") completed = true;
    }
    EXPECT_TRUE(completed);
}

TEST(TriageInput, FolderDepthAndCountAreBounded) {
    TempDir dir;
    std::string deep = dir.path();
    for (int i = 0; i < 5; ++i) {
        deep += "/d";
        mkdir(deep.c_str(), 0755);
        write_file(deep + "/stderr" + std::to_string(i) + ".txt", kFinished);
    }
    SOURCE_LIMITS limits;
    // Of the five nested folders only the logs in d and d/d are within reach, hence the 2. A note
    // must tell that something was left out.
    limits.max_depth = 2;
    std::vector<std::string> notes;
    EXPECT_EQ(find(dir.path(), notes, limits).size(), 2u);
    EXPECT_FALSE(notes.empty());
    limits.max_depth = 8;
    EXPECT_EQ(find(dir.path(), notes, limits).size(), 5u);
    // The depth of 8 still reaches all five logs, so the count alone holds the result to 3.
    limits.max_files = 3;
    EXPECT_EQ(find(dir.path(), notes, limits).size(), 3u);
}

}  // namespace
