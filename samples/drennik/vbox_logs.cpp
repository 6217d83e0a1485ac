// The hypervisor's logs as the controller sees them: copies kept in the slot
// (so that they survive the VM and travel with the task's results), their
// tails, the guest log echo and the failure classifiers over vm_log.
//
// The state poll refreshes the VM log copy every second while a VM log grows
// for days, so a copy costs what the source gained since the last one, never
// what it holds: the bytes past the end of the previous copy are appended,
// and the whole file is copied again only when the source shrank or is
// another file (VirtualBox rotates VBox.log at every start).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "unique_fd.h"
#include "util.h"
#include "vbox_common.h"
#include "vbox_failure_markers.h"
#include "vboxlogging.h"

namespace {

// What the last copy to a slot path was made from and what it left there.
struct CopyRecord {
    dev_t src_dev = 0;
    ino_t src_ino = 0;
    dev_t dst_dev = 0;
    ino_t dst_ino = 0;
    off_t size = 0;  // bytes copied so far: the source's length then, the copy's length
};

// Keyed by the slot path of the copy. The controller lives on the main
// thread only, so the table needs no lock.
std::map<std::string, CopyRecord>& copy_records() {
    static std::map<std::string, CopyRecord> records;
    return records;
}

// Bytes compared at the end of the previous copy before appending: a source
// truncated and rewritten in place (same file, grown past the old length)
// would otherwise have its new beginning never copied.
constexpr off_t kSeamCheckBytes = 1024;

bool read_exact_at(int fd, char* buf, size_t len, off_t offset) {
    while (len > 0) {
        ssize_t n = ::pread(fd, buf, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// True when the last kSeamCheckBytes before `end` are the same in both files.
bool seam_matches(int src, int dst, off_t end) {
    off_t len = end < kSeamCheckBytes ? end : kSeamCheckBytes;
    if (len == 0) return true;
    char a[kSeamCheckBytes], b[kSeamCheckBytes];
    size_t n = static_cast<size_t>(len);
    if (!read_exact_at(src, a, n, end - len) || !read_exact_at(dst, b, n, end - len)) return false;
    return std::memcmp(a, b, n) == 0;
}

// Appends what the source gained since the record was made. False when the
// copy cannot be brought up to date that way; the caller then copies whole.
bool append_gained(int src, const struct stat& src_st, const std::string& dst, CopyRecord& rec) {
    if (src_st.st_dev != rec.src_dev || src_st.st_ino != rec.src_ino) return false;
    if (src_st.st_size < rec.size) return false;
    unique_fd out(::open(dst.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (!out.valid()) return false;
    struct stat dst_st;
    if (::fstat(out.get(), &dst_st) != 0) return false;
    if (dst_st.st_dev != rec.dst_dev || dst_st.st_ino != rec.dst_ino) return false;
    if (dst_st.st_size != rec.size) return false;
    if (!seam_matches(src, out.get(), rec.size)) return false;

    // Up to the end of file as it is now, which may be past the size seen
    // by fstat when the VM is writing.
    char buf[65536];
    for (;;) {
        ssize_t n = ::pread(src, buf, sizeof(buf), rec.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!write_all(out.get(), buf, static_cast<size_t>(n))) return false;
        rec.size += n;
    }
    return true;
}

// Brings the slot copy `dst` up to date with `src`. A missing source leaves
// the copy as it is.
void refresh_copy(const std::string& src, const std::string& dst) {
    unique_fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return;
    struct stat src_st;
    if (::fstat(in.get(), &src_st) != 0) return;

    auto& records = copy_records();
    auto it = records.find(dst);
    if (it != records.end()) {
        CopyRecord rec = it->second;
        if (append_gained(in.get(), src_st, dst, rec)) {
            it->second = rec;
            return;
        }
        records.erase(it);
    }

    // The identity recorded is that of the file opened above; should the
    // path have been replaced in between, the next refresh sees a different
    // file and copies whole again.
    if (orvik_copy(src.c_str(), dst.c_str()) != 0) return;
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) != 0) return;
    CopyRecord rec;
    rec.src_dev = src_st.st_dev;
    rec.src_ino = src_st.st_ino;
    rec.dst_dev = dst_st.st_dev;
    rec.dst_ino = dst_st.st_ino;
    rec.size = dst_st.st_size;
    records[dst] = rec;
}

// Reads the slot copy into `log` (left untouched when it cannot be read).
void read_log(const std::string& path, std::string& log, bool tail_only, unsigned int buffer_size) {
    if (!orvik_file_exists(path.c_str())) return;
    std::string text;
    int retval = tail_only ? read_file_string(path.c_str(), text, buffer_size, true)
                           : read_file_string(path.c_str(), text);
    if (retval) return;
    if (tail_only) text = log_tail(text, buffer_size);
    log = text;
}

}  // namespace

std::string log_tail(const std::string& log, unsigned int size) {
    std::string text = log.size() > size ? log.substr(log.size() - size) : log;
    // Below 115 bytes the rule would wrap around; every such tail is cut.
    size_t threshold = size > 115 ? size - 115 : 0;
    if (text.size() >= threshold) {
        size_t eol = text.find('\n');
        text.erase(0, eol == std::string::npos ? std::string::npos : eol + 1);
    }
    return text;
}

// The copies and the trace are named relative to the working directory, the
// slot: they need no slot path, which may be unreadable.
int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBoxSVC.log";
    if (!vbox_home_directory.empty()) refresh_copy(vbox_home_directory + "/VBoxSVC.log", copy);
    read_log(copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBox.log";
    if (!vm_task_name.empty()) refresh_copy(vm_task_name + "/Logs/VBox.log", copy);
    read_log(copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string copy = "VBoxStartup.log";
    if (!vm_task_name.empty()) refresh_copy(vm_task_name + "/Logs/VBoxStartup.log", copy);
    read_log(copy, log, tail_only, buffer_size);
    return 0;
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    std::string path = "vbox_trace.txt";
    if (!orvik_file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_log(path, log, tail_only, buffer_size);
    return 0;
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    if (vm_task_name.empty()) return false;
    std::string settings = vm_task_name + "/" + vm_task_name + ".vbox";
    return orvik_file_exists(settings.c_str());
}

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_execution_log, trace_log, startup_log;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_execution_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_startup_log(startup_log, true, 8192);
    unsigned long exit_code = 0;
    if (get_vm_exit_code(exit_code)) exit_code = 0;

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                "    VM Startup Log:\n\n%s\n    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_execution_log.c_str(), startup_log.c_str(),
                trace_log.c_str());
    }
    if (exit_code) {
        int code = static_cast<int>(exit_code);
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", code, static_cast<unsigned>(code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() {
    // The slot copy is kept up to date as by every reading of the VM log;
    // the echo itself reads VirtualBox's files, the rotated ones too.
    std::string log;
    get_vm_log(log, true, GUEST_LOG_TAIL);
    echo_guest_log_entries();
}

void VBOX_BASE::echo_guest_log_entries() {
    if (vm_task_name.empty()) return;
    guest_log_echo.echo(vm_task_name + "/Logs");
}

bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_DISABLED);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_IN_USE);
}

bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_EXTENSIONS_NOT_SUPPORTED);
}

bool VBOX_BASE::is_logged_failure_vm_powerup() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_VM_POWERUP);
}

bool VBOX_BASE::is_logged_failure_host_out_of_memory() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_HOST_OUT_OF_MEMORY);
}

bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() {
    return log_shows_failure(vm_log, LOGGED_FAILURE_GUEST_JOB_OUT_OF_MEMORY);
}
