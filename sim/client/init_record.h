// What this client tells a task in init_data.xml: only the fields it
// writes, each named after its element. Kept apart from any task-side
// record so that a task's reader is checked against what a client sends.
#ifndef DRENNIK_SIM_CLIENT_INIT_RECORD_H
#define DRENNIK_SIM_CLIENT_INIT_RECORD_H

#include <map>
#include <string>

// <host_info>. The texts are arrays because the probe fills them cut to
// the sizes a task keeps; a longer value would be dropped on its side.
struct HOST_FACTS {
    double p_fpops = 0;
    double p_iops = 0;
    double p_membw = 0;
    double p_calculated = 0;
    bool p_vm_extensions_disabled = false;
    char host_cpid[64] = "";
    int timezone = 0;
    char domain_name[256] = "";
    char ip_addr[256] = "";
    int p_ncpus = 0;
    char p_vendor[256] = "";
    char p_model[256] = "";
    char p_features[1024] = "";
    double m_nbytes = 0;
    double m_cache = 0;
    double m_swap = 0;
    double d_total = 0;
    double d_free = 0;
    char os_name[256] = "";
    char os_version[256] = "";
    char virtualbox_version[256] = "";
};

// <global_preferences>, with a fresh client's values. The three memory
// limits are fractions here and percentages in the file.
struct PREFS_SENT {
    double mod_time = 0;
    double battery_charge_min_pct = 90;
    double battery_max_temperature = 40;
    bool confirm_before_connecting = true;
    double cpu_scheduling_period_minutes = 60;
    double cpu_usage_limit = 100;
    double daily_xfer_limit_mb = 0;
    int daily_xfer_period_days = 0;
    double disk_interval = 60;
    double disk_max_used_gb = 0;
    double disk_max_used_pct = 90;
    double disk_min_free_gb = 0.1;
    bool dont_verify_images = false;
    bool hangup_if_dialed = false;
    double idle_time_to_run = 3;
    bool leave_apps_in_memory = false;
    double max_bytes_sec_down = 0;
    double max_bytes_sec_up = 0;
    int max_cpus = 0;
    double max_ncpus_pct = 0;
    bool network_wifi_only = false;
    double ram_max_used_busy_frac = 0.5;
    double ram_max_used_idle_frac = 0.9;
    bool run_gpu_if_user_active = false;
    bool run_if_user_active = true;
    bool run_on_batteries = false;
    double suspend_cpu_usage = 25;
    double suspend_if_no_recent_input = 0;
    double vm_max_used_frac = 0.75;
    double work_buf_additional_days = 0.5;
    double work_buf_min_days = 0.1;
    std::string source_project;
    std::string source_scheduler;
    bool host_specific = false;
};

// <app_init_data>.
struct CLIENT_INIT_DATA {
    int major_version = 0;
    int minor_version = 0;
    int release = 0;
    int app_version = 0;
    int userid = 0;
    int teamid = 0;
    int hostid = 0;
    std::string app_name;
    std::string symstore;
    std::string acct_mgr_url;
    std::string project_preferences;  // the whole element, tags included
    std::string team_name;
    std::string user_name;
    std::string project_dir;
    std::string orvik_dir;
    std::string authenticator;
    std::string wu_name;
    std::string result_name;
    int shm_key = 0;
    int slot = 0;
    int client_pid = 0;
    double wu_cpu_time = 0;
    double starting_elapsed_time = 0;
    bool using_sandbox = false;
    bool vm_extensions_disabled = false;
    double user_total_credit = 0;
    double user_expavg_credit = 0;
    double host_total_credit = 0;
    double host_expavg_credit = 0;
    double resource_share_fraction = 0;
    double checkpoint_period = 0;
    double fraction_done_start = 0;
    double fraction_done_end = 0;
    std::string gpu_type;
    int gpu_device_num = -1;
    int gpu_opencl_dev_index = -1;
    double gpu_usage = 0;
    double ncpus = 0;
    double rsc_fpops_est = 0;
    double rsc_fpops_bound = 0;
    double rsc_memory_bound = 0;
    double rsc_disk_bound = 0;
    double computation_deadline = 0;
    bool vbox_window = false;
    HOST_FACTS host_info;
    PREFS_SENT global_prefs;
    // Elements this client does not write itself but a --set added, by
    // "NAME", "host_info.NAME" or "global_preferences.NAME": their text.
    std::map<std::string, std::string> others;
};

#endif  // DRENNIK_SIM_CLIENT_INIT_RECORD_H
