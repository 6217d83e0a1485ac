/*
 * Turns the host record and its OpenCL CPU platforms into XML text and back. HOST_INFO::parse
 * pulls one item at a time and offers each tag to read_static, then to read_dynamic, then to the
 * nested records; a reader both tests the tag name and stores the value, so the first to return
 * true ends the search. With static_only the search stops after read_static. The write side prints
 * the same fields in a fixed order, though parse accepts the plain elements in any order.
 */
#include "hostinfo.h"

#include <cmath>
#include <cstring>

#include "error_numbers.h"

namespace {

// The 17 digits can look odd in the file: 0.1 is written as 0.10000000000000001.
void write_double(MIOFILE& out, const char* tag, double v) {
    // 17 significant digits read back as the same double.
    out.printf("<%s>%.17g</%s>\n", tag, v, tag);
}

// ASCII only, so that the result does not depend on the locale.
void to_lower_ascii(char* s) {
    // Works in place up to the terminating null. Bytes outside 'A' to 'Z', including those of
    // multi-byte characters, stay as they are, so the length never changes.
    for (; *s; s++) {
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
    }
}

// The elements read also with static_only. True when one took the tag.
bool read_static(XML_PARSER& xp, HOST_INFO& h) {
    // The benchmark results are speeds: a sign would only come from a
    // broken run, and the estimates built on them must not turn negative.
    if (xp.parse_double("p_fpops", h.p_fpops)) {
        // The sign is dropped after the value is stored, so -3e9 ends up as 3e9. Repeating it on a
        // value that is already positive changes nothing.
        h.p_fpops = fabs(h.p_fpops);
        return true;
    }
    if (xp.parse_double("p_iops", h.p_iops)) {
        h.p_iops = fabs(h.p_iops);
        return true;
    }
    if (xp.parse_double("p_membw", h.p_membw)) {
        h.p_membw = fabs(h.p_membw);
        return true;
    }
    // The chain stops at the first reader that takes the tag. p_calculated is no speed and keeps
    // its sign.
    return xp.parse_double("p_calculated", h.p_calculated) ||
           xp.parse_bool("p_vm_extensions_disabled", h.p_vm_extensions_disabled) ||
           parse_text_field(xp, "host_cpid", h.host_cpid);
}

// The other plain elements. True when one took the tag.
bool read_dynamic(XML_PARSER& xp, HOST_INFO& h) {
    if (parse_text_field(xp, "p_features", h.p_features)) {
        // Lowered before anything else can see it, so write prints the lower-case form and a
        // second parse finds nothing left to change.
        to_lower_ascii(h.p_features);
        return true;
    }
    return xp.parse_int("timezone", h.timezone) ||
           parse_text_field(xp, "domain_name", h.domain_name) ||
           parse_text_field(xp, "ip_addr", h.ip_addr) || xp.parse_int("p_ncpus", h.p_ncpus) ||
           parse_text_field(xp, "p_vendor", h.p_vendor) ||
           parse_text_field(xp, "p_model", h.p_model) || xp.parse_double("m_nbytes", h.m_nbytes) ||
           xp.parse_double("m_cache", h.m_cache) || xp.parse_double("m_swap", h.m_swap) ||
           xp.parse_double("d_total", h.d_total) || xp.parse_double("d_free", h.d_free) ||
           parse_text_field(xp, "os_name", h.os_name) ||
           parse_text_field(xp, "os_version", h.os_version) ||
           parse_text_field(xp, "virtualbox_version", h.virtualbox_version);
}

}  // namespace

// ---- OPENCL_CPU_PROP ----

void OPENCL_CPU_PROP::clear() {
    // Only the first byte is reset; what follows the null is leftover and must not be read.
    platform_vendor[0] = '\0';
    opencl_cpu_info.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/opencl_cpu_prop")) {
            // The vendor is checked only here, at the end tag, so it may come before or after
            // <opencl_cpu_info>.
            return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        }
        if (parse_text_field(xp, "platform_vendor", platform_vendor)) continue;
        if (!strcmp(xp.parsed_tag, "opencl_cpu_info")) {
            // The nested parser is given the end tag to stop at, with its slash, while write_xml
            // takes the plain name. Its failure ends this record too.
            int retval = opencl_cpu_info.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
        }
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) const {
    out.printf("<opencl_cpu_prop>\n");
    write_text_element(out, "platform_vendor", platform_vendor);
    opencl_cpu_info.write_xml(out, "opencl_cpu_info");
    out.printf("</opencl_cpu_prop>\n");
}

// ---- HOST_INFO ----

void HOST_INFO::clear() {
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    host_cpid[0] = '\0';
    timezone = 0;
    domain_name[0] = ip_addr[0] = '\0';
    p_ncpus = 0;
    p_vendor[0] = p_model[0] = p_features[0] = '\0';
    m_nbytes = m_cache = m_swap = d_total = d_free = 0;
    os_name[0] = os_version[0] = virtualbox_version[0] = '\0';
    coprocs.clear();
    num_opencl_cpu_platforms = 0;
    // All the slots are reset, not just those in use, so no old platform text remains behind the
    // zero count.
    for (auto& p : opencl_cpu_prop)
        p.clear();
    // Neither parse nor write touches these two, so clear is what gives them a defined value here.
    product_name[0] = mac_address[0] = '\0';
}

int HOST_INFO::parse(XML_PARSER& xp, bool static_only) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // Checked before the readers, since this is the only successful way out of the loop.
        if (!strcmp(xp.parsed_tag, "/host_info")) return 0;
        if (read_static(xp, *this)) continue;
        // Skips just this one tag, not its element: with static_only the items inside <coprocs>
        // also pass through this loop one by one, and one named like a static element would be
        // stored.
        if (static_only) continue;
        if (read_dynamic(xp, *this)) continue;
        if (!strcmp(xp.parsed_tag, "coprocs")) {
            // A set cut short by the end of input ends this loop as well.
            coprocs.parse(xp);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "opencl_cpu_prop")) {
            // Read into a scratch record: a platform beyond the four slots is
            // consumed and dropped, and a failed one leaves no half-filled slot.
            OPENCL_CPU_PROP p;
            // p.parse must stay on the left of the &&: it has to run even when the slots are full,
            // or the fifth platform's inner tags would be taken for host elements.
            if (p.parse(xp) == 0 && num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
                opencl_cpu_prop[num_opencl_cpu_platforms++] = p;
            }
            continue;
        }
    }
    // Reached when the input ends before "/host_info". The fields read up to then keep their new
    // values.
    return ERR_XML_PARSE;
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    out.printf("<host_info>\n");
    out.printf("<timezone>%d</timezone>\n", timezone);
    if (include_net_info) {
        write_text_element(out, "domain_name", domain_name);
        write_text_element(out, "ip_addr", ip_addr);
    }
    write_text_element(out, "host_cpid", host_cpid);
    out.printf("<p_ncpus>%d</p_ncpus>\n", p_ncpus);
    write_text_element(out, "p_vendor", p_vendor);
    write_text_element(out, "p_model", p_model);
    write_text_element(out, "p_features", p_features);
    write_double(out, "p_fpops", p_fpops);
    write_double(out, "p_iops", p_iops);
    write_double(out, "p_membw", p_membw);
    write_double(out, "p_calculated", p_calculated);
    out.printf("<p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n",
               p_vm_extensions_disabled ? 1 : 0);
    write_double(out, "m_nbytes", m_nbytes);
    write_double(out, "m_cache", m_cache);
    write_double(out, "m_swap", m_swap);
    write_double(out, "d_total", d_total);
    write_double(out, "d_free", d_free);
    write_text_element(out, "os_name", os_name);
    write_text_element(out, "os_version", os_version);
    write_text_element(out, "virtualbox_version", virtualbox_version);
    if (include_coprocs) coprocs.write_xml(out);
    // The count is a public field, so the second bound keeps the loop inside the array whatever
    // the count holds.
    for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
        opencl_cpu_prop[i].write_xml(out);
    }
    out.printf("</host_info>\n");
    return 0;
}
