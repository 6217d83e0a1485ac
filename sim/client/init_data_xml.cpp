/*
 * Builds the init data text by appending elements to one string in a fixed order. init_data_xml
 * writes the top-level fields and calls host_info and global_prefs for the two nested elements,
 * all through one ELEMENTS object that formats values and escapes texts. The project preferences
 * bypass it and are appended to the same string as they are. The tags have to agree with the
 * tables in init_data_read.cpp, which reads this text back.
 */
#include "init_data_xml.h"

#include <cstdio>

#include "xml_edit.h"

namespace {

// Appends to a string owned by the caller, which must outlive it. Since it holds no text of its
// own, the caller may append to that string directly between two calls and the order is kept. Each
// element ends with a newline.
class ELEMENTS {
  public:
    explicit ELEMENTS(std::string& out) : out_(out) {}

    void integer(const char* tag, long v) { put(tag, std::to_string(v)); }
    void flag(const char* tag, bool v) { put(tag, v ? "1" : "0"); }
    // "%f" gives plain decimals without an exponent: 12.5 becomes "12.500000" and 2147483648
    // becomes "2147483648.000000". What lies beyond the sixth decimal is lost, so a third comes
    // back as 0.333333.
    void number(const char* tag, double v) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "%f", v);
        put(tag, buf);
    }
    // Only the value is escaped. Tags go out as given and must be plain names.
    void text(const char* tag, const std::string& v) { put(tag, xml_escape_text(v)); }
    // Leaving the element out means a reader cannot tell an empty text from an unknown one;
    // read_init_data_xml then keeps the field's default.
    void text_if_set(const char* tag, const std::string& v) {
        if (!v.empty()) text(tag, v);
    }
    // open and close are not checked against each other: the caller must pair them with the same
    // tag, in nesting order.
    void open(const char* tag) { out_ += std::string("<") + tag + ">\n"; }
    void close(const char* tag) { out_ += std::string("</") + tag + ">\n"; }

  private:
    // Writes the value as it comes, so a text has to be escaped before it gets here.
    void put(const char* tag, const std::string& value) {
        out_ += std::string("<") + tag + ">" + value + "</" + tag + ">\n";
    }
    std::string& out_;
};

// Host texts such as p_model are char arrays that turn into strings at the call, reading up to the
// terminator, so they must be terminated. A new field also needs an entry in host_fields, or the
// reader files it under `others`.
void host_info(ELEMENTS& e, const HOST_FACTS& h) {
    e.open("host_info");
    e.number("p_fpops", h.p_fpops);
    e.number("p_iops", h.p_iops);
    e.number("p_membw", h.p_membw);
    e.number("p_calculated", h.p_calculated);
    e.flag("p_vm_extensions_disabled", h.p_vm_extensions_disabled);
    e.text_if_set("host_cpid", h.host_cpid);
    e.integer("timezone", h.timezone);
    e.text_if_set("domain_name", h.domain_name);
    e.text_if_set("ip_addr", h.ip_addr);
    e.integer("p_ncpus", h.p_ncpus);
    e.text_if_set("p_vendor", h.p_vendor);
    e.text_if_set("p_model", h.p_model);
    e.text_if_set("p_features", h.p_features);
    e.number("m_nbytes", h.m_nbytes);
    e.number("m_cache", h.m_cache);
    e.number("m_swap", h.m_swap);
    e.number("d_total", h.d_total);
    e.number("d_free", h.d_free);
    e.text_if_set("os_name", h.os_name);
    e.text_if_set("os_version", h.os_version);
    e.text_if_set("virtualbox_version", h.virtualbox_version);
    e.close("host_info");
}

// The preferences that a client sends a task; the fractions go out as the
// percentages the elements carry.
void global_prefs(ELEMENTS& e, const PREFS_SENT& p) {
    e.open("global_preferences");
    e.number("mod_time", p.mod_time);
    e.number("battery_charge_min_pct", p.battery_charge_min_pct);
    e.number("battery_max_temperature", p.battery_max_temperature);
    e.flag("confirm_before_connecting", p.confirm_before_connecting);
    e.number("cpu_scheduling_period_minutes", p.cpu_scheduling_period_minutes);
    e.number("cpu_usage_limit", p.cpu_usage_limit);
    e.number("daily_xfer_limit_mb", p.daily_xfer_limit_mb);
    e.integer("daily_xfer_period_days", p.daily_xfer_period_days);
    e.number("disk_interval", p.disk_interval);
    e.number("disk_max_used_gb", p.disk_max_used_gb);
    // This and the other _pct fields already hold percentages and are not multiplied.
    e.number("disk_max_used_pct", p.disk_max_used_pct);
    e.number("disk_min_free_gb", p.disk_min_free_gb);
    e.flag("dont_verify_images", p.dont_verify_images);
    e.flag("hangup_if_dialed", p.hangup_if_dialed);
    e.number("idle_time_to_run", p.idle_time_to_run);
    e.flag("leave_apps_in_memory", p.leave_apps_in_memory);
    e.number("max_bytes_sec_down", p.max_bytes_sec_down);
    e.number("max_bytes_sec_up", p.max_bytes_sec_up);
    e.integer("max_cpus", p.max_cpus);
    e.number("max_ncpus_pct", p.max_ncpus_pct);
    e.flag("network_wifi_only", p.network_wifi_only);
    // A fraction of 0.6 goes out as "60.000000", and pref_fields scales it back by 0.01. The
    // factor here and the one there must change together, as for the idle and vm limits below.
    e.number("ram_max_used_busy_pct", p.ram_max_used_busy_frac * 100);
    e.number("ram_max_used_idle_pct", p.ram_max_used_idle_frac * 100);
    e.flag("run_gpu_if_user_active", p.run_gpu_if_user_active);
    e.flag("run_if_user_active", p.run_if_user_active);
    e.flag("run_on_batteries", p.run_on_batteries);
    e.number("suspend_cpu_usage", p.suspend_cpu_usage);
    e.number("suspend_if_no_recent_input", p.suspend_if_no_recent_input);
    e.number("vm_max_used_pct", p.vm_max_used_frac * 100);
    e.number("work_buf_additional_days", p.work_buf_additional_days);
    e.number("work_buf_min_days", p.work_buf_min_days);
    e.text_if_set("source_project", p.source_project);
    e.text_if_set("source_scheduler", p.source_scheduler);
    e.flag("host_specific", p.host_specific);
    e.close("global_preferences");
}

}  // namespace

std::string init_data_xml(const CLIENT_INIT_DATA& a) {
    std::string out;
    // Bound to `out`, so the direct appends further down land between the elements written before
    // and after them.
    ELEMENTS e(out);
    e.open("app_init_data");
    e.integer("major_version", a.major_version);
    e.integer("minor_version", a.minor_version);
    e.integer("release", a.release);
    e.integer("app_version", a.app_version);
    e.integer("userid", a.userid);
    e.integer("teamid", a.teamid);
    e.integer("hostid", a.hostid);
    e.text_if_set("app_name", a.app_name);
    e.text_if_set("symstore", a.symstore);
    e.text_if_set("acct_mgr_url", a.acct_mgr_url);
    // The field holds markup, its own <project_preferences> tags included, so it is neither
    // escaped nor wrapped. It must therefore be one whole element, or the document stops nesting.
    if (!a.project_preferences.empty()) {
        out += a.project_preferences;
        // The reader returns this element without a newline behind it, so one is added to start
        // the next element on its own line. back() is valid because the text appended is not
        // empty.
        if (out.back() != '\n') out += '\n';
    }
    e.text_if_set("team_name", a.team_name);
    e.text_if_set("user_name", a.user_name);
    e.text_if_set("project_dir", a.project_dir);
    e.text_if_set("orvik_dir", a.orvik_dir);
    e.text_if_set("authenticator", a.authenticator);
    e.text_if_set("wu_name", a.wu_name);
    e.text_if_set("result_name", a.result_name);
    e.integer("shm_key", a.shm_key);
    e.integer("slot", a.slot);
    e.integer("client_pid", a.client_pid);
    e.number("wu_cpu_time", a.wu_cpu_time);
    e.number("starting_elapsed_time", a.starting_elapsed_time);
    e.flag("using_sandbox", a.using_sandbox);
    e.flag("vm_extensions_disabled", a.vm_extensions_disabled);
    e.number("user_total_credit", a.user_total_credit);
    e.number("user_expavg_credit", a.user_expavg_credit);
    e.number("host_total_credit", a.host_total_credit);
    e.number("host_expavg_credit", a.host_expavg_credit);
    e.number("resource_share_fraction", a.resource_share_fraction);
    e.number("checkpoint_period", a.checkpoint_period);
    e.number("fraction_done_start", a.fraction_done_start);
    e.number("fraction_done_end", a.fraction_done_end);
    e.text_if_set("gpu_type", a.gpu_type);
    e.integer("gpu_device_num", a.gpu_device_num);
    e.integer("gpu_opencl_dev_index", a.gpu_opencl_dev_index);
    e.number("gpu_usage", a.gpu_usage);
    e.number("ncpus", a.ncpus);
    e.number("rsc_fpops_est", a.rsc_fpops_est);
    e.number("rsc_fpops_bound", a.rsc_fpops_bound);
    e.number("rsc_memory_bound", a.rsc_memory_bound);
    e.number("rsc_disk_bound", a.rsc_disk_bound);
    e.number("computation_deadline", a.computation_deadline);
    e.flag("vbox_window", a.vbox_window);
    // The nested elements come before the closing tag, as children of <app_init_data>.
    // read_init_data_xml does not depend on the order of the children, only on their names.
    host_info(e, a.host_info);
    global_prefs(e, a.global_prefs);
    e.close("app_init_data");
    return out;
}
