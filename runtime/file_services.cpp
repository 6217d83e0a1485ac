// Files exchanged with the client: trickle-up messages, upload requests and
// their results, trickle-down files; and the addresses the client shows.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "runtime_lock.h"
#include "runtime_state.h"

using orvik_runtime::rt;

namespace {

const char kUploadRequestPrefix[] = "orvik_ufr_";
// Upload request names are built in a buffer of this size.
const size_t kUploadNameSize = 256;

void store_address(char* dst, const char* text, std::atomic<bool>& flag) {
    if (rt.standalone) return;
    RuntimeLock lock;
    snprintf(dst, 256, "%s", text);
    flag = true;
}

}  // namespace

int orvik_send_trickle_up(const char* variety, const char* text) {
    // The client removes the file when it takes it; until then a new one
    // would replace a message it has not read. The timer thread announces
    // a file still there again, so this refusal lasts only until then.
    if (orvik_file_exists(kTrickleUpFile)) return ERR_IN_PROGRESS;
    std::string msg = std::string("<variety>") + (variety ? variety : "") + "</variety>\n";
    if (text) msg += text;
    // Whole or not at all: a cut file would be taken for a message, and the
    // timer thread may announce a file the moment it is there.
    int retval = orvik_write_file_atomically(kTrickleUpFile, msg);
    if (retval == ERR_FOPEN) return ERR_FOPEN;
    if (retval) return ERR_WRITE;
    rt.have_new_trickle_up = true;
    return 0;
}

bool orvik_trickle_up_pending() {
    return orvik_file_exists(kTrickleUpFile);
}

int orvik_withdraw_trickle_up() {
    // The flag first: the timer thread must not announce a file that is
    // going. A client that read an earlier notice and opens the file at
    // this very moment may still get it; nothing in the exchange can rule
    // that out, and the window is a few instructions wide.
    rt.have_new_trickle_up = false;
    if (unlink(kTrickleUpFile) == 0) return 0;
    return ERR_NOT_FOUND;
}

int orvik_upload_file(std::string& name) {
    std::string physical;
    int retval = orvik_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    // A cut name would ask for the upload of some other file.
    std::string request = kUploadRequestPrefix + name;
    if (request.size() >= kUploadNameSize) return ERR_BUFFER_OVERFLOW;
    FILE* f = orvik_fopen(request.c_str(), "w");
    if (!f) return ERR_FOPEN;
    rt.have_new_upload_file = true;
    fclose(f);
    // From now on the timer thread reads the client's upload results.
    rt.handle_trickle_downs = true;
    return 0;
}

int orvik_upload_status(std::string& name) {
    RuntimeLock lock;
    for (const orvik_runtime::UPLOAD_FILE_STATUS& ufs : rt.upload_file_status) {
        if (ufs.name == name) return ufs.status;
    }
    return ERR_NOT_FOUND;
}

bool orvik_receive_trickle_down(char* buf, int len) {
    rt.handle_trickle_downs = true;
    if (!rt.have_trickle_down) return false;
    if (!rt.trickle_down_scan) rt.trickle_down_scan.reset(new DirScanner("."));
    std::string name;
    while (rt.trickle_down_scan->scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        if (len > 0) snprintf(buf, len, "%s", name.c_str());
        return true;
    }
    rt.trickle_down_scan.reset();
    rt.have_trickle_down = false;
    return false;
}

void orvik_web_graphics_url(const char* url) {
    store_address(rt.web_graphics_url, url, rt.send_web_graphics_url);
}

void orvik_remote_desktop_addr(const char* addr) {
    store_address(rt.remote_desktop_addr, addr, rt.send_remote_desktop_addr);
}
