// HOST_INFO: the client's description of the host, from the <host_info>
// element of the init data file, with its coprocessors and OpenCL CPU
// platforms.
//
// As with every record of this group (see coproc.h): the parser is called
// just after the start tag and reads to its own end tag; it returns 0, or
// -112 (ERR_XML_PARSE) when the input ends first. A value its typed reader
// refuses leaves the field as it was; tags the record does not know are
// passed over one item at a time, so known elements nested inside an unknown
// one are still read.
#ifndef DRENNIK_LIB_HOSTINFO_H
#define DRENNIK_LIB_HOSTINFO_H

#include "coproc.h"
#include "miofile.h"
#include "xml_parser.h"

// Room of HOST_INFO::opencl_cpu_prop.
constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

// One OpenCL CPU platform, from <opencl_cpu_prop>.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_cpu_info;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Reads to "/opencl_cpu_prop", the device properties from
    // <opencl_cpu_info>. 0; -112 when the input ends first, or when
    // platform_vendor is empty at the end tag.
    int parse(XML_PARSER& xp);
    // Writes <opencl_cpu_prop>...</opencl_cpu_prop>.
    void write_xml(MIOFILE& out) const;
};

struct HOST_INFO {
    // Read also with static_only.
    double p_fpops;  // a negative value is stored as its absolute value
    double p_iops;   // likewise
    double p_membw;  // likewise
    double p_calculated;
    bool p_vm_extensions_disabled;
    char host_cpid[64];

    // Read only when static_only is false.
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // stored in (ASCII) lower case
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROCS coprocs;
    // Platforms read successfully, in order; a fifth and later are read and
    // dropped.
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

    // Never read or written in the init data file.
    char product_name[256];
    char mac_address[256];

    HOST_INFO() { clear(); }
    // Numbers 0, texts empty, the coprocessor set down to its CPU entry, no
    // OpenCL CPU platforms.
    void clear();

    // Reads the items after <host_info> up to "/host_info". With
    // static_only, only the fields marked above are read; the others'
    // elements are passed over like unknown ones. Does not clear the record
    // first: values not in the element stay, and platforms are appended to
    // those already held.
    int parse(XML_PARSER& xp, bool static_only);

    // Writes <host_info>...</host_info> and a newline, every field that
    // parse reads: domain_name and ip_addr only with include_net_info, the
    // <coprocs> element only with include_coprocs; the OpenCL CPU platforms
    // always. parse(xp, false) of the result into a cleared record gives a
    // record that writes the same text. Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs) const;
};

#endif  // DRENNIK_LIB_HOSTINFO_H
