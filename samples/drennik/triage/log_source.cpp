/*
 * Collects task logs from a path into TASK objects. find_tasks hands a folder to a WALKER, which
 * goes down it in sorted order and takes a folder holding a stderr.txt as one task and a loose
 * text file as a candidate, while a single file is read directly. File contents come through
 * read_file_bounded and read_fd_bounded, which keep the tail of a large file, and the text then
 * goes to read_task_log. The walker's log count and the caller's notes are shared by the whole
 * recursion, so the bound holds for the tree and not for each folder.
 */
#include "log_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "filesys.h"
#include "unique_fd.h"

namespace triage {

namespace {

bool ends_with(const std::string& s, const char* p) {
    size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Works on the open descriptor and not on the path, so the type and size tested belong to the very
// file that is read. With a bound of 30 bytes, a file of 100 is read from offset 70 and cut is
// set; one of 30 or less is read from 0.
int read_fd_bounded(int fd, size_t max_bytes, std::string& text, bool& cut) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -102;
    if (!S_ISREG(st.st_mode)) return -161;
    off_t size = st.st_size;
    off_t from = 0;
    cut = false;
    if (size > static_cast<off_t>(max_bytes)) {
        from = size - static_cast<off_t>(max_bytes);
        cut = true;
    }
    text.clear();
    // The file may grow or shrink while it is read: never more than the
    // bound, and a short read ends it.
    text.resize(max_bytes < static_cast<size_t>(size - from) ? max_bytes
                                                              : static_cast<size_t>(size - from));
    size_t got = 0;
    if (!text.empty() && !read_all_at(fd, &text[0], text.size(), from, got)) return -102;
    text.resize(got);
    if (cut) {
        // The first line read is a part of one.
        size_t eol = text.find('\n');
        // A tail of "ef\nghi\n" becomes "ghi\n". One without a line feed is dropped whole, which
        // gives empty text with cut set and still returns 0.
        text.erase(0, eol == std::string::npos ? text.size() : eol + 1);
    }
    return 0;
}

// A slot directory is one that holds a stderr.txt.
bool read_slot(const std::string& dir, const SOURCE_LIMITS& limits, TASK& task,
               std::vector<std::string>& notes) {
    std::string text;
    bool cut = false;
    const std::string log = join(dir, "stderr.txt");
    int retval = read_file_bounded(log, limits.max_file_bytes, true, text, cut);
    if (retval) {
        notes.push_back(log + ": not read (" + std::to_string(retval) + ")");
        return false;
    }
    // This assignment replaces the whole task, so cut_at_start and the end files have to be set
    // after it.
    task = read_task_log(log, text);
    task.cut_at_start = cut;
    bool small_cut = false;
    std::string file;
    if (read_file_bounded(join(dir, "orvik_finish_called"), limits.max_small_file_bytes, true,
                          file, small_cut) == 0) {
        // The flag is kept apart from the contents because an empty file still counts as present.
        // The buffer serves all three reads and is used only after a 0, by which time
        // read_fd_bounded has refilled it.
        task.has_finish_file = true;
        task.finish_file = file;
    }
    if (read_file_bounded(join(dir, "orvik_temporary_exit"), limits.max_small_file_bytes, true,
                          file, small_cut) == 0) {
        task.has_temporary_exit_file = true;
        task.temporary_exit_file = file;
    }
    // The classifiers look at the VM log's tail, as drennik does.
    if (read_file_bounded(join(dir, "VBox.log"), 8192, true, file, small_cut) == 0) {
        task.slot_vm_log = file;
    }
    return true;
}

struct WALKER {
    const SOURCE_LIMITS& limits;
    std::vector<TASK>& tasks;
    std::vector<std::string>& notes;
    size_t files = 0;
    bool full_noted = false;

    bool full() {
        if (files < limits.max_files) return false;
        // Callers ask again at several levels of the recursion once the bound is reached, so the
        // note is guarded to appear once.
        if (!full_noted) {
            notes.push_back("stopped after " + std::to_string(limits.max_files) + " logs");
            full_noted = true;
        }
        return true;
    }

    void add_file(const std::string& path, bool must_be_log) {
        if (full()) return;
        // Counted before the read, so the bound limits the files tried and not the tasks found.
        ++files;
        std::string text;
        bool cut = false;
        int retval = read_file_bounded(path, limits.max_file_bytes, true, text, cut);
        if (retval) {
            notes.push_back(path + ": not read (" + std::to_string(retval) + ")");
            return;
        }
        if (!must_be_log && text.find("): starting") == std::string::npos) return;
        TASK task = read_task_log(path, text);
        task.cut_at_start = cut;
        tasks.push_back(std::move(task));
    }

    void walk(const std::string& dir, int depth) {
        if (full()) return;
        struct stat st;
        // lstat keeps a link named stderr.txt from making its folder a slot. A slot is a leaf: its
        // subfolders and other text files are not looked at.
        if (lstat(join(dir, "stderr.txt").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            TASK task;
            ++files;
            if (read_slot(dir, limits, task, notes)) tasks.push_back(std::move(task));
            return;
        }
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            notes.push_back(dir + ": not read (" + strerror(errno) + ")");
            return;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> d(fdopendir(fd), closedir);
        if (!d) {
            // A successful fdopendir takes the descriptor over and closedir closes it, so it is
            // closed by hand only on failure.
            close(fd);
            return;
        }
        std::vector<std::string> names;
        // A folder of a million entries is read no further than a bound.
        while (struct dirent* e = readdir(d.get())) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            names.push_back(e->d_name);
            if (names.size() > limits.max_files * 4) break;
        }
        // Closed before going deeper, so that nested folders do not each hold a descriptor open.
        d.reset();
        // readdir promises no order; sorting makes the order of the tasks repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (full()) return;
            const std::string path = join(dir, name);
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) continue;  // links are not followed
            if (S_ISDIR(st.st_mode)) {
                // The folder given has depth 0, so with a max_depth of 8 the folders down to depth
                // 8 are walked and those at depth 9 only noted.
                if (depth < limits.max_depth) {
                    walk(path, depth + 1);
                } else {
                    notes.push_back(path + ": deeper than " + std::to_string(limits.max_depth) +
                                    " folders, not searched");
                }
            } else if (S_ISREG(st.st_mode) && ends_with(name, ".txt")) {
                add_file(path, name == "stderr.txt");
            }
        }
    }
};

}  // namespace

int read_file_bounded(const std::string& path, size_t max_bytes, bool no_follow,
                      std::string& text, bool& cut) {
    if (path.empty()) return -108;
    // Non-blocking, so that opening a FIFO with no writer returns at once.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
    unique_fd fd(open(path.c_str(), flags));
    if (fd.get() < 0) return -108;
    return read_fd_bounded(fd.get(), max_bytes, text, cut);
}

std::vector<TASK> find_tasks(const std::string& path, const SOURCE_LIMITS& limits,
                             std::vector<std::string>& notes) {
    std::vector<TASK> tasks;
    struct stat st;
    // The path given is the user's own: a link to it is followed.
    if (stat(path.c_str(), &st) != 0) {
        notes.push_back(path + ": " + strerror(errno));
        return tasks;
    }
    WALKER walker{limits, tasks, notes};
    if (S_ISDIR(st.st_mode)) {
        walker.walk(path, 0);
    } else if (S_ISREG(st.st_mode)) {
        std::string text;
        bool cut = false;
        int retval = read_file_bounded(path, limits.max_file_bytes, false, text, cut);
        if (retval) {
            notes.push_back(path + ": not read (" + std::to_string(retval) + ")");
        } else {
            TASK task = read_task_log(path, text);
            task.cut_at_start = cut;
            tasks.push_back(std::move(task));
        }
    } else {
        notes.push_back(path + ": not a regular file");
    }
    return tasks;
}

}  // namespace triage
