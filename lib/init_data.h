// APP_INIT_DATA: everything the client tells a task about itself, its host,
// its user and its limits, read from the slot's "init_data.xml".
#ifndef DRENNIK_LIB_INIT_DATA_H
#define DRENNIK_LIB_INIT_DATA_H

#include <cstdio>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

struct APP_INIT_DATA {
    int major_version;  // of the client
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole <project_preferences> element as the file has it, with its
    // tags and line feeds; owned (malloc'ed) by the record, or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // XML-unescaped
    char team_name[256];  // XML-unescaped
    char project_dir[256];
    char orvik_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 = not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;  // bytes
    double rsc_disk_bound;    // bytes
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;        // -1 = none
    int gpu_opencl_dev_index;  // -1 = none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // -1 = memory-mapped file, else a System V key
    double wu_cpu_time;

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& a);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& a);
    ~APP_INIT_DATA();

    // Takes every field of `a`, with a fresh duplicate of its
    // project_preferences (null stays null). The caller frees this record's
    // own project_preferences first (assignment does).
    void copy(const APP_INIT_DATA& a);
    // Sets the defaults: strings empty, numbers 0, the GPU indices -1, the
    // nested records cleared and the preferences at their defaults. Does NOT
    // free project_preferences; callers free it first.
    void clear();
};

// Reads an init data file. The record is cleared at the start tag (with
// fraction_done_end 1.0); on failure the fields read so far stay. Returns 0,
// -112 (no start or end tag) or the error of the preferences reader or of
// copying project_preferences. Messages go to stderr behind a time stamp.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a);

// Writes an init data file that parse_init_data_file reads back into the
// same record. Returns 0, or -105 when the stream reports a write error.
int write_init_data_file(FILE* f, APP_INIT_DATA& a);

#endif  // DRENNIK_LIB_INIT_DATA_H
