// What a task shares with a graphics program: the status file
// "graphics_status.xml" and a memory-mapped file of the task's choosing.
#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "runtime_state.h"
#include "shmem.h"
#include "util.h"
#include "xml_parser.h"

using orvik_runtime::rt;

namespace {

const char kGraphicsStatusFile[] = "graphics_status.xml";

// Task and graphics program must arrive at the same name, so both build it here from the program
// name and aid.slot: "demo" in slot 4 gives "orvik_demo_4". The slot must be in aid before either
// side calls; a name that does not fit in size is cut.
void graphics_shmem_name(const char* prog_name, char* buf, size_t size) {
    snprintf(buf, size, "orvik_%s_%d", prog_name, aid.slot);
}

// Entered once the caller has consumed the opening orvik_status tag; reads up to the closing one.
// False means the input ended first. A field without a tag in the file keeps the value status came
// with.
bool parse_status_fields(XML_PARSER& xp, ORVIK_STATUS& status) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/orvik_status")) return true;
        // The status fields are atomic, so each number is parsed into a plain int and then stored.
        int i;
        if (xp.parse_int("no_heartbeat", i)) {
            status.no_heartbeat = i;
        } else if (xp.parse_int("suspended", i)) {
            status.suspended = i;
        } else if (xp.parse_int("quit_request", i)) {
            status.quit_request = i;
        } else if (xp.parse_int("abort_request", i)) {
            status.abort_request = i;
        } else if (xp.parse_int("network_suspended", i)) {
            status.network_suspended = i;
        } else {
            xp.skip_unexpected(xp.parsed_tag, false, "orvik_parse_graphics_status");
        }
    }
    return false;
}

}  // namespace

int orvik_write_graphics_status(double cpu_time, double elapsed_time, double fraction) {
    FILE* f = orvik_fopen(kGraphicsStatusFile, "w");
    // The graphics program keeps showing the last status it read.
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    // The tag names must match those orvik_parse_graphics_status looks for, which skips a tag it
    // does not know. An atomic cannot be copied into a variadic call, hence each load(); the loads
    // are separate, so a request recorded between them may show only in the later fields.
    mf.printf(
        "<graphics_status>\n"
        "    <updated_time>%f</updated_time>\n"
        "    <cpu_time>%f</cpu_time>\n"
        "    <elapsed_time>%f</elapsed_time>\n"
        "    <fraction_done>%f</fraction_done>\n"
        "    <orvik_status>\n"
        "        <no_heartbeat>%d</no_heartbeat>\n"
        "        <suspended>%d</suspended>\n"
        "        <quit_request>%d</quit_request>\n"
        "        <abort_request>%d</abort_request>\n"
        "        <network_suspended>%d</network_suspended>\n"
        "    </orvik_status>\n"
        "</graphics_status>\n",
        rt.clock->now(), cpu_time, elapsed_time, fraction, orvik_status.no_heartbeat.load(),
        orvik_status.suspended.load(), orvik_status.quit_request.load(),
        orvik_status.abort_request.load(), orvik_status.network_suspended.load());
    fclose(f);
    return 0;
}

// Outputs are filled as their tags come, so after an error some may be new and others still the
// caller's. wss, max_wss and reread_app_info are not in the file and stay as they were.
int orvik_parse_graphics_status(double& update_time, double& cpu_time, double& elapsed_time,
                                double& fraction, ORVIK_STATUS& status) {
    FILE* f = orvik_fopen(kGraphicsStatusFile, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Remains an error until the closing graphics_status tag is seen, so a file cut short does not
    // pass as read, even if all its values came through.
    int retval = ERR_XML_PARSE;
    if (xp.parse_start("graphics_status")) {
        while (!xp.get_tag()) {
            if (!xp.is_tag) continue;
            if (!strcmp(xp.parsed_tag, "/graphics_status")) {
                retval = 0;
                break;
            }
            if (xp.parse_double("updated_time", update_time)) continue;
            if (xp.parse_double("cpu_time", cpu_time)) continue;
            if (xp.parse_double("elapsed_time", elapsed_time)) continue;
            if (xp.parse_double("fraction_done", fraction)) continue;
            if (!strcmp(xp.parsed_tag, "orvik_status")) {
                // Input that ended inside the block leaves retval at ERR_XML_PARSE.
                if (!parse_status_fields(xp, status)) break;
                continue;
            }
            xp.skip_unexpected(xp.parsed_tag, false, "orvik_parse_graphics_status");
        }
    }
    fclose(f);
    return retval;
}

void* orvik_graphics_make_shmem(const char* prog_name, int size) {
    char name[256];
    graphics_shmem_name(prog_name, name, sizeof(name));
    // The attaching side accepts no mapping smaller than the client block.
    size_t n = size < APP_CLIENT_SHM_SIZE ? APP_CLIENT_SHM_SIZE : static_cast<size_t>(size);
    void* p = nullptr;
    if (create_shmem_mmap(name, n, &p)) return nullptr;
    return p;
}

// Needs the prog_name and slot the mapping was made with. The caller learns no size, and a failed
// attach gives nullptr without its error code.
void* orvik_graphics_get_shmem(const char* prog_name) {
    char name[256];
    graphics_shmem_name(prog_name, name, sizeof(name));
    void* p = nullptr;
    if (attach_shmem_mmap(name, &p)) return nullptr;
    return p;
}
