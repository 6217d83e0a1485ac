/*
 * Lets a test run the driver without a hypervisor or a client. The test fills in the public fields
 * of both doubles, prepare_state() wires them and a clock into a DRIVER_STATE, and the test then
 * inspects the logs they collected. In FakeVM, operations that are logged go through record(),
 * which also looks up the scripted result. In FakeRuntime, client requests change the shared
 * `client` and raise `sequence`, either at once or when wait_for_request() reaches their time. The
 * free functions at the end set up state, check exits and fix file times.
 */
#include "driver_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "testutil.h"

namespace drivertest {

namespace {

// A number as the recorded calls show it.
std::string num(double a) {
    char buf[64];
    // %g keeps six significant digits and drops trailing zeros, so expected strings must be
    // written that way: 0.5 gives "0.5", 1234567 gives "1.23457e+06".
    snprintf(buf, sizeof(buf), "%g", a);
    return buf;
}

// A null text is stored as an empty string with has_text false, so a test can still tell "no
// reason given" from an empty reason.
FakeRuntime::EXIT make_exit(const char* kind, int value, const char* text, bool is_notice) {
    FakeRuntime::EXIT e;
    e.kind = kind;
    e.value = value;
    e.has_text = text != nullptr;
    e.text = text ? text : "";
    e.is_notice = is_notice;
    return e;
}

}  // namespace

DRIVER_CLIENT_STATUS FakeRuntime::client_status() {
    return client;
}
void FakeRuntime::set_reread_app_info(bool reread) {
    client.reread_app_info = reread;
}
void FakeRuntime::request(const CHANGE& change) {
    change(client);
    sequence++;
}
void FakeRuntime::request_at(double at, const CHANGE& change) {
    auto it = timed_.begin();
    // Passing over equal times keeps requests for the same moment in the order they were scripted.
    // With entries at 5 and 10, another one at 5 goes between them.
    while (it != timed_.end() && it->at <= at)
        ++it;
    timed_.insert(it, TIMED_REQUEST{at, change});
}
unsigned long FakeRuntime::request_sequence() {
    return sequence;
}
// `seen` is the sequence number the caller already knows; a different return value tells it that a
// request came. The value is read after any sleep, so a request() made from a hook during the
// sleep shows up too.
unsigned long FakeRuntime::wait_for_request(Clock& clock, double seconds, unsigned long seen) {
    waits++;
    // Those due by now came while the pass ran.
    while (!timed_.empty() && timed_.front().at <= clock.now()) {
        request(timed_.front().change);
        timed_.erase(timed_.begin());
    }
    // A request the caller hasn't seen ends the wait without sleeping. The negated comparison also
    // sends a NaN duration this way, as well as zero and negative ones.
    if (sequence != seen || !(seconds > 0)) return sequence;
    const double end = clock.now() + seconds;
    // A request exactly at the end belongs to the next wait. At time 100 with 10 seconds to wait,
    // one at 110 leaves a full sleep of 10 and is made at the start of the following wait, while
    // one at 104 cuts the sleep to 4.
    if (timed_.empty() || timed_.front().at >= end) {
        // The whole time, as given: tests see the exact sleep.
        clock.sleep(seconds);
        return sequence;
    }
    // The difference is positive, because the loop above has removed whatever was due. One request
    // is made per sleep; others scripted for the same moment are picked up by that loop in the
    // next wait.
    clock.sleep(timed_.front().at - clock.now());
    request(timed_.front().change);
    timed_.erase(timed_.begin());
    return sequence;
}
void FakeRuntime::finish(int status) {
    exits.push_back(make_exit("finish", status, nullptr, false));
}
void FakeRuntime::finish_message(int status, const char* message, bool is_notice) {
    exits.push_back(make_exit("finish_message", status, message, is_notice));
}
void FakeRuntime::temporary_exit(int delay, const char* reason, bool is_notice) {
    exits.push_back(make_exit("temporary_exit", delay, reason, is_notice));
}
bool FakeRuntime::time_to_checkpoint() {
    return checkpoint_allowed;
}
int FakeRuntime::checkpoint_completed() {
    checkpoints_completed++;
    return 0;
}
int FakeRuntime::report_app_status(double cpu, double ckpt, double frac) {
    reports.push_back("status " + num(cpu) + " " + num(ckpt) + " " + num(frac));
    return report_result;
}
int FakeRuntime::report_app_status_aux(double cpu, double ckpt, double frac, int pid, double sent,
                                       double recv) {
    reports.push_back("aux " + num(cpu) + " " + num(ckpt) + " " + num(frac) + " " +
                      std::to_string(pid) + " " + num(sent) + " " + num(recv));
    return report_result;
}
int FakeRuntime::write_graphics_status(double, double, double) {
    graphics_writes++;
    return 0;
}
int FakeRuntime::parse_init_data_file() {
    parses++;
    return parse_result;
}
// Copies next_aid whatever parse_result says; a test that wants new data to appear after a parse
// changes next_aid itself.
int FakeRuntime::get_init_data(APP_INIT_DATA& aid) {
    aid = next_aid;
    return 0;
}
bool FakeRuntime::is_standalone() {
    return standalone;
}
// The trickle is logged even when trickle_result is a failure, and trickle_pending stays as the
// test set it.
int FakeRuntime::send_trickle_up(const char* variety, const char* text) {
    trickles.push_back(std::string(variety) + "\n" + text);
    return trickle_result;
}
bool FakeRuntime::trickle_up_pending() {
    return trickle_pending;
}
// Withdrawing clears the pending flag, so a second call in a row gets ERR_NOT_FOUND and isn't
// counted.
int FakeRuntime::withdraw_trickle_up() {
    if (!trickle_pending) return ERR_NOT_FOUND;
    trickle_pending = false;
    trickles_withdrawn++;
    return 0;
}
int FakeRuntime::upload_file(const std::string& name) {
    uploads.push_back(name);
    return upload_result;
}
int FakeRuntime::upload_status(const std::string&) {
    return upload_status_result;
}
void FakeRuntime::web_graphics_url(const char* url) {
    web_graphics = url;
}
void FakeRuntime::remote_desktop_addr(const char* addr) {
    remote_desktop = addr;
}

FakeVM::FakeVM() {
    vm_name = "orvik_fake";
    online = true;
}

int FakeVM::count(const std::string& name) const {
    int n = 0;
    for (const auto& c : calls) {
        // The added space makes the match end at a whole word: "cleanup" counts "cleanup" but not
        // "cleanup_snapshots 1", and "run" counts "run 1".
        if (c == name || c.compare(0, name.size() + 1, name + " ") == 0) n++;
    }
    return n;
}

// `call` is the logged text with its arguments, `name` the key into `results`. A scripted result
// therefore applies whatever the arguments: results["set_cpu_usage"] answers for each percentage.
int FakeVM::record(const std::string& call, const std::string& name) {
    calls.push_back(call);
    auto it = results.find(name);
    return it == results.end() ? 0 : it->second;
}

int FakeVM::initialize() {
    return record("initialize", "initialize");
}
int FakeVM::create_vm() {
    return record("create_vm", "create_vm");
}
int FakeVM::register_vm() {
    return record("register_vm", "register_vm");
}
int FakeVM::deregister_vm(bool delete_media) {
    return record(std::string("deregister_vm ") + (delete_media ? "1" : "0"), "deregister_vm");
}
int FakeVM::deregister_stale_vm() {
    return record("deregister_stale_vm", "deregister_stale_vm");
}
int FakeVM::poll(bool log_state) {
    // The hook runs before the call is logged and its result looked up. Inside it count("poll") is
    // still 0 on the first poll, and a result it sets for "poll" already applies to this one.
    if (on_poll) on_poll(*this);
    return record(std::string("poll ") + (log_state ? "1" : "0"), "poll");
}
int FakeVM::start() {
    return record("start", "start");
}
int FakeVM::stop() {
    return record("stop", "stop");
}
int FakeVM::poweroff() {
    return record("poweroff", "poweroff");
}
int FakeVM::pause() {
    int r = record("pause", "pause");
    if (r == 0 && power_sets_state) suspended = true;
    return r;
}
int FakeVM::resume() {
    int r = record("resume", "resume");
    if (r == 0 && power_sets_state) suspended = false;
    return r;
}
int FakeVM::create_snapshot(double elapsed_time) {
    return record("create_snapshot " + num(elapsed_time), "create_snapshot");
}
int FakeVM::cleanup_snapshots(bool delete_active) {
    return record(std::string("cleanup_snapshots ") + (delete_active ? "1" : "0"),
                  "cleanup_snapshots");
}
int FakeVM::restore_snapshot() {
    return record("restore_snapshot", "restore_snapshot");
}
int FakeVM::run(bool do_restore_snapshot) {
    int r = record(std::string("run ") + (do_restore_snapshot ? "1" : "0"), "run");
    // A failed run leaves the process id as it was. Setting pid_once_running to 0 plays a VM that
    // started without a known process, since vm_pid_valid then becomes false.
    if (r == 0) {
        vm_pid = pid_once_running;
        vm_pid_valid = vm_pid != 0;
    }
    return r;
}
void FakeVM::cleanup() {
    record("cleanup", "cleanup");
}
void FakeVM::dump_hypervisor_logs(bool include_error_logs) {
    record(std::string("dump_hypervisor_logs ") + (include_error_logs ? "1" : "0"),
           "dump_hypervisor_logs");
}
void FakeVM::dump_hypervisor_status_reports() {
    record("dump_hypervisor_status_reports", "dump_hypervisor_status_reports");
}
int FakeVM::is_registered() {
    return record("is_registered", "is_registered");
}
// The message is filled in on success and failure alike; a nonzero scripted result turns into
// false.
bool FakeVM::is_system_ready(std::string& message) {
    message = system_ready_message;
    return record("is_system_ready", "is_system_ready") == 0;
}
bool FakeVM::is_disk_image_registered() {
    return false;
}
bool FakeVM::is_extpack_installed() {
    return false;
}
bool FakeVM::is_logged_failure_vm_extensions_disabled() {
    // operator[] adds a false entry for a missing key, so a failure the test didn't script reads
    // as not logged. These queries leave no trace in `calls`.
    return logged["vm_extensions_disabled"];
}
bool FakeVM::is_logged_failure_vm_extensions_in_use() {
    return logged["vm_extensions_in_use"];
}
bool FakeVM::is_logged_failure_vm_extensions_not_supported() {
    return logged["vm_extensions_not_supported"];
}
bool FakeVM::is_logged_failure_vm_powerup() {
    return logged["vm_powerup"];
}
bool FakeVM::is_logged_failure_host_out_of_memory() {
    return logged["host_out_of_memory"];
}
bool FakeVM::is_logged_failure_guest_job_out_of_memory() {
    return logged["guest_job_out_of_memory"];
}
int FakeVM::get_guest_additions(std::string& dir) {
    dir.clear();
    return 1;
}
int FakeVM::get_default_network_interface(std::string& iface) {
    iface.clear();
    return 1;
}
int FakeVM::get_vm_network_bytes_sent(double& sent) {
    // The output is set even when the scripted result is an error, so a test can check that the
    // driver ignores the value in that case.
    sent = net_sent;
    return record("get_vm_network_bytes_sent", "get_vm_network_bytes_sent");
}
int FakeVM::get_vm_network_bytes_received(double& received) {
    received = net_received;
    return record("get_vm_network_bytes_received", "get_vm_network_bytes_received");
}
int FakeVM::get_vm_process_id() {
    return vm_pid;
}
int FakeVM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = vm_exit_code;
    return record("get_vm_exit_code", "get_vm_exit_code");
}
double FakeVM::get_vm_cpu_time() {
    record("get_vm_cpu_time", "get_vm_cpu_time");
    return vm_cpu_time;
}
int FakeVM::set_network_access(bool enabled) {
    return record(std::string("set_network_access ") + (enabled ? "1" : "0"), "set_network_access");
}
int FakeVM::set_cpu_usage(int percent) {
    return record("set_cpu_usage " + std::to_string(percent), "set_cpu_usage");
}
int FakeVM::set_network_usage(int kilobytes) {
    return record("set_network_usage " + std::to_string(kilobytes), "set_network_usage");
}
int FakeVM::read_floppy(std::string& data) {
    data.clear();
    return record("read_floppy", "read_floppy");
}
int FakeVM::write_floppy(std::string& data) {
    return record("write_floppy " + data, "write_floppy");
}
void FakeVM::lower_vm_process_priority() {
    record("lower_vm_process_priority", "lower");
}
void FakeVM::reset_vm_process_priority() {
    record("reset_vm_process_priority", "reset");
}

void prepare_state(DRIVER_STATE& st, FakeVM& vm, DRIVER_RUNTIME& runtime, Clock& clock) {
    // The fresh state must come first, as it would wipe the pointers set below. `st` only points
    // at the three objects, so they must outlive its use. Records already in the doubles are kept,
    // and clear_client_status() is a separate call.
    st = DRIVER_STATE();
    st.vm = &vm;
    st.runtime = &runtime;
    st.clock = &clock;
    vm.online = true;
    driver_reset_settle_watch();
    driver_reset_shared();
}

void clear_client_status() {
    driver_install_cancel_check(nullptr);
    driver_reset_lost_client();
}

void expect_exit(const FakeRuntime& rt, const WantedExit& want) {
    // ASSERT_EQ leaves this function on a mismatch, which protects the access to exits[0]; the
    // calling test goes on.
    ASSERT_EQ(rt.exits.size(), 1u);
    const FakeRuntime::EXIT& e = rt.exits[0];
    EXPECT_EQ(e.kind, want.kind);
    EXPECT_EQ(e.value, want.value);
    EXPECT_EQ(e.has_text, want.text != nullptr);
    EXPECT_EQ(e.text, want.text ? want.text : "");
    EXPECT_EQ(e.is_notice, want.is_notice);
}

void set_mtime(const std::string& path, double mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time alone and makes its tv_sec irrelevant.
    times[0].tv_nsec = UTIME_OMIT;
    // Rounding down keeps the nanoseconds from going negative, which utimensat() rejects: -0.25
    // becomes -1 s plus 750000000 ns, and 12.5 becomes 12 s plus 500000000 ns.
    double whole = std::floor(mtime);
    times[1].tv_sec = static_cast<time_t>(whole);
    times[1].tv_nsec = static_cast<long>((mtime - whole) * 1e9);
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void write_guest_file(const std::string& path, const std::string& content, double mtime) {
    testutil::write_file(path, content);
    // The time is set after the write, since writing would itself move it to the present.
    set_mtime(path, mtime);
}

VBOX_CHECKPOINT read_checkpoint() {
    VBOX_CHECKPOINT cp;
    cp.parse();
    return cp;
}

}  // namespace drivertest
