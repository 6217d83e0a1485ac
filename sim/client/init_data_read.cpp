/*
 * Turns init data text back into a CLIENT_INIT_DATA in one forward pass and stops at the first
 * thing that leaves the expected layout. read_init_data_xml resets the record and hands it to a
 * READER, whose methods share one position in the text and move it past what they accept. Tables
 * built by top_fields, host_fields and pref_fields map an element name to a SETTER, which checks
 * the text and stores it through a reference into the record. A name without a table entry is kept
 * as text in `others`. A failure travels back through the calls as -112, with the reason in err.
 */
#include "init_data_read.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

namespace {

constexpr int kSyntax = -112;  // the error table's "unexpected XML tag or syntax"
// The longest name start_tag takes; an element with a longer one is refused as not being a start
// tag.
constexpr size_t kMaxName = 64;

using SETTER = std::function<bool(const std::string&)>;
using FIELDS = std::map<std::string, SETTER>;

// Succeeds only if strtol consumes the whole text, so "1.5" stops at the '.' and is refused. The
// cap of 12 characters leaves room for the longest int, "-2147483648", which has 11. `out` is
// written only on success.
bool whole_int(const std::string& s, int& out) {
    if (s.empty() || s.size() > 12) return false;
    char* end = nullptr;
    // strtol and strtod set errno on a range error but do not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // The range test matters where long is wider than int: 99999999999 fits a 64-bit long without
    // an error, and the cast below would change it. strtol skips leading white space by itself, so
    // " 1" has to be refused separately.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX || std::isspace(s[0])) return false;
    out = static_cast<int>(v);
    return true;
}

// The counterpart of whole_int for doubles. strtod also reads "inf" and "nan", which isfinite
// turns away, while "1e999" overflows and is caught through errno.
bool whole_double(const std::string& s, double& out) {
    if (s.empty() || s.size() > 64 || std::isspace(static_cast<unsigned char>(s[0]))) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// The setter holds a reference to the field, so a FIELDS table must not outlive the record it was
// built from. This goes for the setters below as well.
SETTER integer(int& f) {
    return [&f](const std::string& s) { return whole_int(s, f); };
}
// `scale` converts from the unit of the text to that of the field: with 0.01, the text "25.000000"
// is stored as 0.25. A refused text leaves the field as it was.
SETTER number(double& f, double scale = 1) {
    return [&f, scale](const std::string& s) {
        double v;
        if (!whole_double(s, v)) return false;
        f = v * scale;
        return true;
    };
}
SETTER flag(bool& f) {
    return [&f](const std::string& s) {
        if (s != "0" && s != "1") return false;
        f = s == "1";
        return true;
    };
}
// Takes whatever unescape produced, the empty text included, so it cannot fail.
SETTER text(std::string& f) {
    return [&f](const std::string& s) {
        f = s;
        return true;
    };
}
// For fields that are char arrays. The length must stay below N to leave room for the terminator,
// which the memcpy copies along with the text. A NUL inside the text is refused because a reader
// of the array would stop there.
template <size_t N>
SETTER text(char (&f)[N]) {
    return [&f](const std::string& s) {
        if (s.size() >= N || s.find('\0') != std::string::npos) return false;
        std::memcpy(f, s.c_str(), s.size() + 1);
        return true;
    };
}

// The names must equal the tags that host_info in init_data_xml.cpp writes. A name missing here
// raises no error: its text goes to `others` as "host_info.NAME" and the field keeps its default.
FIELDS host_fields(HOST_FACTS& h) {
    return {
        {"p_fpops", number(h.p_fpops)},
        {"p_iops", number(h.p_iops)},
        {"p_membw", number(h.p_membw)},
        {"p_calculated", number(h.p_calculated)},
        {"p_vm_extensions_disabled", flag(h.p_vm_extensions_disabled)},
        {"host_cpid", text(h.host_cpid)},
        {"timezone", integer(h.timezone)},
        {"domain_name", text(h.domain_name)},
        {"ip_addr", text(h.ip_addr)},
        {"p_ncpus", integer(h.p_ncpus)},
        {"p_vendor", text(h.p_vendor)},
        {"p_model", text(h.p_model)},
        {"p_features", text(h.p_features)},
        {"m_nbytes", number(h.m_nbytes)},
        {"m_cache", number(h.m_cache)},
        {"m_swap", number(h.m_swap)},
        {"d_total", number(h.d_total)},
        {"d_free", number(h.d_free)},
        {"os_name", text(h.os_name)},
        {"os_version", text(h.os_version)},
        {"virtualbox_version", text(h.virtualbox_version)},
    };
}

// Three elements carry percentages for fields that hold fractions and are scaled by 0.01. The
// other _pct fields hold percentages themselves and are stored unscaled.
FIELDS pref_fields(PREFS_SENT& p) {
    return {
        {"mod_time", number(p.mod_time)},
        {"battery_charge_min_pct", number(p.battery_charge_min_pct)},
        {"battery_max_temperature", number(p.battery_max_temperature)},
        {"confirm_before_connecting", flag(p.confirm_before_connecting)},
        {"cpu_scheduling_period_minutes", number(p.cpu_scheduling_period_minutes)},
        {"cpu_usage_limit", number(p.cpu_usage_limit)},
        {"daily_xfer_limit_mb", number(p.daily_xfer_limit_mb)},
        {"daily_xfer_period_days", integer(p.daily_xfer_period_days)},
        {"disk_interval", number(p.disk_interval)},
        {"disk_max_used_gb", number(p.disk_max_used_gb)},
        {"disk_max_used_pct", number(p.disk_max_used_pct)},
        {"disk_min_free_gb", number(p.disk_min_free_gb)},
        {"dont_verify_images", flag(p.dont_verify_images)},
        {"hangup_if_dialed", flag(p.hangup_if_dialed)},
        {"idle_time_to_run", number(p.idle_time_to_run)},
        {"leave_apps_in_memory", flag(p.leave_apps_in_memory)},
        {"max_bytes_sec_down", number(p.max_bytes_sec_down)},
        {"max_bytes_sec_up", number(p.max_bytes_sec_up)},
        {"max_cpus", integer(p.max_cpus)},
        {"max_ncpus_pct", number(p.max_ncpus_pct)},
        {"network_wifi_only", flag(p.network_wifi_only)},
        {"ram_max_used_busy_pct", number(p.ram_max_used_busy_frac, 0.01)},
        {"ram_max_used_idle_pct", number(p.ram_max_used_idle_frac, 0.01)},
        {"run_gpu_if_user_active", flag(p.run_gpu_if_user_active)},
        {"run_if_user_active", flag(p.run_if_user_active)},
        {"run_on_batteries", flag(p.run_on_batteries)},
        {"suspend_cpu_usage", number(p.suspend_cpu_usage)},
        {"suspend_if_no_recent_input", number(p.suspend_if_no_recent_input)},
        {"vm_max_used_pct", number(p.vm_max_used_frac, 0.01)},
        {"work_buf_additional_days", number(p.work_buf_additional_days)},
        {"work_buf_min_days", number(p.work_buf_min_days)},
        {"source_project", text(p.source_project)},
        {"source_scheduler", text(p.source_scheduler)},
        {"host_specific", flag(p.host_specific)},
    };
}

// host_info, global_preferences and project_preferences are not listed, since READER::run handles
// them before it turns to this table.
FIELDS top_fields(CLIENT_INIT_DATA& a) {
    return {
        {"major_version", integer(a.major_version)},
        {"minor_version", integer(a.minor_version)},
        {"release", integer(a.release)},
        {"app_version", integer(a.app_version)},
        {"userid", integer(a.userid)},
        {"teamid", integer(a.teamid)},
        {"hostid", integer(a.hostid)},
        {"app_name", text(a.app_name)},
        {"symstore", text(a.symstore)},
        {"acct_mgr_url", text(a.acct_mgr_url)},
        {"team_name", text(a.team_name)},
        {"user_name", text(a.user_name)},
        {"project_dir", text(a.project_dir)},
        {"orvik_dir", text(a.orvik_dir)},
        {"authenticator", text(a.authenticator)},
        {"wu_name", text(a.wu_name)},
        {"result_name", text(a.result_name)},
        {"shm_key", integer(a.shm_key)},
        {"slot", integer(a.slot)},
        {"client_pid", integer(a.client_pid)},
        {"wu_cpu_time", number(a.wu_cpu_time)},
        {"starting_elapsed_time", number(a.starting_elapsed_time)},
        {"using_sandbox", flag(a.using_sandbox)},
        {"vm_extensions_disabled", flag(a.vm_extensions_disabled)},
        {"user_total_credit", number(a.user_total_credit)},
        {"user_expavg_credit", number(a.user_expavg_credit)},
        {"host_total_credit", number(a.host_total_credit)},
        {"host_expavg_credit", number(a.host_expavg_credit)},
        {"resource_share_fraction", number(a.resource_share_fraction)},
        {"checkpoint_period", number(a.checkpoint_period)},
        {"fraction_done_start", number(a.fraction_done_start)},
        {"fraction_done_end", number(a.fraction_done_end)},
        {"gpu_type", text(a.gpu_type)},
        {"gpu_device_num", integer(a.gpu_device_num)},
        {"gpu_opencl_dev_index", integer(a.gpu_opencl_dev_index)},
        {"gpu_usage", number(a.gpu_usage)},
        {"ncpus", number(a.ncpus)},
        {"rsc_fpops_est", number(a.rsc_fpops_est)},
        {"rsc_fpops_bound", number(a.rsc_fpops_bound)},
        {"rsc_memory_bound", number(a.rsc_memory_bound)},
        {"rsc_disk_bound", number(a.rsc_disk_bound)},
        {"computation_deadline", number(a.computation_deadline)},
        {"vbox_window", flag(a.vbox_window)},
    };
}

// Leaving out '.' keeps the keys of `others` apart: "host_info.count" can only come from a child
// of host_info, not from a top-level element.
bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

// Keeps references to the text, the record and the error string, so all three must outlive it. It
// serves for one run, as pos_ is not set back.
class READER {
  public:
    READER(const std::string& xml, CLIENT_INIT_DATA& a, std::string& err)
        : s_(xml), a_(a), err_(err) {}

    int run() {
        skip_space();
        std::string name;
        if (!start_tag(name) || name != "app_init_data")
            return fail("the text does not start with <app_init_data>");
        FIELDS top = top_fields(a_);
        // Covers the containers too, so a second <host_info> is refused instead of overwriting
        // fields from the first.
        std::set<std::string> seen;
        for (;;) {
            skip_space();
            // Has to come before start_tag, which would refuse the '/' of the end tag.
            if (at_end_tag("app_init_data")) break;
            if (pos_ >= s_.size()) return fail("no </app_init_data>");
            if (!start_tag(name)) return fail(where("a start tag"));
            if (!seen.insert(name).second) return fail(name + " is given twice");
            int rc = 0;
            if (name == "host_info") {
                FIELDS f = host_fields(a_.host_info);
                rc = container(name, f);
            } else if (name == "global_preferences") {
                FIELDS f = pref_fields(a_.global_prefs);
                rc = container(name, f);
            } else if (name == "project_preferences") {
                rc = raw_element(name, a_.project_preferences);
            } else {
                rc = leaf(name, "", top);
            }
            if (rc) return rc;
        }
        skip_space();
        if (pos_ != s_.size()) return fail(where("nothing after </app_init_data>"));
        return 0;
    }

  private:
    int fail(const std::string& why) {
        err_ = why;
        return kSyntax;
    }
    std::string where(const std::string& wanted) const {
        return "expected " + wanted + " at byte " + std::to_string(pos_);
    }
    // strchr also finds the terminator of its search string, so without the last test a NUL byte
    // in the text would pass as white space.
    void skip_space() {
        while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) && s_[pos_] != '\0') pos_++;
    }
    // <NAME> with a plain name: no attributes, not self-closing.
    bool start_tag(std::string& name) {
        // On failure pos_ stays where it was, so that where() reports the byte at which the tag
        // should have begun.
        if (pos_ >= s_.size() || s_[pos_] != '<') return false;
        size_t p = pos_ + 1;
        while (p < s_.size() && name_char(s_[p]) && p - pos_ <= kMaxName) p++;
        // An empty name covers "<>", "</" and "<!--"; requiring '>' right after the name refuses
        // attributes and "<x/>".
        if (p == pos_ + 1 || p >= s_.size() || s_[p] != '>') return false;
        name = s_.substr(pos_ + 1, p - pos_ - 1);
        pos_ = p + 1;
        return true;
    }
    // Not a pure test: on a match it also moves past the tag.
    bool at_end_tag(const std::string& name) {
        std::string tag = "</" + name + ">";
        if (s_.compare(pos_, tag.size(), tag) != 0) return false;
        pos_ += tag.size();
        return true;
    }
    // Entered just behind the container's start tag. Children go straight to leaf, so an element
    // nested inside a child fails there for want of the child's end tag.
    int container(const std::string& name, FIELDS& fields) {
        std::set<std::string> seen;
        std::string child;
        for (;;) {
            skip_space();
            if (at_end_tag(name)) return 0;
            if (!start_tag(child)) return fail(where("a start tag or </" + name + ">"));
            if (!seen.insert(child).second) return fail(name + "." + child + " is given twice");
            if (int rc = leaf(child, name + ".", fields)) return rc;
        }
    }
    // The text up to </NAME>, which must come before any other '<'.
    int leaf(const std::string& name, const std::string& scope, FIELDS& fields) {
        size_t end = s_.find('<', pos_);
        if (end == std::string::npos) return fail("no </" + name + ">");
        std::string value;
        if (!unescape(s_.substr(pos_, end - pos_), value))
            return fail("the text of " + scope + name + " has a stray '>' or '&'");
        // Moving to the '<' first makes a wrong end tag get reported at its own position. The
        // field is set only after the end tag has matched.
        pos_ = end;
        if (!at_end_tag(name)) return fail(where("</" + name + ">"));
        auto it = fields.find(name);
        if (it == fields.end()) {
            a_.others[scope + name] = value;
        } else if (!it->second(value)) {
            return fail("cannot read " + scope + name + " from \"" + value + "\"");
        }
        return 0;
    }
    // Kept as written, from its start tag to its end tag; the project's own
    // content is not this client's to read.
    int raw_element(const std::string& name, std::string& out) {
        std::string tag = "</" + name + ">";
        size_t end = s_.find(tag, pos_);
        if (end == std::string::npos) return fail("no " + tag);
        // pos_ is just behind the start tag, whose length is the name plus '<' and '>'. For
        // project_preferences that is 19 + 2, so the copy starts 21 bytes back.
        size_t start = pos_ - name.size() - 2;
        pos_ = end + tag.size();
        out = s_.substr(start, pos_ - start);
        return 0;
    }
    // One pass that does not look at its own output again, so "&amp;lt;" becomes "&lt;" and not
    // "<". Numeric references such as "&#38;" match no entity and are refused. '<' needs no test
    // because leaf cuts the text before it.
    static bool unescape(const std::string& in, std::string& out) {
        static const struct {
            const char* entity;
            char c;
        } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'},
                         {"&apos;", '\''}};
        out.clear();
        for (size_t i = 0; i < in.size();) {
            if (in[i] == '>') return false;
            if (in[i] != '&') {
                out += in[i++];
                continue;
            }
            bool known = false;
            for (const auto& e : kEntities) {
                size_t n = std::strlen(e.entity);
                if (in.compare(i, n, e.entity) == 0) {
                    out += e.c;
                    i += n;
                    known = true;
                    break;
                }
            }
            if (!known) return false;
        }
        return true;
    }

    const std::string& s_;
    size_t pos_ = 0;
    CLIENT_INIT_DATA& a_;
    std::string& err_;
};

}  // namespace

int read_init_data_xml(const std::string& xml, CLIENT_INIT_DATA& a, std::string& err) {
    // Elements absent from the text thus leave defaults, not values from an earlier read. err is
    // written only on failure.
    a = CLIENT_INIT_DATA();
    // A text of exactly kInitDataMaxBytes, 1048576 bytes, is still read.
    if (xml.size() > kInitDataMaxBytes) {
        err = "init data text longer than " + std::to_string(kInitDataMaxBytes) + " bytes";
        return kSyntax;
    }
    return READER(xml, a, err).run();
}
