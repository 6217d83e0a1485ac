// The elements of the job file as data: their names, what kind of value
// each holds and the field it goes to. VBOX_JOB::parse reads the file by
// this table and the job checker judges a file by it, so that the two can
// never disagree about what a job file may hold.
//
// Also what the parser meets that it does not simply take (VBOX_JOB_NOTE),
// handed to a listener one at a time in file order, and the words for it.
#ifndef DRENNIK_HARNESS_VBOXJOB_ELEMENTS_H
#define DRENNIK_HARNESS_VBOXJOB_ELEMENTS_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "xml_parser.h"

struct VBOX_JOB;

enum VBOX_JOB_KIND {
    JOB_STRING,       // text, taken as written
    JOB_DOUBLE,       // a number
    JOB_BOOL,         // <x/>, or a number: not 0 is true
    JOB_INT,          // a whole number
    JOB_STRING_LIST,  // text, repeatable: each occurrence is appended
    JOB_UPLOAD_LIST,  // an intermediate upload's file name, repeatable
    JOB_PORT_FORWARD  // child elements, repeatable
};

// One element of <vbox_job>. Exactly the member pointer of the kind is set.
struct VBOX_JOB_ELEMENT {
    const char* name;
    VBOX_JOB_KIND kind;
    std::string VBOX_JOB::*text;
    double VBOX_JOB::*number;
    bool VBOX_JOB::*flag;
    int VBOX_JOB::*whole;
    std::vector<std::string> VBOX_JOB::*list;
};

// The elements in the order the parser tries them.
const VBOX_JOB_ELEMENT* vbox_job_elements(size_t& count);
// The element of that name, or nullptr.
const VBOX_JOB_ELEMENT* find_vbox_job_element(const std::string& name);

// The children of <port_forward>: name and kind (JOB_INT or JOB_BOOL).
struct VBOX_PORT_FORWARD_ELEMENT {
    const char* name;
    VBOX_JOB_KIND kind;
};
const VBOX_PORT_FORWARD_ELEMENT* vbox_port_forward_elements(size_t& count);

// The known name nearest to `name` by edit distance (letters compared
// without case), among the job's elements and, with `in_port_forward`,
// the children of <port_forward>; empty when none is near enough to be a
// likely misspelling.
std::string nearest_job_element(const std::string& name, bool in_port_forward = false);

// What the job parser meets, in file order.
struct VBOX_JOB_NOTE {
    enum KIND {
        TAKEN,            // an element of the table was read and stored
        STRAY_TEXT,       // text outside any element
        UNKNOWN_ELEMENT,  // a start tag the table does not know
        BAD_VALUE,        // a known element whose value its reader refused
        STRAY_END_TAG,    // an end tag whose start tag was not met
        IGNORED_CONTENT,  // text or end tag of an element already reported
        PORTS_DROPPED,    // a port_forward's run passes port 65535 and is cut
        NO_FORWARDS,      // a port_forward with nports below 0 adds none
        HOST_PORT_MISSING,
        GUEST_PORT_MISSING,
        UPLOAD_NAME_REFUSED,  // an intermediate upload file name with a '/'
        // The three ways the parse fails (-112).
        NOT_A_JOB_FILE,  // the first element is not <vbox_job>
        NO_END_TAG,      // the input ends before </vbox_job>
        ITEM_TOO_LONG    // an item longer than the reader's buffer
    };
    KIND kind = TAKEN;
    int line = 0;                      // where the item starts
    std::string item;                  // the reader's item: a tag name, "/name", "name/" or text
    std::string element;               // the element concerned, without "/" marks
    bool in_port_forward = false;      // a child of <port_forward>
    XP_REFUSAL refusal = XP_VALUE_OK;  // BAD_VALUE: why
    std::string value;                 // BAD_VALUE: the refused text; UPLOAD_NAME_REFUSED: the name
    const VBOX_JOB_ELEMENT* known = nullptr;  // the table's element, when it is one
};

using VBOX_JOB_LISTENER = std::function<void(const VBOX_JOB_NOTE&)>;

// What is wrong, in a few words, without the line: "<memory_size_mb>:
// 'lots' is not a number". Empty for TAKEN and IGNORED_CONTENT, which say
// nothing wrong of their own.
std::string vbox_job_note_text(const VBOX_JOB_NOTE& note);

#endif  // DRENNIK_HARNESS_VBOXJOB_ELEMENTS_H
