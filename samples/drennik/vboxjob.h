// The job description: how the VM is built, which harness features are on,
// how long the job runs and which files the guest talks through. The
// project owning the job ships it as the logical file "vbox_job.xml"; the
// VM controller derives from VBOX_JOB, so the parsed values end up as
// fields of the controller itself.
//
// All three records are plain: public fields, no virtual functions, and a
// non-virtual destructor (the controller is never deleted through a
// VBOX_JOB pointer). Only the main thread uses them.
#ifndef DRENNIK_HARNESS_VBOXJOB_H
#define DRENNIK_HARNESS_VBOXJOB_H

#include <cstdio>
#include <string>
#include <vector>

#include "vboxjob_elements.h"

// One host-to-guest port forward.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    // Listen on all host interfaces instead of only on the loopback one.
    bool is_remote;
    // In the file: the number of consecutive ports the element stands for.
    // Every record in VBOX_JOB::port_forwards has 0 here.
    int nports;

    VBOX_PORT_FORWARD() { clear(); }
    // Sets every field to 0.
    void clear();

    // Reads the inside of one port_forward element, continuing just after
    // its start tag, up to and including "</port_forward>". Starts from a
    // cleared record. Items other than the four children are logged as
    // "VBOX_PORT_FORWARD::parse(): unexpected text %s" and passed over.
    // Returns 0 when the element ended with both ports non-zero; -112 when
    // a port is missing (logged as "unspecified host port" or "unspecified
    // guest port", the host tested first) or the input ended first. The
    // fields read stay in the record on every result.
    int parse(XML_PARSER& xp);
    // The same, silent: what the lines above report goes to `listen` as
    // notes (marked in_port_forward) instead.
    int parse(XML_PARSER& xp, const VBOX_JOB_LISTENER& listen);
};

// A file, inside "shared", to upload while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string filename;
    bool reported;  // the upload has been handed to the client
    bool ignore;    // nothing more is to be done for this file

    VBOX_INTERMEDIATE_UPLOAD() { clear(); }
    // Empty filename, both flags false.
    void clear();
};

struct VBOX_JOB {
    std::string os_name;                   // default empty
    std::string vm_disk_controller_type;   // default "ide"
    std::string vm_disk_controller_model;  // default "PIIX4"
    double memory_size_mb;                 // MB, default 0
    bool enable_cern_dataformat;           // bools: default false
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_scratch_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;  // read and kept; nothing acts on it
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;                 // seconds; 0 = the guest decides
    std::string fraction_done_filename;  // inside "shared"
    int pf_guest_port;                   // web-API forward; 0 = none
    int pf_host_port;                    // replaced at start-up by the checkpointed port
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;  // seconds, default 600
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;  // inside "shared"
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    std::string completion_trigger_file;      // inside "shared"
    std::string temporary_exit_trigger_file;  // inside "shared"

    VBOX_JOB();
    ~VBOX_JOB();

    // Sets every field to its default and empties every list, the two
    // string lists included.
    void clear();

    // Reads the job description: the logical name "vbox_job.xml" of the
    // working directory, resolved through its soft-link file. Does not
    // clear first; meant for a freshly constructed record. Stray text,
    // unknown elements and values an element's reader refuses are logged
    // as "VBOX_JOB::parse(): unexpected text %s", one line per item (the
    // content of an unknown element is not skipped), and parsing goes on.
    // A port_forward adds its forward even with a port missing (as 0); with
    // nports n > 0 it adds n forwards whose ports count up by one, stopping
    // early where a port would pass 65535; with n < 0 it adds none.
    // Returns 0; -108 when the file cannot be opened (logged as
    // "VBOX_JOB::parse(): can't open job file %s"); -112 when it is not a
    // complete vbox_job document, the fields read before the end keeping
    // their values.
    int parse();
    // The same, and every note of the parse (vboxjob_elements.h) also goes
    // to `also`, right after the line it logs, if any: the driver adds the
    // line and the detail of each problem that way.
    int parse(const VBOX_JOB_LISTENER& also);
    // Reads an open job file without logging anything: everything the
    // lines of parse() would say goes to `listen` as notes, and so does
    // every element taken (TAKEN, with its line) and the reason of a -112.
    // Returns 0 or -112 as parse() does.
    int parse_file(FILE* f, const VBOX_JOB_LISTENER& listen);
};

#endif  // DRENNIK_HARNESS_VBOXJOB_H
