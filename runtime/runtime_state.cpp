#include "runtime_state.h"

APP_INIT_DATA aid;
ORVIK_STATUS orvik_status;

ORVIK_OPTIONS options;
std::atomic<bool> standalone{false};
APP_CLIENT_SHM* app_client_shm = nullptr;
int app_client_shm_fd = -1;
size_t app_client_shm_size = 0;
FILE_LOCK file_lock;

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
std::atomic<int> heartbeat_giveup_count{0};

std::atomic<double> fraction_done{-1};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};

std::atomic<bool> finishing{false};
std::atomic<bool> orvik_disable_timer_thread{false};
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};

std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{false};
std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{false};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<void (*)()> timer_callback{nullptr};

char web_graphics_url[256];
char remote_desktop_addr[256];
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};

std::vector<UPLOAD_FILE_STATUS> upload_file_status;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;

ORVIK_STATUS& ORVIK_STATUS::operator=(const ORVIK_STATUS& s) {
    no_heartbeat = s.no_heartbeat.load();
    suspended = s.suspended.load();
    quit_request = s.quit_request.load();
    reread_app_info = s.reread_app_info.load();
    abort_request = s.abort_request.load();
    wss = s.wss.load();
    max_wss = s.max_wss.load();
    network_suspended = s.network_suspended.load();
    return *this;
}

int orvik_get_status(ORVIK_STATUS* s) {
    *s = orvik_status;
    return 0;
}

int orvik_get_init_data(APP_INIT_DATA& a) {
    a = aid;
    return 0;
}

int orvik_get_init_data_p(APP_INIT_DATA* a) {
    *a = aid;
    return 0;
}
