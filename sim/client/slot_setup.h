// Preparing a task's place the way the client does: the project directory
// with the job's files, the slot with its soft-link file, copies and init
// data, and the shared block.
#ifndef DRENNIK_SIM_CLIENT_SLOT_SETUP_H
#define DRENNIK_SIM_CLIENT_SLOT_SETUP_H

#include <string>

#include "init_record.h"
#include "options.h"
#include "mailbox.h"

// The places of one task. All paths absolute.
struct SLOT_INFO {
    std::string job_name;     // the job directory's base name
    std::string data_dir;     // --data
    std::string project_dir;  // <data>/projects/<job>
    std::string slot_dir;     // <data>/slots/<n>, or --slot
    int slot = 0;             // n; 0 with --slot
};

// Checks that o.jobdir holds "vbox_job.xml" (else -161 with a message:
// the caller treats it as a usage error), creates the data directory and
// the project directory and copies the job's regular files into it
// (dot files and subdirectories are left out). Then makes the slot: with
// --slot that directory (created when missing, else reused), otherwise the
// first <data>/slots/<n> from 0 that this call creates itself, so two
// clients never share one. The slot gets the soft-link file "vbox_job.xml"
// pointing at the project's copy and a copy of every other job file; stale
// "orvik_finish_called", "orvik_temporary_exit" and "trickle_up.xml" are
// removed. Returns 0 or an error code with err set.
int prepare_slot(const CLIENT_OPTIONS& o, SLOT_INFO& s, std::string& err);

// Fills the init data as the client does for a first run: client version,
// ids, names and credits, a random authenticator, the slot, the client's
// pid (0 with --no-client-pid), shm_key, the directories, checkpoint
// period, CPU count, the user's preferences and the probed host.
void fill_init_data(const CLIENT_OPTIONS& o, const SLOT_INFO& s, int shm_key, CLIENT_INIT_DATA& aid);

// The text of init_data.xml for aid (init_data_xml). Returns 0.
int init_data_text(CLIENT_INIT_DATA& aid, std::string& xml);

// Applies every --set to the text (see set_init_data_field), then reads
// the result back with read_init_data_xml into aid. Returns 0, or -112
// with err naming the field or saying why the result does not read back (a
// usage error).
int apply_sets(const CLIENT_OPTIONS& o, std::string& xml, CLIENT_INIT_DATA& aid, std::string& err);

// Writes the text as <slot>/init_data.xml through a temporary file and a
// rename. Returns 0, -108, -105 or -109.
int write_init_data(const std::string& slot_dir, const std::string& xml);

// The client's side of the shared block, removed (mapping unmapped,
// segment marked for removal) when the object goes away.
class SHARED_BLOCK {
  public:
    SHARED_BLOCK() = default;
    ~SHARED_BLOCK();
    SHARED_BLOCK(const SHARED_BLOCK&) = delete;
    SHARED_BLOCK& operator=(const SHARED_BLOCK&) = delete;

    // mmap: "orvik_mmap_file" of kBlockBytes zero bytes in the
    // slot, key -1. sysv: a new segment under the first free key derived
    // from the pid. Returns 0, -108, -144 or -146.
    int create(SHM_KIND kind, const std::string& slot_dir);
    int key() const { return key_; }
    SHARED_CHANNELS* shm() const { return block_; }
    // Zeroes every channel (between runs, as for a fresh task).
    void reset();

  private:
    SHM_KIND kind_ = SHM_KIND::mmap;
    int key_ = -1;
    SHARED_CHANNELS* block_ = nullptr;
};

#endif  // DRENNIK_SIM_CLIENT_SLOT_SETUP_H
