// The VM controller: the one object through which the driver manages the
// task's virtual machine. VBOX_BASE holds the job (it derives from VBOX_JOB,
// so the job's fields are the controller's own), the VM's names and files,
// what is known about the VirtualBox installation and the VM's last observed
// state, and the fixed virtual interface. The back end (vbox_vboxmanage.h)
// implements the pure operations by running VBoxManage through the command
// runner declared here. Main thread only; no locks.
//
// Every pause and every wait the controller makes on purpose (the runner's
// retries, stop's wait for the VM to go off, start's wait for its process id,
// cleanup's wait for the media) goes through its `clock`, and what it asks of
// the host's processes (the VM's CPU time and priority, whether it lives, its
// kill) through its `process_table`: both the host's unless a test gives it
// its own. How long it waits is in its `waits`.
#ifndef DRENNIK_HARNESS_VBOX_COMMON_H
#define DRENNIK_HARNESS_VBOX_COMMON_H

#include <functional>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "floppyio.h"
#include "init_data.h"
#include "process_table.h"
#include "vbox_command.h"
#include "vbox_guest_log.h"
#include "vbox_log_copy.h"
#include "vboxjob.h"

// VirtualBox result codes the runner and its callers treat specially. They
// have the top bit set and print as negative decimals.
constexpr int VBOX_E_INVALID_OBJECT_STATE_CODE = static_cast<int>(0x80BB0007u);  // session locked
constexpr int CO_E_SERVER_EXEC_FAILURE_CODE = static_cast<int>(0x80080005u);  // service unreachable
constexpr int RPC_S_SERVER_UNAVAILABLE_CODE = static_cast<int>(0x800706BAu);  // service gone
// The harness's own code for a recoverable condition that ends in a
// temporary exit; it has no text.
constexpr int VBOX_RECOVERABLE_ERROR = -1000;
// What a command on the running VM (controlvm, debugvm) returns when the
// tool says the VM's process is not running: the VM has gone away, which
// no retry mends; the next poll finds it off. It has no text.
constexpr int VBOX_VM_NOT_RUNNING = -1001;
// What run() returns when it was asked to register the VM and no more (the
// register-only command line): not a failure, but the VM is not running.
// It keeps the value it always had (-108), which the exit path reports.
constexpr int VBOX_REGISTERED_ONLY = ERR_FOPEN;

// How much of a VM log the guest-log echo reads at a time.
constexpr unsigned int GUEST_LOG_TAIL = 16384;

// The last `size` bytes of `log` as a tail read of that size gives them: a
// tail that fills the size nearly to the end most likely starts inside a
// line, so it is cut to begin after its first line feed.
std::string log_tail(const std::string& log, unsigned int size);

// How long the controller waits for VirtualBox. Tests shorten them on their
// controller.
struct VBOX_WAITS {
    // How often start() looks (once a second) for the VM's process id.
    int start_pid_tries = 46;
    // How many seconds stop() and poweroff() give the VM to go off, counted
    // from the request, before they kill its process.
    double stop_seconds = 300;
    // The deadline, in seconds, of the commands that return only once
    // VirtualBox has done the work: savestate (the whole memory written),
    // snapshot take, restore and delete (disk images copied or merged). The
    // time a VM is given to stop.
    unsigned int long_command_timeout = 300;
};

class VBOX_BASE : public VBOX_JOB {
  public:
    // The host's; tests give the controller their own.
    Clock* clock = &Clock::system();
    PROCESS_TABLE* process_table = &PROCESS_TABLE::host();
    VBOX_WAITS waits;
    std::string vbox_home_directory;     // VirtualBox user home in use
    std::string scratch_directory;       // the project's scratch directory
    std::string vbox_install_directory;  // empty here: VBoxManage is found on PATH
    std::string guest_additions_iso;     // empty when none was found
    std::string vbox_version;            // "major.minor.release", or "Unknown"
    std::string vbox_version_display;    // "VirtualBox VboxManage Interface (Version: %d.%d.%d)"
    FloppyIONS::FloppyIO* floppy;        // owned; created by create_vm when the job asks
    std::string vm_log;                  // last read tail of the VM's own log
    GUEST_LOG_ECHO guest_log_echo;       // how far the guest's log lines were echoed
    // The slot copies of VirtualBox's logs, their sources and the copies
    // held open from one reading to the next (vbox_log_copy.h).
    LOG_COPY vm_log_copy;
    LOG_COPY system_log_copy;
    LOG_COPY startup_log_copy;
    std::string vm_task_name;            // "orvik_" + a task-specific suffix
    std::string vm_description;
    std::string vm_name;  // the name in every VBoxManage command
    std::string vm_cpus;  // decimal text
    std::string disk_image_file;
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double current_cpu_time;  // of the VM's process tree, never decreasing
    bool suspended;
    bool network_suspended;
    bool online;
    bool saving;
    bool restoring;
    bool crashed;
    bool vm_pid_valid;
    bool register_only;
    // A run without a client (an administrator trying a job by hand in its
    // directory): the job's own media files (disk image, ISO, cache disk)
    // are closed at the end but never deleted, as the directory is the
    // administrator's and not a slot the client will clear.
    bool keep_media_files;
    int rd_host_port;  // remote-desktop host port, 0 = none
    bool headless;
    int vm_pid;  // the VM's hypervisor process, 0 until learned
    std::string known_slot_directory;  // as get_slot_directory first read it; "" until then

    VBOX_BASE();
    // Deletes the floppy channel. The VM and its files outlive the object.
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // The virtual interface, in slot order.
    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual int poll(bool log_state) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // Registers or creates the VM as needed, powers off one found running,
    // restores the current snapshot when asked and starts it. 0 when the VM
    // has been started; -1000 for a recoverable condition (the command timed
    // out, the client quits); -149 when a running VM cannot be powered off;
    // VBOX_REGISTERED_ONLY after registration with register_only; else the failing step's
    // code.
    virtual int run(bool do_restore_snapshot);
    // Powers the VM off and removes it with its media; results ignored.
    virtual void cleanup();
    virtual void dump_hypervisor_logs(bool include_error_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries();
    // Echoes the guest's log lines of the VM's logs that have not been
    // echoed yet, by this process or an earlier one (vbox_guest_log.h), as
    // far as the last reading of the VM log (get_vm_log) read it.
    void echo_guest_log_entries();
    virtual int is_registered() = 0;
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // True when vbox_version ("%d.%d.%d") is strictly newer; false when it
    // cannot be read.
    virtual bool is_virtualbox_version_newer(int maj, int min, int rel);
    virtual int get_guest_additions(std::string& dir) = 0;
    // The working directory (the slot), an absolute path of any length: 1
    // and the path, or 0 with `dir` empty and errno saying why. Every caller
    // checks the result: a path built from an empty slot would name a file
    // at the root of the host. Read once: drennik never leaves its slot, so
    // the first path read is the answer from then on; a failure is not
    // kept, the next call reads again.
    virtual int get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& iface) = 0;
    virtual int get_vm_network_bytes_sent(double& sent) = 0;
    virtual int get_vm_network_bytes_received(double& received) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    virtual double get_vm_cpu_time() = 0;
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_startup_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percent) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    // 1 without doing anything when the job has no floppy channel; else the
    // channel's receive/send, 0.
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    // -148 on this platform: nothing to start.
    virtual int launch_vboxsvc();
    // Starts the VM's front end directly as a child (unused by the flow).
    virtual int launch_vboxvm();

    // The command runner, the one place that runs VBoxManage. The tool is
    // spawned with the command's argument vector WITHOUT A SHELL, standard
    // error merged into standard output, which goes to `output`; the trace,
    // the replay list and the error report show the command's line,
    // "VBoxManage -q " + its arguments as written. Returns 0, the result
    // code found as "(0x...)" in the output (0x800706BA whenever it mentions
    // RPC_S_SERVER_UNAVAILABLE), -108 when the tool cannot be started, or
    // -182 when `timeout` (seconds, 0 = none) passed first (the child's
    // process group is then ended). Retries the two transient codes (and,
    // with retry_any, every failure) up to five times with pauses of 1 s
    // doubling after each transient code (on the controller's clock); a
    // final failure is logged with the item label when report_errors is set.
    int vbm_popen(const VBM_COMMAND& command, std::string& output, const char* item,
                  bool report_errors, bool retry_any, unsigned int timeout, bool trace);
    // One execution: no retries and no logging but a failure to start.
    int vbm_popen_raw(const VBM_COMMAND& command, std::string& output, unsigned int timeout);
    // What one execution runs instead of the tool when set: it gets the
    // command and appends what the tool would print to `output`, returning
    // 0 or a start failure as spawning would; the runner reads the status
    // from the text as it does the tool's. The job checker plans a VM's
    // creation through one that answers as VirtualBox would, without
    // VirtualBox.
    std::function<int(const VBM_COMMAND& command, std::string& output)> vbm_executor;
    // Appends the line to "vbox_replay.txt" and a record to "vbox_trace.txt".
    void vbm_trace(std::string& command, std::string& output, int retval);
    void vbm_replay(std::string& command);

    // The init data's project_dir + "/scratch"; without a project directory,
    // "scratch" in the slot, or empty when the slot cannot be read. True
    // when not empty.
    static bool get_scratch_directory(std::string& dir);
};

// The type under which the driver takes the controller. It adds nothing;
// the object the driver creates is a vboxmanage::VBOX_VM.
class VBOX_VM : public VBOX_BASE {};


// Asked by the runner about every 0.1 s while a command runs, on the thread
// that runs it; null (the default) asks nothing. When it answers true, the
// command's process group is ended and the command fails with -232
// (ERR_ABORTED_ON_EXIT) at once, without retries. The driver installs one
// that ends the command in flight when the client is gone.
extern bool (*vbm_cancel_check)();

// True when the client version of the init data is strictly newer.
bool is_orvik_client_version_newer(APP_INIT_DATA& aid, int maj, int min, int rel);

#endif  // DRENNIK_HARNESS_VBOX_COMMON_H
