#include "init_data.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "error_numbers.h"
#include "miofile.h"
#include "parse.h"
#include "util.h"
#include "xml_parser.h"

namespace {

// The scalar and fixed-string fields, by tag. The reader and copy() walk
// the same tables, so a field added here is both read and copied.
template <typename T>
struct Field {
    const char* tag;
    T APP_INIT_DATA::*member;
};

const Field<int> kIntFields[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
    {"shm_key", &APP_INIT_DATA::shm_key},
};

const Field<double> kDoubleFields[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
};

const Field<bool> kBoolFields[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vm_extensions_disabled", &APP_INIT_DATA::vm_extensions_disabled},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

const Field<char[256]> kStringFields[] = {
    {"app_name", &APP_INIT_DATA::app_name},
    {"symstore", &APP_INIT_DATA::symstore},
    {"acct_mgr_url", &APP_INIT_DATA::acct_mgr_url},
    {"user_name", &APP_INIT_DATA::user_name},
    {"team_name", &APP_INIT_DATA::team_name},
    {"project_dir", &APP_INIT_DATA::project_dir},
    {"orvik_dir", &APP_INIT_DATA::orvik_dir},
    {"wu_name", &APP_INIT_DATA::wu_name},
    {"result_name", &APP_INIT_DATA::result_name},
    {"authenticator", &APP_INIT_DATA::authenticator},
};

template <size_t N>
void copy_bounded(char (&dst)[N], const char* src) {
    snprintf(dst, N, "%s", src);
}

enum class Read { no_match, stored, refused };

// Offers the current tag to each field reader. A refused value leaves the
// field as it was: strings are read into a scratch buffer first, since a
// value too long for the field would otherwise leave a cut copy behind.
Read read_field(XML_PARSER& xp, APP_INIT_DATA& a) {
    const char* tag = xp.parsed_tag;
    for (const auto& f : kIntFields) {
        if (!strcmp(tag, f.tag))
            return xp.parse_int(f.tag, a.*f.member) ? Read::stored : Read::refused;
    }
    for (const auto& f : kDoubleFields) {
        if (!strcmp(tag, f.tag)) {
            return xp.parse_double(f.tag, a.*f.member) ? Read::stored : Read::refused;
        }
    }
    for (const auto& f : kBoolFields) {
        if (!strcmp(tag, f.tag) ||
            (!strncmp(tag, f.tag, strlen(f.tag)) && tag[strlen(f.tag)] == '/')) {
            return xp.parse_bool(f.tag, a.*f.member) ? Read::stored : Read::refused;
        }
    }
    for (const auto& f : kStringFields) {
        if (strncmp(tag, f.tag, strlen(f.tag)) != 0) continue;
        const bool name =
            f.member == &APP_INIT_DATA::user_name || f.member == &APP_INIT_DATA::team_name;
        if (!name) {
            if (xp.parse_field(f.tag, a.*f.member, sizeof(a.*f.member))) return Read::stored;
        } else {
            // The client escapes these two once more than the reader undoes;
            // the field's limit holds for the twice-decoded text.
            std::string once(sizeof(a.*f.member) * 6, '\0');
            if (xp.parse_field(f.tag, &once[0], static_cast<int>(once.size()))) {
                xml_unescape(&once[0]);
                if (strlen(once.c_str()) >= sizeof(a.*f.member)) return Read::refused;
                copy_bounded(a.*f.member, once.c_str());
                return Read::stored;
            }
        }
        if (!strcmp(tag, f.tag)) return Read::refused;
    }
    if (xp.parse_field("gpu_type", a.gpu_type, sizeof(a.gpu_type))) return Read::stored;
    if (!strcmp(tag, "gpu_type")) return Read::refused;
    return Read::no_match;
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& a) : project_preferences(nullptr) {
    copy(a);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& a) {
    if (this != &a) {
        free(project_preferences);
        project_preferences = nullptr;
        copy(a);
    }
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    for (const auto& f : kIntFields)
        this->*f.member = a.*f.member;
    for (const auto& f : kDoubleFields)
        this->*f.member = a.*f.member;
    for (const auto& f : kBoolFields)
        this->*f.member = a.*f.member;
    for (const auto& f : kStringFields)
        copy_bounded(this->*f.member, a.*f.member);
    copy_bounded(gpu_type, a.gpu_type);
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_prefs = a.global_prefs;
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
}

void APP_INIT_DATA::clear() {
    for (const auto& f : kIntFields)
        this->*f.member = 0;
    for (const auto& f : kDoubleFields)
        this->*f.member = 0;
    for (const auto& f : kBoolFields)
        this->*f.member = false;
    for (const auto& f : kStringFields)
        (this->*f.member)[0] = '\0';
    gpu_type[0] = '\0';
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    host_info.clear();
    proxy_info.clear();
    global_prefs.defaults();
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& a) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "%s: no start tag in app init data\n", time_to_string(Clock::system().now()));
        return ERR_XML_PARSE;
    }
    free(a.project_preferences);
    a.project_preferences = nullptr;
    a.clear();
    a.fraction_done_start = 0;
    a.fraction_done_end = 1.0;

    while (!xp.get_tag()) {
        if (!xp.is_tag) {
            fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_to_string(Clock::system().now()),
                    xp.parsed_tag);
            continue;
        }
        const char* tag = xp.parsed_tag;
        if (!strcmp(tag, "/app_init_data")) return 0;
        if (!strcmp(tag, "project_preferences")) {
            // A second element replaces the first rather than leaking it.
            free(a.project_preferences);
            a.project_preferences = nullptr;
            int retval = dup_element(f, "project_preferences", &a.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            bool found_venue;
            GLOBAL_PREFS_MASK mask;
            int retval = a.global_prefs.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (!strcmp(tag, "host_info")) {
            a.host_info.parse(xp, false);
            continue;
        }
        if (!strcmp(tag, "proxy_info")) {
            a.proxy_info.parse(xp);
            continue;
        }
        switch (read_field(xp, a)) {
            case Read::stored:
                break;
            case Read::refused:
                // Pass over what is left of the element; a reader that has
                // already read its end tag leaves nothing, and skipping then
                // would swallow everything up to a later element of that name.
                if (!xp.element_closed()) {
                    xp.skip_unexpected(xp.parsed_tag, false, "parse_init_data_file");
                }
                break;
            case Read::no_match:
                xp.skip_unexpected(xp.parsed_tag, false, "parse_init_data_file");
                break;
        }
    }
    fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_to_string(Clock::system().now()));
    return ERR_XML_PARSE;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& a) {
    MIOFILE mf;
    mf.init_file(f);
    mf.printf("<app_init_data>\n");
    mf.printf("<major_version>%d</major_version>\n", a.major_version);
    mf.printf("<minor_version>%d</minor_version>\n", a.minor_version);
    mf.printf("<release>%d</release>\n", a.release);
    mf.printf("<app_version>%d</app_version>\n", a.app_version);
    mf.printf("<userid>%d</userid>\n", a.userid);
    mf.printf("<teamid>%d</teamid>\n", a.teamid);
    mf.printf("<hostid>%d</hostid>\n", a.hostid);

    // Every text is escaped, so that a file path holding "&" or "<" reads
    // back as it was.
    char buf[2048];
    auto if_set = [&](const char* tag, const char* value) {
        if (!*value) return;
        xml_escape(value, buf, sizeof(buf));
        mf.printf("<%s>%s</%s>\n", tag, buf, tag);
    };
    if_set("app_name", a.app_name);
    if_set("symstore", a.symstore);
    if_set("acct_mgr_url", a.acct_mgr_url);
    if (a.project_preferences && *a.project_preferences) {
        // The reader stores the start tag as a line of its own and then the
        // rest of the line it stood on; writing the tag without that line
        // feed makes a read of this file store exactly the same text.
        const char* text = a.project_preferences;
        const char kStart[] = "<project_preferences>\n";
        if (!strncmp(text, kStart, strlen(kStart))) {
            mf.printf("<project_preferences>");
            text += strlen(kStart);
        }
        // The reader drops what stands before the end tag on its line, so
        // a stored last line that lost its line feed (a NUL byte or a long
        // line cut it) gets one here rather than vanishing on the next read.
        const char kEnd[] = "</project_preferences>\n";
        const char* end = strstr(text, kEnd);
        if (end && end > text && end[-1] != '\n' && !strcmp(end, kEnd)) {
            mf.printf("%.*s\n%s", static_cast<int>(end - text), text, kEnd);
        } else {
            mf.printf("%s", text);
        }
    }
    // The names are escaped twice, as the client writes them and as the
    // reader undoes them: a name holding "&lt;" as text reads back as it was.
    auto name_set = [&](const char* tag, const char* value) {
        if (!*value) return;
        std::string once(strlen(value) * 6 + 1, '\0');
        xml_escape(value, &once[0], once.size());
        std::string twice(strlen(once.c_str()) * 6 + 1, '\0');
        xml_escape(once.c_str(), &twice[0], twice.size());
        mf.printf("<%s>%s</%s>\n", tag, twice.c_str(), tag);
    };
    name_set("team_name", a.team_name);
    name_set("user_name", a.user_name);
    if_set("project_dir", a.project_dir);
    if_set("orvik_dir", a.orvik_dir);
    if_set("authenticator", a.authenticator);
    if_set("wu_name", a.wu_name);
    if_set("result_name", a.result_name);

    char gpu_type[sizeof(a.gpu_type) * 6];
    xml_escape(a.gpu_type, gpu_type, sizeof(gpu_type));
    mf.printf(
        "<shm_key>%d</shm_key>\n"
        "<slot>%d</slot>\n"
        "<client_pid>%d</client_pid>\n"
        "<wu_cpu_time>%f</wu_cpu_time>\n"
        "<starting_elapsed_time>%f</starting_elapsed_time>\n"
        "<using_sandbox>%d</using_sandbox>\n"
        "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
        "<user_total_credit>%f</user_total_credit>\n"
        "<user_expavg_credit>%f</user_expavg_credit>\n"
        "<host_total_credit>%f</host_total_credit>\n"
        "<host_expavg_credit>%f</host_expavg_credit>\n"
        "<resource_share_fraction>%f</resource_share_fraction>\n"
        "<checkpoint_period>%f</checkpoint_period>\n"
        "<fraction_done_start>%f</fraction_done_start>\n"
        "<fraction_done_end>%f</fraction_done_end>\n"
        "<gpu_type>%s</gpu_type>\n"
        "<gpu_device_num>%d</gpu_device_num>\n"
        "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
        "<gpu_usage>%f</gpu_usage>\n"
        "<ncpus>%f</ncpus>\n"
        "<rsc_fpops_est>%f</rsc_fpops_est>\n"
        "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
        "<rsc_memory_bound>%f</rsc_memory_bound>\n"
        "<rsc_disk_bound>%f</rsc_disk_bound>\n"
        "<computation_deadline>%f</computation_deadline>\n"
        "<vbox_window>%d</vbox_window>\n",
        a.shm_key, a.slot, a.client_pid, a.wu_cpu_time, a.starting_elapsed_time, a.using_sandbox,
        a.vm_extensions_disabled, a.user_total_credit, a.user_expavg_credit, a.host_total_credit,
        a.host_expavg_credit, a.resource_share_fraction, a.checkpoint_period, a.fraction_done_start,
        a.fraction_done_end, gpu_type, a.gpu_device_num, a.gpu_opencl_dev_index, a.gpu_usage,
        a.ncpus, a.rsc_fpops_est, a.rsc_fpops_bound, a.rsc_memory_bound, a.rsc_disk_bound,
        a.computation_deadline, a.vbox_window);

    a.host_info.write(mf, true, true);
    a.proxy_info.write(mf);
    a.global_prefs.write(mf);
    mf.printf("</app_init_data>\n");
    return ferror(f) ? ERR_FWRITE : 0;
}
