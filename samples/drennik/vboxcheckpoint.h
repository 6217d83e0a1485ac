// The checkpoint state: what the harness itself must remember across a
// temporary exit or a host restart (the VM's own state is in its
// snapshots). It lives in "vbox_checkpoint.xml" in the working directory,
// which is the slot; two more files there, written once, announce the VM's
// host ports to outside readers.
#ifndef DRENNIK_HARNESS_VBOXCHECKPOINT_H
#define DRENNIK_HARNESS_VBOXCHECKPOINT_H

// File names, relative to the working directory. Each file is written to
// its ".tmp" sibling first and then renamed over it.
constexpr char VBOX_CHECKPOINT_FILENAME[] = "vbox_checkpoint.xml";
constexpr char VBOX_CHECKPOINT_TMP_FILENAME[] = "vbox_checkpoint.xml.tmp";
constexpr char VBOX_WEBAPI_FILENAME[] = "vbox_webapi.xml";
constexpr char VBOX_REMOTE_DESKTOP_FILENAME[] = "vbox_remote_desktop.xml";

// Plain record; only the main thread uses it.
struct VBOX_CHECKPOINT {
    double elapsed_time;      // seconds of the job's run time
    double cpu_time;          // seconds of CPU time, all runs together
    int webapi_port;          // host port of the web-API forward; 0 = none
    int remote_desktop_port;  // host port of the remote-desktop server; 0 = none

    VBOX_CHECKPOINT() { clear(); }
    ~VBOX_CHECKPOINT() { clear(); }

    // Sets every field to 0.
    void clear();

    // Reads "vbox_checkpoint.xml" (its plain name, no soft link) into the
    // record; the four elements may come in any order, and other items are
    // logged as "VBOX_CHECKPOINT::parse(): unexpected text %s". Does not
    // clear first. Returns 0; -108 when the file cannot be opened, the
    // record unchanged; -112 when it is not a complete vbox_checkpoint
    // document, the values read before the cut staying in the record.
    int parse();

    // Replaces "vbox_checkpoint.xml" with the four fields, then creates
    // "vbox_webapi.xml" and "vbox_remote_desktop.xml" when they do not exist
    // (they are never brought up to date afterwards).
    //
    // Each file is replaced atomically: a crash, a full disk or a failed
    // write at any moment leaves either the earlier complete file (or none)
    // or the new complete one, never a cut one. A failure removes the
    // temporary file it made, leaves the earlier file untouched, is logged
    // ("VBOX_CHECKPOINT::write(): can't create|write|rename ..."), and
    // gives -108 (the temporary file cannot be created), -105 (a write,
    // flush, sync or close failed) or -109 (the rename failed). Every file is
    // attempted; the result is that of the first failure, else 0.
    int write();

    // Stores the two times in the record, then write(); returns what write()
    // returns. The ports are set in the record by the caller beforehand.
    int update(double elapsed, double cpu);
};

#endif  // DRENNIK_HARNESS_VBOXCHECKPOINT_H
