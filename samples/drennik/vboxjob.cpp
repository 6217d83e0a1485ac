#include "vboxjob.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "unique_file.h"
#include "vboxlogging.h"
#include "xml_parser.h"

namespace {

// The largest TCP port.
constexpr int kMaxPort = 65535;

// Appends the forwards one port_forward element stands for: nports
// consecutive host/guest port pairs, or the pair as read when nports is 0.
// The run stops where a port would pass kMaxPort: such a forward cannot be
// set up, and counting on would overflow the int (or, with a huge nports,
// exhaust memory).
void add_port_forwards(const VBOX_PORT_FORWARD& pf, std::vector<VBOX_PORT_FORWARD>& out) {
    if (pf.nports < 0) return;
    VBOX_PORT_FORWARD one = pf;
    one.nports = 0;
    out.push_back(one);
    for (int i = 1; i < pf.nports; ++i) {
        if (one.host_port >= kMaxPort || one.guest_port >= kMaxPort) break;
        ++one.host_port;
        ++one.guest_port;
        out.push_back(one);
    }
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (xp.is_tag && !strcmp(xp.parsed_tag, "/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.is_tag) {
            if (xp.parse_bool("is_remote", is_remote)) continue;
            if (xp.parse_int("host_port", host_port)) continue;
            if (xp.parse_int("guest_port", guest_port)) continue;
            if (xp.parse_int("nports", nports)) continue;
        }
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    filename.clear();
    reported = false;
    ignore = false;
}

VBOX_JOB::VBOX_JOB() {
    clear();
}

VBOX_JOB::~VBOX_JOB() = default;

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_cern_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_scratch_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_gbac = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    // The string lists are emptied too, so that a cleared record equals a
    // constructed one; nothing calls clear() after construction, and keeping
    // old names would let a second parse append to the first one's list.
    copy_to_shared.clear();
    trickle_trigger_files.clear();
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

int VBOX_JOB::parse() {
    char path[1024];
    orvik_resolve_filename("vbox_job.xml", path, sizeof(path));
    unique_file f(orvik_fopen(path, "r"));
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }

    MIOFILE mf;
    mf.init_file(f.get());
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;

    std::string s;
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "/vbox_job")) return 0;

        // Tried in a fixed order; the first reader whose element this is
        // takes the tag.
        if (xp.parse_string("vm_disk_controller_type", vm_disk_controller_type)) continue;
        if (xp.parse_string("vm_disk_controller_model", vm_disk_controller_model)) continue;
        if (xp.parse_string("os_name", os_name)) continue;
        if (xp.parse_double("memory_size_mb", memory_size_mb)) continue;
        if (xp.parse_double("job_duration", job_duration)) continue;
        if (xp.parse_double("minimum_checkpoint_interval", minimum_checkpoint_interval)) continue;
        if (xp.parse_string("fraction_done_filename", fraction_done_filename)) continue;
        if (xp.parse_bool("enable_cern_dataformat", enable_cern_dataformat)) continue;
        if (xp.parse_bool("enable_network", enable_network)) continue;
        if (xp.parse_bool("network_bridged_mode", network_bridged_mode)) continue;
        if (xp.parse_bool("enable_shared_directory", enable_shared_directory)) continue;
        if (xp.parse_bool("enable_scratch_directory", enable_scratch_directory)) continue;
        if (xp.parse_bool("enable_floppyio", enable_floppyio)) continue;
        if (xp.parse_bool("enable_cache_disk", enable_cache_disk)) continue;
        if (xp.parse_bool("enable_isocontextualization", enable_isocontextualization)) continue;
        if (xp.parse_bool("enable_remotedesktop", enable_remotedesktop)) continue;
        if (xp.parse_bool("enable_gbac", enable_gbac)) continue;
        if (xp.parse_bool("enable_graphics_support", enable_graphics_support)) continue;
        if (xp.parse_bool("enable_vm_savestate_usage", enable_vm_savestate_usage)) continue;
        if (xp.parse_bool("disable_automatic_checkpoints", disable_automatic_checkpoints)) {
            continue;
        }
        if (xp.parse_int("pf_guest_port", pf_guest_port)) continue;
        if (xp.parse_int("pf_host_port", pf_host_port)) continue;
        // The lists take a value only once the whole element was accepted.
        if (xp.parse_string("copy_to_shared", s)) {
            copy_to_shared.push_back(s);
            continue;
        }
        if (xp.parse_string("trickle_trigger_file", s)) {
            trickle_trigger_files.push_back(s);
            continue;
        }
        if (xp.parse_string("completion_trigger_file", completion_trigger_file)) continue;
        if (xp.parse_string("temporary_exit_trigger_file", temporary_exit_trigger_file)) {
            continue;
        }
        if (xp.parse_string("intermediate_upload_file", s)) {
            // The client is asked for an upload through the file
            // "orvik_ufr_" + name in the slot, which a name with a
            // directory in it cannot be: refused now, not at every look.
            if (s.find('/') != std::string::npos) {
                vboxlog_msg(
                    "VBOX_JOB::parse(): refusing the intermediate upload file '%s': its "
                    "name must not contain '/'",
                    s.c_str());
                continue;
            }
            VBOX_INTERMEDIATE_UPLOAD iu;
            iu.filename = s;
            intermediate_upload_files.push_back(iu);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "port_forward")) {
            // A forward with a missing port is still added (with that port
            // 0); the reader has logged which one.
            VBOX_PORT_FORWARD pf;
            pf.parse(xp);
            add_port_forwards(pf, port_forwards);
            continue;
        }
        // Not skipped: the content of an unknown element comes up as further
        // items and is logged in turn.
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", xp.parsed_tag);
    }
    return ERR_XML_PARSE;
}
