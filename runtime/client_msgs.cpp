// What the timer thread reads from the client (heartbeats, control
// requests, upload results) and the status message it sends.
#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "filesys.h"
#include "parse.h"
#include "procinfo.h"
#include "runtime_lock.h"
#include "runtime_state.h"
#include "util.h"

using orvik_runtime::rt;

namespace {

const char kUploadStatusPrefix[] = "orvik_ufs_";
const size_t kUploadStatusPrefixLen = sizeof(kUploadStatusPrefix) - 1;

// A number written directly behind `tag`; false when there is none, it is
// out of range or not finite.
bool number_after(const char* buf, const char* tag, double& x) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double y = strtod(p, &end);
    if (end == p || errno || !orvik_is_finite(y)) return false;
    x = y;
    return true;
}

bool int_after(const char* buf, const char* tag, int& x) {
    const char* p = strstr(buf, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    long y = strtol(p, &end, 0);
    if (end == p || errno || y > 2147483647L || y < -2147483647L - 1) return false;
    x = static_cast<int>(y);
    return true;
}

// Appends formatted text to the NUL-terminated buf of `size` bytes, cut at
// its end.
void append(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, size_t size, const char* format, ...) {
    size_t len = strlen(buf);
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + len, size - len, format, ap);
    va_end(ap);
}

}  // namespace

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!rt.app_client_shm || !rt.app_client_shm->shm->heartbeat.get_msg(buf)) return;
    // The flag is repeated in every heartbeat that wants it.
    orvik_status.network_suspended = 0;
    if (strstr(buf, "<heartbeat/>")) rt.heartbeat_giveup_count = rt.interrupt_count + 300;
    double x;
    if (number_after(buf, "<wss>", x)) orvik_status.wss = x;
    if (number_after(buf, "<max_wss>", x)) orvik_status.max_wss = x;
    bool b;
    if (parse_bool(buf, "suspend_network", b)) orvik_status.network_suspended = b ? 1 : 0;
}

bool client_block_lost() {
    // Both threads touch the block (the main thread sends status messages),
    // so both look, and the one that finds the file cut swaps the pages
    // while the other waits. The line that says so is client_death()'s, so
    // that it is written where writing is safe.
    RuntimeLock lock;
    if (rt.client_block_lost) return true;
    if (rt.app_client_shm_fd < 0 || shmem_file_holds_block(rt.app_client_shm_fd)) return false;
    // A file cut short (or one that can no longer be examined) would end the
    // task with SIGBUS at the next access past its end. Its client is broken
    // or gone, which is a reason to stop and be started again, not to crash.
    if (shmem_mmap_orphan(rt.app_client_shm->shm, rt.app_client_shm_size) != 0) {
        // The pages stay the file's; the next access faults, and the fatal
        // signal's report follows this line.
        perror("orvik client_block_lost() mmap");
    }
    shmem_watch_block(nullptr, 0, -1);
    close(rt.app_client_shm_fd);
    rt.app_client_shm_fd = -1;
    rt.client_block_lost = true;
    return true;
}

const char* client_death() {
    // Nothing more can come through a block whose file is gone.
    if (client_block_lost()) return " Shared memory file cut short of the block - client lost\n";
    int pid = rt.aid_client_pid;
    if (pid) {
        // Heartbeats are not relied on while the client's process can be
        // looked for.
        if (rt.interrupt_count % 100 == 0 && !process_exists(pid)) {
            return " ORVIK client no longer exists - exiting\n";
        }
        return nullptr;
    }
    if (rt.interrupt_count > rt.heartbeat_giveup_count) {
        return " No heartbeat from client for 30 sec - exiting\n";
    }
    return nullptr;
}

bool client_dead() {
    const char* death = client_death();
    if (!death) return false;
    char buf[256];
    fprintf(stderr, "%s%s", orvik_msg_prefix(buf, sizeof(buf)), death);
    return true;
}

void update_app_progress(double cpu, double checkpoint_cpu) {
    if (rt.standalone || !rt.app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n"
             "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
             cpu, checkpoint_cpu);
    if (rt.want_network) append(msg, sizeof(msg), "<want_network>1</want_network>\n");
    double fd = rt.fraction_done;
    if (fd >= 0) {
        // The client wants the fraction of the whole job, of which this
        // task covers a part.
        double start = rt.aid_fraction_done_start;
        double range = rt.aid_fraction_done_end - start;
        append(msg, sizeof(msg), "<fraction_done>%e</fraction_done>\n", start + fd * range);
    }
    double sent = rt.bytes_sent, received = rt.bytes_received;
    if (sent) append(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received) append(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n", received);
    // The main thread may send on the same channel (orvik_report_app_status).
    RuntimeLock lock;
    rt.app_client_shm->shm->app_status.send_msg(msg);
}

void handle_control_msg(const char* msg) {
    RuntimeLock lock;
    bool request = false;
    if (strstr(msg, "<suspend/>")) {
        request = true;
        orvik_info("Received suspend message");
        if (!rt.options.act_on_control) {
            orvik_status.suspended = 1;
        } else if (rt.in_critical_section) {
            // The end of the section suspends.
            rt.suspend_request = true;
        } else {
            // The walk of the process table takes locks of the C library,
            // so it runs while the main thread is not held: the descendants
            // stop first, then the main thread; on resume the other way
            // round. A repeated suspend finds them stopped already.
            if (rt.options.control_descendants && !orvik_status.suspended) {
                suspend_or_resume_descendants(false);
            }
            orvik_status.suspended = 1;
            rt.suspend_request = false;
        }
    }
    if (strstr(msg, "<resume/>")) {
        request = true;
        orvik_info("Received resume message");
        bool was_suspended = orvik_status.suspended;
        if (rt.options.act_on_control && !was_suspended) rt.suspend_request = false;
        orvik_status.suspended = 0;
        if (rt.options.act_on_control && was_suspended && rt.options.control_descendants) {
            suspend_or_resume_descendants(true);
        }
    }
    // A pending quit or abort is taken up again with every later message,
    // so it is carried out once the critical section that held it is over.
    if (orvik_status.quit_request || strstr(msg, "<quit/>")) {
        orvik_info("Received quit message");
        orvik_status.quit_request = 1;
        request = true;
        if (rt.options.act_on_control && !rt.in_critical_section) {
            lock.unlock();
            exit_from_timer_thread(0);
        }
    }
    if (orvik_status.abort_request || strstr(msg, "<abort/>")) {
        orvik_info("Received abort message");
        orvik_status.abort_request = 1;
        request = true;
        if (rt.options.act_on_control && !rt.in_critical_section) {
            lock.unlock();
            // The report takes the time-zone lock, which a main thread held
            // in the suspend hold may keep; claiming the exit lets it go.
            claim_exit(194);
            diagnostics_set_aborted_via_gui();
            PrintBacktrace();
            exit_from_timer_thread(194);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) orvik_status.reread_app_info = 1;
    // The client tells a task that asked for the network that it may use it.
    if (strstr(msg, "<network_available/>")) rt.have_network = true;
    // After the flags: the main thread woken reads them at once.
    lock.unlock();
    if (request) record_request();
}

void handle_upload_file_status() {
    char buf[256];
    // The slot is the working directory: scanned by that name, it needs no
    // absolute path, which a fixed buffer would cut for a long slot path.
    DirScanner dirscan(".");
    std::string name;
    while (dirscan.scan(name)) {
        if (name.compare(0, kUploadStatusPrefixLen, kUploadStatusPrefix) != 0) continue;
        std::string file = "./" + name;
        FILE* f = orvik_fopen(file.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n",
                    orvik_msg_prefix(buf, sizeof(buf)), name.c_str());
            continue;
        }
        char line[256];
        line[0] = 0;
        bool got = fgets(line, sizeof(line), f) != nullptr;
        fclose(f);
        int status;
        if (!got || !int_after(line, "<status>", status)) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n",
                    orvik_msg_prefix(buf, sizeof(buf)), line);
            continue;
        }
        RuntimeLock lock;
        rt.upload_file_status.push_back({name.substr(kUploadStatusPrefixLen), status});
    }
}
