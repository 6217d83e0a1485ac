/*
 * Checks the host record's parser and writer on text held in memory. parse_host runs a string
 * through the XML reader into a record, and write_host prints a record back to a string, so the
 * round-trip tests can compare whole texts instead of single fields. The realistic input comes
 * from one fixture file; the edge cases are short strings built in place. Each test starts from
 * newly constructed records, which matters because parse does not clear what a record already
 * holds.
 */
#include "hostinfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

std::string fixture() {
    return testutil::read_file(testutil::source_path("lib/testdata/host_info_full.xml"));
}

// Reads `text`'s first item (the <host_info> start tag), then the record.
int parse_host(const std::string& text, HOST_INFO& h, bool static_only = false) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // The record's parser expects its start tag to be consumed already, so that is done here;
    // get_tag returns false when it has read an item. These are EXPECT checks because the ASSERT
    // forms can't be used in a function that returns a value.
    EXPECT_FALSE(xp.get_tag());
    EXPECT_STREQ(xp.parsed_tag, "host_info");
    return h.parse(xp, static_only);
}

std::string write_host(const HOST_INFO& h, bool net, bool coprocs) {
    // 1 << 20 is 1048576 bytes, zero-filled. The returned string is built from a char pointer, so
    // it ends at the first null and not at the buffer's size.
    std::vector<char> buf(1 << 20);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    EXPECT_EQ(h.write(mf, net, coprocs), 0);
    return buf.data();
}

TEST(HostInfoTest, FullElementAsTheClientWritesIt) {
    std::string text = fixture();
    // Stops here on an empty fixture, so that a file problem isn't reported as a parse failure.
    ASSERT_FALSE(text.empty());
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(text, *h), 0);

    EXPECT_EQ(h->timezone, 3600);
    EXPECT_STREQ(h->domain_name, "node17.example.org");
    EXPECT_STREQ(h->ip_addr, "192.0.2.17");
    EXPECT_STREQ(h->host_cpid, "3f2c9a7e5b1d48c0a6e4f1b2c3d4e5f6");
    EXPECT_EQ(h->p_ncpus, 16);
    EXPECT_STREQ(h->p_vendor, "GenuineIntel");
    // Exact comparison is intended: the decimal text and the literal must give the same double,
    // with no tolerance.
    EXPECT_EQ(h->p_fpops, 4893563225.1234);
    EXPECT_EQ(h->p_calculated, 1700000000.25);
    EXPECT_EQ(h->m_nbytes, 33554432000.0);
    EXPECT_EQ(h->d_free, 301234567168.0);
    EXPECT_STREQ(h->os_version, "Ubuntu 22.04.3 LTS [6.5.0-14-generic|libc 2.35]");
    EXPECT_STREQ(h->virtualbox_version, "7.0.12");
    // p_features is kept in lower case.
    std::string features = h->p_features;
    // The 12 characters cover the first words of the list, and the last four below cover its final
    // word, so a list cut off at either end would fail.
    EXPECT_EQ(features.substr(0, 12), "fpu vme de p");
    EXPECT_NE(features.find(" avx "), std::string::npos);
    EXPECT_EQ(features.substr(features.size() - 4), " vmx");
    for (char c : features)
        EXPECT_FALSE(isupper(static_cast<unsigned char>(c))) << features;

    const COPROCS& cs = h->coprocs;
    // The CPU entry is always at index 0, and the three GPU kinds follow it. ASSERT, because the
    // lines below index up to 3.
    ASSERT_EQ(cs.ncoprocs, 4);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    EXPECT_STREQ(cs.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(cs.coprocs[2].type, "ATI");
    EXPECT_STREQ(cs.coprocs[3].type, "intel_gpu");

    // 20 processors x 1733500 kHz x 1000 x 128 cores x 2 (capability 6.1).
    EXPECT_EQ(cs.nvidia.peak_flops, 8875520000000.0);
    // The general list holds its own entry for the card, which must show the same speed as the
    // detailed record.
    EXPECT_EQ(cs.coprocs[1].peak_flops, 8875520000000.0);
    EXPECT_EQ(cs.nvidia.available_ram, 8589737984.0);  // totalGlobalMem
    EXPECT_EQ(cs.nvidia.maxGridSize[0], 2147483647);
    ASSERT_EQ(cs.nvidia.num_pci_infos, 1);
    EXPECT_EQ(cs.nvidia.pci_infos[0].bus_id, 1);
    EXPECT_EQ(cs.nvidia.opencl_prop.vendor_id, 4318u);
    EXPECT_EQ(cs.nvidia.opencl_prop.opencl_device_version_int, 300);
    EXPECT_EQ(cs.nvidia.opencl_prop.peak_flops, 8875520000000.0);

    // 36 x 64 x 1340 x 5 x 10^6 in unsigned 32 bits: 15436800000000 wraps.
    EXPECT_EQ(cs.ati.peak_flops, 687538176.0);
    // 8192 x 1048576 is 8589934592 bytes.
    EXPECT_EQ(cs.ati.available_ram, 8192 * 1048576.0);
    EXPECT_EQ(cs.ati.version_num, 20041848);
    EXPECT_TRUE(cs.ati.doublePrecision);
    EXPECT_TRUE(cs.ati.amdrt_detected);
    EXPECT_EQ(cs.ati.opencl_prop.opencl_device_version_int, 200);
    EXPECT_EQ(cs.ati.opencl_prop.opencl_driver_revision, 318840);
    EXPECT_STREQ(cs.ati.opencl_prop.vendor, "Advanced Micro Devices, Inc.");

    // 24 x 1200 x 8 x 10^6 = 230400000000 wraps to 2766733312.
    EXPECT_EQ(cs.intel_gpu.peak_flops, 2766733312.0);
    EXPECT_EQ(cs.intel_gpu.available_ram, 6683906048.0);  // OpenCL global_mem_size
    EXPECT_STREQ(cs.intel_gpu.version, "1.2.0");

    // ASSERT again, since slots 0 and 1 are read next.
    ASSERT_EQ(h->num_opencl_cpu_platforms, 2);
    EXPECT_STREQ(h->opencl_cpu_prop[0].platform_vendor, "Intel(R) Corporation");
    EXPECT_EQ(h->opencl_cpu_prop[0].opencl_cpu_info.max_compute_units, 16);
    EXPECT_EQ(h->opencl_cpu_prop[0].opencl_cpu_info.opencl_device_version_int, 300);
    EXPECT_EQ(h->opencl_cpu_prop[0].opencl_cpu_info.opencl_driver_revision, 0);
    EXPECT_EQ(h->opencl_cpu_prop[1].opencl_cpu_info.opencl_device_version_int, 102);
    EXPECT_EQ(h->opencl_cpu_prop[1].opencl_cpu_info.opencl_driver_revision, 185);
}

// Uses the full fixture, so the dynamic elements are present and must be passed over. The zeros
// and empty texts below are the constructor's values, left untouched.
TEST(HostInfoTest, StaticOnlyReadsTheStaticRows) {
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(fixture(), *h, true), 0);
    EXPECT_EQ(h->p_fpops, 4893563225.1234);
    EXPECT_EQ(h->p_iops, 19254021011.5);
    EXPECT_EQ(h->p_membw, 1e9);
    EXPECT_STREQ(h->host_cpid, "3f2c9a7e5b1d48c0a6e4f1b2c3d4e5f6");
    EXPECT_EQ(h->timezone, 0);
    EXPECT_STREQ(h->domain_name, "");
    EXPECT_EQ(h->p_ncpus, 0);
    EXPECT_STREQ(h->p_features, "");
    EXPECT_EQ(h->m_nbytes, 0);
    EXPECT_STREQ(h->os_name, "");
    // The one entry is the CPU's, which a cleared set already holds.
    EXPECT_EQ(h->coprocs.ncoprocs, 1);
    EXPECT_EQ(h->num_opencl_cpu_platforms, 0);
}

// Each case supplies its own end tag, or leaves it out to act as input that is cut short. The
// check runs in either case, because fields read before a failure are kept.
TEST(HostInfoTest, ElementsOneByOne) {
    struct Case {
        std::string body;  // between <host_info> and the end
        int retval;
        std::function<void(const HOST_INFO&)> check;
    } cases[] = {
        {"<p_fpops>-3e9</p_fpops><p_iops>-1.5</p_iops><p_membw>-2</p_membw>"
         "<p_calculated>-4</p_calculated></host_info>",
         0,
         [](const HOST_INFO& h) {
             EXPECT_EQ(h.p_fpops, 3e9);
             EXPECT_EQ(h.p_iops, 1.5);
             EXPECT_EQ(h.p_membw, 2);
             EXPECT_EQ(h.p_calculated, -4);  // stored as read
         }},
        {"<p_ncpus>4</p_ncpus>", -112, [](const HOST_INFO& h) { EXPECT_EQ(h.p_ncpus, 4); }},
        {"<host_cpid>" + std::string(63, 'a') + "</host_cpid></host_info>", 0,
         [](const HOST_INFO& h) { EXPECT_EQ(std::string(h.host_cpid), std::string(63, 'a')); }},
        // Too long for its buffer, out of range: refused, the rest still read.
        {"<host_cpid>" + std::string(64, 'a') + "</host_cpid><p_features>" +
             std::string(1100, 'F') +
             "</p_features><p_ncpus>99999999999</p_ncpus>"
             "<os_name>Linux</os_name></host_info>",
         0,
         [](const HOST_INFO& h) {
             // The buffer has 64 bytes, so 63 characters and the null just fit, and 64 are refused
             // whole, not truncated. Likewise 1100 characters exceed the 1024 of p_features, and
             // 99999999999 exceeds the int maximum of 2147483647.
             EXPECT_STREQ(h.host_cpid, "");
             EXPECT_STREQ(h.p_features, "");
             EXPECT_EQ(h.p_ncpus, 0);
             EXPECT_STREQ(h.os_name, "Linux");
         }},
        // Unknown tags are passed over item by item, not as a unit.
        {"<extra><p_ncpus>7</p_ncpus><deeper><os_name>x</os_name></deeper></extra>stray text"
         "<p_vm_extensions_disabled/></host_info>",
         0,
         [](const HOST_INFO& h) {
             // Both values sit inside unknown elements, os_name two levels deep, and still reach
             // the host record.
             EXPECT_EQ(h.p_ncpus, 7);
             EXPECT_STREQ(h.os_name, "x");
             // An empty element counts as true for a bool.
             EXPECT_TRUE(h.p_vm_extensions_disabled);
         }},
        {"<p_features>SSE2 AVX-512 Nx</p_features><coprocs></coprocs></host_info>", 0,
         [](const HOST_INFO& h) {
             EXPECT_STREQ(h.p_features, "sse2 avx-512 nx");
             // An empty <coprocs> leaves just the CPU entry.
             EXPECT_EQ(h.coprocs.ncoprocs, 1);
         }},
        {"<coprocs><coproc_cuda><count>1</count></coproc_cuda>", -112, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto h = std::make_unique<HOST_INFO>();
        // In the last case the set's own parse fails, but the host parser ignores that result;
        // -112 comes from its next attempt to read a tag.
        EXPECT_EQ(parse_host("<host_info>" + c.body, *h), c.retval);
        // A case with nullptr gives an empty std::function, and calling that would throw.
        if (c.check) c.check(*h);
    }
}

TEST(HostInfoTest, OpenclCpuPlatformsBeyondFourAreDropped) {
    std::string body = "<host_info>";
    // No platform_vendor: refused, takes no slot.
    body +=
        "<opencl_cpu_prop><opencl_cpu_info><name>none</name></opencl_cpu_info>"
        "</opencl_cpu_prop>";
    // Five good platforms follow the refused one. P1 to P4 fill slots 0 to 3, and P5 finds no
    // room.
    for (int i = 1; i <= 5; i++) {
        body += "<opencl_cpu_prop><platform_vendor>P" + std::to_string(i) +
                "</platform_vendor><opencl_cpu_info><max_compute_units>" + std::to_string(i) +
                "</max_compute_units></opencl_cpu_info></opencl_cpu_prop>";
    }
    // Placed after the dropped platform to show that parsing resumes correctly behind it.
    body += "<p_ncpus>8</p_ncpus></host_info>";
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(body, *h), 0);
    ASSERT_EQ(h->num_opencl_cpu_platforms, MAX_OPENCL_CPU_PLATFORMS);
    // P1 in slot 0 proves that the platform without a vendor took no place.
    EXPECT_STREQ(h->opencl_cpu_prop[0].platform_vendor, "P1");
    EXPECT_STREQ(h->opencl_cpu_prop[3].platform_vendor, "P4");
    EXPECT_EQ(h->opencl_cpu_prop[3].opencl_cpu_info.max_compute_units, 4);
    EXPECT_EQ(h->p_ncpus, 8);
}

// Start tags in `text`, by name.
std::set<std::string> start_tags(const std::string& text) {
    std::set<std::string> tags;
    // The '>' must follow the name directly, so end tags, empty elements such as <a/> and tags
    // with attributes don't match.
    std::regex re("<([A-Za-z_0-9]+)>");
    // A default-constructed sregex_iterator marks the end. The iterator refers to both text and
    // re, which outlive the loop.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        tags.insert((*it)[1]);
    }
    return tags;
}

// Compares the text of a second write with the first, which covers each written field without
// naming it. That alone would miss an element lost on the first read, so the tags are also checked
// against the fixture.
TEST(HostInfoTest, WriteParseRoundTrip) {
    auto h = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(fixture(), *h), 0);
    std::string first = write_host(*h, true, true);

    auto again = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(first, *again), 0);
    EXPECT_EQ(write_host(*again, true, true), first);
    EXPECT_EQ(again->coprocs.ncoprocs, 4);
    EXPECT_EQ(again->num_opencl_cpu_platforms, 2);
    // The wrapped speed must survive a second read unchanged.
    EXPECT_EQ(again->coprocs.ati.peak_flops, 687538176.0);

    // Every element of the fixture that the record keeps is written back.
    std::set<std::string> written = start_tags(first);
    for (const auto& tag : start_tags(fixture())) {
        // These names are exempt from the check. rfind with position 0 can match only at the
        // start, so this is a prefix test.
        if (tag == "n_usable_coprocs" || tag.rfind("nv_compute_capability", 0) == 0) continue;
        EXPECT_TRUE(written.count(tag)) << tag;
    }

    std::string bare = write_host(*h, false, false);
    for (const char* tag : {"<domain_name>", "<ip_addr>", "<coprocs>"}) {
        EXPECT_EQ(bare.find(tag), std::string::npos) << tag;
    }
    // The platforms depend on neither flag, so they appear even in the shortest form.
    EXPECT_NE(bare.find("<opencl_cpu_prop>"), std::string::npos);
    auto fresh = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(bare, *fresh), 0);
    // The shortened text must be stable as well: the fields left out are simply not written again.
    EXPECT_EQ(write_host(*fresh, false, false), bare);
}

// Covers the other extreme, zeros and empty texts throughout: what write prints for them must be
// readable and must not add a coprocessor or change a value.
TEST(HostInfoTest, ClearedRecordRoundTrips) {
    auto h = std::make_unique<HOST_INFO>();
    std::string first = write_host(*h, true, true);
    auto again = std::make_unique<HOST_INFO>();
    ASSERT_EQ(parse_host(first, *again), 0);
    EXPECT_EQ(write_host(*again, true, true), first);
    EXPECT_EQ(again->coprocs.ncoprocs, 1);
}

}  // namespace
