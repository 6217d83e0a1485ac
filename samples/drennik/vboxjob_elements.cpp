/*
 * Holds the tables that tie each element name of the job file to its value kind and, for plain
 * values, to the VBOX_JOB field that receives it, and turns the notes of a parse into readable
 * sentences. VBOX_JOB::parse_file walks the main table to choose a reader for each tag, while the
 * handling of untaken items looks names up in both tables to tell a refused value from an unknown
 * element. The message half reads the same tables, so the wording about a bad value and the
 * spelling suggestions follow the names and kinds listed here. Nothing here changes after
 * start-up.
 */
#include "vboxjob_elements.h"

#include <algorithm>
#include <cctype>

#include "vboxjob.h"

namespace {

// This helper and its siblings below build one table row each: the kind and the single member
// pointer that belongs to it, the rest null. parse_file picks the pointer to dereference by kind
// alone, so a row whose kind and pointer disagree would make it write through a null member
// pointer.
constexpr VBOX_JOB_ELEMENT text(const char* name, std::string VBOX_JOB::*field) {
    return {name, JOB_STRING, field, nullptr, nullptr, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT number(const char* name, double VBOX_JOB::*field) {
    return {name, JOB_DOUBLE, nullptr, field, nullptr, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT flag(const char* name, bool VBOX_JOB::*field) {
    return {name, JOB_BOOL, nullptr, nullptr, field, nullptr, nullptr};
}
constexpr VBOX_JOB_ELEMENT whole(const char* name, int VBOX_JOB::*field) {
    return {name, JOB_INT, nullptr, nullptr, nullptr, field, nullptr};
}
constexpr VBOX_JOB_ELEMENT list(const char* name, std::vector<std::string> VBOX_JOB::*field) {
    return {name, JOB_STRING_LIST, nullptr, nullptr, nullptr, nullptr, field};
}
// For kinds that have no member pointer: parse_file handles them in cases of their own, which fill
// intermediate_upload_files and port_forwards directly.
constexpr VBOX_JOB_ELEMENT other(const char* name, VBOX_JOB_KIND kind) {
    return {name, kind, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// The order is the one the parser has always tried them in; every name is
// distinct, so the order decides nothing but stays as documented.
const VBOX_JOB_ELEMENT kElements[] = {
    text("vm_disk_controller_type", &VBOX_JOB::vm_disk_controller_type),
    text("vm_disk_controller_model", &VBOX_JOB::vm_disk_controller_model),
    text("os_name", &VBOX_JOB::os_name),
    number("memory_size_mb", &VBOX_JOB::memory_size_mb),
    number("job_duration", &VBOX_JOB::job_duration),
    number("minimum_checkpoint_interval", &VBOX_JOB::minimum_checkpoint_interval),
    text("fraction_done_filename", &VBOX_JOB::fraction_done_filename),
    flag("enable_cern_dataformat", &VBOX_JOB::enable_cern_dataformat),
    flag("enable_network", &VBOX_JOB::enable_network),
    flag("network_bridged_mode", &VBOX_JOB::network_bridged_mode),
    flag("enable_shared_directory", &VBOX_JOB::enable_shared_directory),
    flag("enable_scratch_directory", &VBOX_JOB::enable_scratch_directory),
    flag("enable_floppyio", &VBOX_JOB::enable_floppyio),
    flag("enable_cache_disk", &VBOX_JOB::enable_cache_disk),
    flag("enable_isocontextualization", &VBOX_JOB::enable_isocontextualization),
    flag("enable_remotedesktop", &VBOX_JOB::enable_remotedesktop),
    flag("enable_gbac", &VBOX_JOB::enable_gbac),
    flag("enable_graphics_support", &VBOX_JOB::enable_graphics_support),
    flag("enable_vm_savestate_usage", &VBOX_JOB::enable_vm_savestate_usage),
    flag("disable_automatic_checkpoints", &VBOX_JOB::disable_automatic_checkpoints),
    whole("pf_guest_port", &VBOX_JOB::pf_guest_port),
    whole("pf_host_port", &VBOX_JOB::pf_host_port),
    list("copy_to_shared", &VBOX_JOB::copy_to_shared),
    list("trickle_trigger_file", &VBOX_JOB::trickle_trigger_files),
    text("completion_trigger_file", &VBOX_JOB::completion_trigger_file),
    text("temporary_exit_trigger_file", &VBOX_JOB::temporary_exit_trigger_file),
    other("intermediate_upload_file", JOB_UPLOAD_LIST),
    other("port_forward", JOB_PORT_FORWARD),
};

// Used for recognising names and wording messages, not for reading: VBOX_PORT_FORWARD::parse names
// these children itself, so a new child has to be added in both places.
const VBOX_PORT_FORWARD_ELEMENT kForwardElements[] = {
    {"is_remote", JOB_BOOL},
    {"host_port", JOB_INT},
    {"guest_port", JOB_INT},
    {"nports", JOB_INT},
};

std::string lower(const std::string& s) {
    std::string out = s;
    // The cast matters for bytes above 127: where char is signed they are negative, and tolower is
    // undefined for negative values other than EOF.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table. After round i, row[j] is the distance between the first i characters
// of a and the first j of b. "os_nam" against "os_name" gives 1; an empty a gives the length of b.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Keeps the previous round's value for j - 1, which the write to row[j - 1] has already
        // replaced by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a[i - 1], inserting b[j - 1], or pairing the two
            // characters, which is free when they match.
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
        }
    }
    return row[b.size()];
}

const char* kind_words(VBOX_JOB_KIND kind) {
    switch (kind) {
        case JOB_DOUBLE:
            return "a number";
        case JOB_INT:
            return "a whole number";
        case JOB_BOOL:
            return "1 or 0 (or <x/> for 1)";
        default:
            return "text";
    }
}

// Notes from inside a port_forward carry no table row in known, so their kind is found by name
// among the forward children. A name found nowhere counts as text.
VBOX_JOB_KIND note_kind(const VBOX_JOB_NOTE& note) {
    if (note.known) return note.known->kind;
    size_t n;
    const VBOX_PORT_FORWARD_ELEMENT* f = vbox_port_forward_elements(n);
    for (size_t i = 0; i < n; ++i) {
        if (note.element == f[i].name) return f[i].kind;
    }
    return JOB_STRING;
}

std::string bad_value_text(const VBOX_JOB_NOTE& note) {
    const VBOX_JOB_KIND kind = note_kind(note);
    const std::string quoted = "'" + note.value + "'";
    switch (note.refusal) {
        case XP_VALUE_NOT_A_NUMBER:
            // Booleans get their own sentence because their hint lists the accepted forms and
            // would not read well after "is not".
            if (kind == JOB_BOOL) {
                return quoted + " is not a boolean: write " + kind_words(kind);
            }
            return quoted + " is not " + kind_words(kind);
        case XP_VALUE_OUT_OF_RANGE:
            return quoted + " is out of range";
        case XP_VALUE_EMPTY:
            return std::string("holds no value: write ") + kind_words(kind);
        case XP_VALUE_TOO_LONG:
            return "the value is too long";
        case XP_VALUE_NOT_CLOSED:
            return quoted + " is not followed by </" + note.element + ">";
        case XP_VALUE_NOT_TEXT:
            return "holds an element instead of a value";
        case XP_VALUE_OK:
            break;
    }
    // Read by no reader: the self-closed form of an element that needs a value.
    return std::string("holds no value: write ") + kind_words(kind);
}

}  // namespace

// The pointer refers to a static table, so callers may keep it, as the known field of a note does.
const VBOX_JOB_ELEMENT* vbox_job_elements(size_t& count) {
    count = sizeof(kElements) / sizeof(kElements[0]);
    return kElements;
}

// The match is exact, case included; null means that the name is no top-level element.
const VBOX_JOB_ELEMENT* find_vbox_job_element(const std::string& name) {
    for (const VBOX_JOB_ELEMENT& e : kElements) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

const VBOX_PORT_FORWARD_ELEMENT* vbox_port_forward_elements(size_t& count) {
    count = sizeof(kForwardElements) / sizeof(kForwardElements[0]);
    return kForwardElements;
}

// Returns an empty string when no name is close enough. Only the given name is lowered, since the
// table names are already in lower case: "OS_NAME" is at distance 0 from "os_name".
std::string nearest_job_element(const std::string& name, bool in_port_forward) {
    std::vector<const char*> names;
    for (const VBOX_JOB_ELEMENT& e : kElements)
        names.push_back(e.name);
    if (in_port_forward) {
        for (const VBOX_PORT_FORWARD_ELEMENT& e : kForwardElements)
            names.push_back(e.name);
    }
    const std::string wanted = lower(name);
    std::string best;
    size_t best_distance = 0;
    for (const char* candidate : names) {
        size_t d = edit_distance(wanted, candidate);
        // The strict comparison lets the earlier candidate win a tie.
        if (best.empty() || d < best_distance) {
            best = candidate;
            best_distance = d;
        }
    }
    // A third of the name may be wrong, but never more than four letters:
    // beyond that a suggestion is a guess that misleads more than it helps.
    const size_t allowed = std::min<size_t>(4, std::max<size_t>(1, wanted.size() / 3));
    // "memory_size" has 11 letters, so 3 may differ, and "memory_size_mb" at distance 3 is just
    // accepted. Names under 6 letters allow 1 difference, names of 12 or more allow 4.
    return best_distance <= allowed ? best : std::string();
}

// An empty result means there is nothing to tell the user. A new note kind needs a case here, or
// it ends up silent too.
std::string vbox_job_note_text(const VBOX_JOB_NOTE& note) {
    const std::string tag = "<" + note.element + ">";
    switch (note.kind) {
        case VBOX_JOB_NOTE::STRAY_TEXT:
            return "text '" + note.item + "' outside any element is ignored";
        case VBOX_JOB_NOTE::UNKNOWN_ELEMENT: {
            std::string t = tag + ": not an element of " +
                            (note.in_port_forward ? "<port_forward>" : "the job file") +
                            "; it is ignored";
            std::string near = nearest_job_element(note.element, note.in_port_forward);
            if (!near.empty()) t += " (did you mean <" + near + ">?)";
            return t;
        }
        case VBOX_JOB_NOTE::BAD_VALUE:
            return tag + ": " + bad_value_text(note) + "; the element is ignored";
        case VBOX_JOB_NOTE::STRAY_END_TAG:
            return "</" + note.element + "> without its start tag is ignored";
        // With host_port 65534, a lower guest_port and nports 5, the forwards for 65534 and 65535
        // are kept and the other three are left out.
        case VBOX_JOB_NOTE::PORTS_DROPPED:
            return "<port_forward>: nports runs past port 65535; the forwards beyond it are "
                   "dropped";
        case VBOX_JOB_NOTE::NO_FORWARDS:
            return "<port_forward>: nports is below 0, so it adds no forward";
        case VBOX_JOB_NOTE::HOST_PORT_MISSING:
            return "<port_forward>: no host_port; the forward is added with host port 0";
        case VBOX_JOB_NOTE::GUEST_PORT_MISSING:
            return "<port_forward>: no guest_port; the forward is added with guest port 0";
        case VBOX_JOB_NOTE::UPLOAD_NAME_REFUSED:
            return "<intermediate_upload_file>: '" + note.value +
                   "' contains '/', which an upload request cannot name; it is ignored";
        case VBOX_JOB_NOTE::NOT_A_JOB_FILE:
            // For this kind parse_file fills item with the text the parser refused, which is empty
            // when there was none to show.
            if (note.item.empty()) return "the file holds no <vbox_job> element";
            return "the file starts with <" + note.item + ">, not <vbox_job>";
        case VBOX_JOB_NOTE::NO_END_TAG:
            return "the file ends before </vbox_job>";
        case VBOX_JOB_NOTE::ITEM_TOO_LONG:
            return "an item longer than 4095 characters; reading stops here";
        // Silent on purpose: a taken element is no problem, and ignored content belongs to an
        // element that already had its own note.
        case VBOX_JOB_NOTE::TAKEN:
        case VBOX_JOB_NOTE::IGNORED_CONTENT:
            break;
    }
    return std::string();
}
