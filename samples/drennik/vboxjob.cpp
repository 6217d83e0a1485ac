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
// exhaust memory). Returns the note to make of it: TAKEN when nothing was
// left out.
VBOX_JOB_NOTE::KIND add_port_forwards(const VBOX_PORT_FORWARD& pf,
                                      std::vector<VBOX_PORT_FORWARD>& out) {
    if (pf.nports < 0) return VBOX_JOB_NOTE::NO_FORWARDS;
    VBOX_PORT_FORWARD one = pf;
    one.nports = 0;
    out.push_back(one);
    for (int i = 1; i < pf.nports; ++i) {
        if (one.host_port >= kMaxPort || one.guest_port >= kMaxPort) {
            return VBOX_JOB_NOTE::PORTS_DROPPED;
        }
        ++one.host_port;
        ++one.guest_port;
        out.push_back(one);
    }
    return VBOX_JOB_NOTE::TAKEN;
}

bool is_forward_child(const std::string& name) {
    size_t n;
    const VBOX_PORT_FORWARD_ELEMENT* f = vbox_port_forward_elements(n);
    for (size_t i = 0; i < n; ++i) {
        if (name == f[i].name) return true;
    }
    return false;
}

// What an item that no reader took is. `ignored` holds the elements
// already reported whose end tag is still to come, innermost last: their
// text and end tags are part of what was reported, not news.
VBOX_JOB_NOTE untaken(const XML_PARSER& xp, std::vector<std::string>& ignored, bool in_forward) {
    VBOX_JOB_NOTE note;
    note.line = xp.item_line();
    note.item = xp.parsed_tag;
    note.in_port_forward = in_forward;
    if (!xp.is_tag) {
        note.kind = ignored.empty() ? VBOX_JOB_NOTE::STRAY_TEXT : VBOX_JOB_NOTE::IGNORED_CONTENT;
        return note;
    }
    std::string name = note.item;
    if (!name.empty() && name[0] == '/') {
        note.element = name.substr(1);
        if (!ignored.empty() && ignored.back() == note.element) {
            ignored.pop_back();
            note.kind = VBOX_JOB_NOTE::IGNORED_CONTENT;
        } else {
            note.kind = VBOX_JOB_NOTE::STRAY_END_TAG;
        }
        return note;
    }
    const bool self_closed = !name.empty() && name.back() == '/';
    if (self_closed) name.pop_back();
    note.element = name;
    bool known;
    if (in_forward) {
        known = is_forward_child(name);
    } else {
        note.known = find_vbox_job_element(name);
        known = note.known != nullptr;
    }
    // A known name that no reader took holds a value its reader refused,
    // or is the self-closed form of one that needs a value.
    note.kind = known ? VBOX_JOB_NOTE::BAD_VALUE : VBOX_JOB_NOTE::UNKNOWN_ELEMENT;
    note.refusal = xp.refusal();
    note.value = xp.refused_text();
    const bool still_open = known && xp.refusal() != XP_VALUE_OK ? !xp.element_closed() : true;
    if (!self_closed && still_open) ignored.push_back(name);
    return note;
}

VBOX_JOB_NOTE taken(const XML_PARSER& xp, const VBOX_JOB_ELEMENT* e) {
    VBOX_JOB_NOTE note;
    note.kind = VBOX_JOB_NOTE::TAKEN;
    note.line = xp.item_line();
    note.item = xp.parsed_tag;
    note.element = e->name;
    note.known = e;
    return note;
}

// The lines the parser has always logged, for the notes that had one.
void log_note(const VBOX_JOB_NOTE& n) {
    switch (n.kind) {
        case VBOX_JOB_NOTE::STRAY_TEXT:
        case VBOX_JOB_NOTE::UNKNOWN_ELEMENT:
        case VBOX_JOB_NOTE::BAD_VALUE:
        case VBOX_JOB_NOTE::STRAY_END_TAG:
        case VBOX_JOB_NOTE::IGNORED_CONTENT:
            vboxlog_msg(n.in_port_forward ? "VBOX_PORT_FORWARD::parse(): unexpected text %s"
                                          : "VBOX_JOB::parse(): unexpected text %s",
                        n.item.c_str());
            break;
        case VBOX_JOB_NOTE::HOST_PORT_MISSING:
            vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
            break;
        case VBOX_JOB_NOTE::GUEST_PORT_MISSING:
            vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
            break;
        case VBOX_JOB_NOTE::UPLOAD_NAME_REFUSED:
            vboxlog_msg(
                "VBOX_JOB::parse(): refusing the intermediate upload file '%s': its "
                "name must not contain '/'",
                n.value.c_str());
            break;
        default:
            break;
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
    return parse(xp, log_note);
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp, const VBOX_JOB_LISTENER& listen) {
    clear();
    std::vector<std::string> ignored;
    while (!xp.get_tag()) {
        if (xp.is_tag && !strcmp(xp.parsed_tag, "/port_forward")) {
            VBOX_JOB_NOTE note;
            note.line = xp.item_line();
            note.item = xp.parsed_tag;
            note.element = "port_forward";
            note.in_port_forward = true;
            if (!host_port) {
                note.kind = VBOX_JOB_NOTE::HOST_PORT_MISSING;
                listen(note);
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                note.kind = VBOX_JOB_NOTE::GUEST_PORT_MISSING;
                listen(note);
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
        listen(untaken(xp, ignored, true));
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
    return parse(VBOX_JOB_LISTENER());
}

int VBOX_JOB::parse(const VBOX_JOB_LISTENER& also) {
    char path[1024];
    orvik_resolve_filename("vbox_job.xml", path, sizeof(path));
    unique_file f(orvik_fopen(path, "r"));
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    return parse_file(f.get(), [&](const VBOX_JOB_NOTE& n) {
        log_note(n);
        if (also) also(n);
    });
}

int VBOX_JOB::parse_file(FILE* f, const VBOX_JOB_LISTENER& listen) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        VBOX_JOB_NOTE note;
        note.kind = VBOX_JOB_NOTE::NOT_A_JOB_FILE;
        note.line = xp.item_line();
        note.item = xp.refused_text();
        listen(note);
        return ERR_XML_PARSE;
    }

    std::vector<std::string> ignored;
    std::string s;
    size_t count;
    const VBOX_JOB_ELEMENT* table = vbox_job_elements(count);
    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            listen(untaken(xp, ignored, false));
            continue;
        }
        if (!strcmp(xp.parsed_tag, "/vbox_job")) return 0;

        // Tried in the table's order; the first reader whose element this
        // is takes the tag.
        const VBOX_JOB_ELEMENT* took = nullptr;
        for (size_t i = 0; i < count && !took; ++i) {
            const VBOX_JOB_ELEMENT& e = table[i];
            bool ok = false;
            switch (e.kind) {
                case JOB_STRING:
                    ok = xp.parse_string(e.name, this->*e.text);
                    break;
                case JOB_DOUBLE:
                    ok = xp.parse_double(e.name, this->*e.number);
                    break;
                case JOB_BOOL:
                    ok = xp.parse_bool(e.name, this->*e.flag);
                    break;
                case JOB_INT:
                    ok = xp.parse_int(e.name, this->*e.whole);
                    break;
                case JOB_STRING_LIST:
                    // A list takes a value only once the whole element was
                    // accepted.
                    ok = xp.parse_string(e.name, s);
                    if (ok) (this->*e.list).push_back(s);
                    break;
                case JOB_UPLOAD_LIST:
                    ok = xp.parse_string(e.name, s);
                    // The client is asked for an upload through the file
                    // "orvik_ufr_" + name in the slot, which a name with a
                    // directory in it cannot be: refused now, not at every
                    // look.
                    if (ok && s.find('/') != std::string::npos) {
                        VBOX_JOB_NOTE note = taken(xp, &e);
                        note.kind = VBOX_JOB_NOTE::UPLOAD_NAME_REFUSED;
                        note.value = s;
                        listen(note);
                        took = &e;
                        continue;
                    }
                    if (ok) {
                        VBOX_INTERMEDIATE_UPLOAD iu;
                        iu.filename = s;
                        intermediate_upload_files.push_back(iu);
                    }
                    break;
                case JOB_PORT_FORWARD:
                    ok = !strcmp(xp.parsed_tag, e.name);
                    if (ok) {
                        // A forward with a missing port is still added (with
                        // that port 0); the reader has said which one.
                        VBOX_JOB_NOTE note = taken(xp, &e);
                        listen(note);
                        VBOX_PORT_FORWARD pf;
                        pf.parse(xp, listen);
                        note.kind = add_port_forwards(pf, port_forwards);
                        if (note.kind != VBOX_JOB_NOTE::TAKEN) listen(note);
                        took = &e;
                        continue;
                    }
                    break;
            }
            if (ok) {
                took = &e;
                listen(taken(xp, &e));
            }
        }
        if (took) continue;
        // Not skipped: the content of an unknown element comes up as further
        // items and is noted in turn.
        listen(untaken(xp, ignored, false));
    }
    VBOX_JOB_NOTE note;
    note.kind = mf.eof() ? VBOX_JOB_NOTE::NO_END_TAG : VBOX_JOB_NOTE::ITEM_TOO_LONG;
    note.line = xp.item_line();
    listen(note);
    return ERR_XML_PARSE;
}
