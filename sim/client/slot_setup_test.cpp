/*
 * Checks the client's preparation of a task, from editing the init data text through building the
 * slot to the shared block and the host probe. The slot tests share a fixture that lays out a
 * small job directory under a temporary directory. prepare_slot has to run before init data or the
 * mapped block is made, since both are written into the slot it creates. Results are also read
 * from the task's side: init data goes through parse_init_data_file, and the shared block is
 * attached a second time and used through that mapping.
 */
#include "slot_setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "filesys.h"
#include "init_data.h"
#include "shmem.h"
#include "host_probe.h"
#include "testutil.h"
#include "xml_edit.h"

namespace {

using testutil::read_file;
using testutil::write_file;

TEST(ClientSetField, ReplacesOrInsertsAtTheRightDepth) {
    // The same names sit at different depths on purpose: start_hour occurs in global_preferences
    // and again in day_prefs, count only inside coproc, p_model only inside host_info. An edit
    // that matched a name at any depth would change the wrong one.
    const std::string base =
        "<app_init_data>\n<slot>0</slot>\n<host_info>\n<p_model>old</p_model>\n<coprocs>\n"
        "<coproc><count>1</count></coproc>\n</coprocs>\n</host_info>\n"
        "<global_preferences>\n<start_hour>0</start_hour>\n<day_prefs>\n"
        "<start_hour>5</start_hour>\n</day_prefs>\n<flag/>\n</global_preferences>\n"
        "</app_init_data>\n";
    // Fields without a dot belong to the root, those with one to the named parent. So
    // host_info.count must not touch the count of 1 inside coproc; a new element is added just
    // before </host_info>. A null absent means that nothing is checked for removal.
    const struct {
        const char* field;
        const char* value;
        const char* present;  // in the result
        const char* absent;   // no longer in the result
    } cases[] = {
        {"slot", "7", "<slot>7</slot>\n<host_info>", "<slot>0</slot>"},
        {"wu_cpu_time", "12.5", "<wu_cpu_time>12.5</wu_cpu_time>\n</app_init_data>", nullptr},
        {"host_info.p_model", "A<b>&'\"", "<p_model>A&lt;b&gt;&amp;&apos;&quot;</p_model>", "old"},
        {"host_info.count", "4", "<count>4</count>\n</host_info>", nullptr},
        {"global_preferences.start_hour", "3",
         "<start_hour>3</start_hour>\n<day_prefs>\n<start_hour>5</start_hour>", nullptr},
        {"global_preferences.flag", "1", "<flag>1</flag>", "<flag/>"},
        {"global_preferences.max_cpus", "", "<max_cpus></max_cpus>\n</global_preferences>",
         nullptr},
        // Names inside nested records are not top-level fields.
        {"p_model", "top", "<p_model>old</p_model>", nullptr},
    };
    // Each case edits its own copy of the base, so no result depends on an earlier row.
    for (const auto& c : cases) {
        std::string xml = base;
        ASSERT_EQ(set_init_data_field(xml, c.field, c.value), 0) << c.field;
        EXPECT_NE(xml.find(c.present), std::string::npos) << c.field << "\n" << xml;
        if (c.absent) {
            EXPECT_EQ(xml.find(c.absent), std::string::npos) << c.field << "\n" << xml;
        }
    }
    // The table only showed that the nested p_model survived. This shows where the new one went:
    // directly before the root's closing tag.
    std::string xml = base;
    ASSERT_EQ(set_init_data_field(xml, "p_model", "top"), 0);
    EXPECT_NE(xml.find("<p_model>top</p_model>\n</app_init_data>"), std::string::npos) << xml;

    // Missing and self-closing parents are made.
    xml = "<app_init_data>\n<host_info/>\n</app_init_data>\n";
    // The self-closing host_info is opened into a pair before the field goes in; the next call
    // finds no global_preferences and adds it at the end of the root. Comparing the whole text
    // also pins the line breaks.
    ASSERT_EQ(set_init_data_field(xml, "host_info.p_ncpus", "2"), 0);
    ASSERT_EQ(set_init_data_field(xml, "global_preferences.cpu_usage_limit", "50"), 0);
    EXPECT_EQ(xml,
              "<app_init_data>\n<host_info>\n<p_ncpus>2</p_ncpus>\n</host_info>\n"
              "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n"
              "</global_preferences>\n</app_init_data>\n");

    // Text without the root is refused rather than given one, and so are an unclosed root and tags
    // that close in the wrong order.
    for (const char* bad : {"", "<other/>", "<app_init_data>\n<slot>1</slot>\n",
                            "<app_init_data><a></b></app_init_data>"}) {
        std::string text = bad;
        EXPECT_EQ(set_init_data_field(text, "slot", "1"), -112) << bad;
    }
}

// Holds one job directory and the options pointing at it; each test gets a fresh copy and changes
// the options or files it needs before calling prepare_slot.
class ClientSlot : public ::testing::Test {
  protected:
    void SetUp() override {
        // The ampersand is legal in a path but must be escaped in XML, so the soft-link file and
        // init data both have to handle it.
        job = tmp.file("my&job");
        mkdir(job.c_str(), 0755);
        write_file(job + "/vbox_job.xml", "<vbox_job/>\n");
        // The length is given because the content has a zero byte in it: 4 + 1 + 5 = 10 bytes.
        // Built from the literal alone, the string would end after "disk", and a copy that stops
        // at a zero byte would go unnoticed.
        write_file(job + "/vm_image.vdi", std::string("disk\0image", 10));
        // This dot file and the subdirectory below must not reach the slot.
        write_file(job + "/.hidden", "x");
        mkdir((job + "/subdir").c_str(), 0755);
        o.jobdir = job;
        o.data_dir = tmp.file("data");
    }

    testutil::TempDir tmp;
    std::string job;
    CLIENT_OPTIONS o;
};

TEST_F(ClientSlot, ProjectAndSlotHoldTheJob) {
    SLOT_INFO s;
    std::string err;
    ASSERT_EQ(prepare_slot(o, s, err), 0) << err;
    EXPECT_EQ(s.job_name, "my&job");
    EXPECT_EQ(s.slot, 0);
    EXPECT_EQ(s.slot_dir, s.data_dir + "/slots/0");
    EXPECT_EQ(s.project_dir, s.data_dir + "/projects/my&job");
    // data_dir has to be absolute, as the soft-link file and init data carry paths built from it.
    EXPECT_EQ(s.data_dir[0], '/');

    EXPECT_EQ(read_file(s.project_dir + "/vm_image.vdi"), std::string("disk\0image", 10));
    EXPECT_EQ(read_file(s.slot_dir + "/vm_image.vdi"), std::string("disk\0image", 10));
    // Only vbox_job.xml goes in as a soft link; the image must be a real file of its own in the
    // slot.
    EXPECT_FALSE(is_symlink((s.slot_dir + "/vm_image.vdi").c_str()));
    EXPECT_FALSE(orvik_file_exists((s.slot_dir + "/.hidden").c_str()));
    EXPECT_FALSE(orvik_file_exists((s.slot_dir + "/subdir").c_str()));
    // The soft-link file, escaped, resolves to the project's copy.
    std::string link = s.slot_dir + "/vbox_job.xml";
    EXPECT_EQ(read_file(link),
              "<soft_link>" + s.data_dir + "/projects/my&amp;job/vbox_job.xml</soft_link>\n");
    std::string physical;
    ASSERT_EQ(orvik_resolve_filename_s(link.c_str(), physical), 0);
    EXPECT_EQ(physical, s.project_dir + "/vbox_job.xml");
    EXPECT_EQ(read_file(physical), "<vbox_job/>\n");

    // The next client gets the next slot.
    SLOT_INFO s2;
    // The options are unchanged and slots/0 now exists, so the search moves on to slots/1 instead
    // of sharing the first.
    ASSERT_EQ(prepare_slot(o, s2, err), 0) << err;
    EXPECT_EQ(s2.slot, 1);
    EXPECT_EQ(s2.slot_dir, s.data_dir + "/slots/1");
}

TEST_F(ClientSlot, GivenSlotIsReusedWithoutStaleExitFiles) {
    std::string slot = tmp.file("slot");
    mkdir(slot.c_str(), 0755);
    // These are left over from an earlier run. If they stayed, the client could take them for the
    // new task's own output.
    for (const char* f : {"orvik_finish_called", "orvik_temporary_exit", "trickle_up.xml"})
        write_file(slot + "/" + f, "old\n");
    write_file(slot + "/keep.txt", "mine");
    // An old symbolic link must be replaced, not written through.
    write_file(tmp.file("outside"), "untouched");
    // The link has the name of a job file. Opening it for writing would follow it and overwrite
    // "outside", so the copy has to replace the link itself.
    ASSERT_EQ(symlink(tmp.file("outside").c_str(), (slot + "/vm_image.vdi").c_str()), 0);
    o.slot_dir = slot;
    SLOT_INFO s;
    std::string err;
    ASSERT_EQ(prepare_slot(o, s, err), 0) << err;
    // A slot given by path has no number, so 0 is reported here and does not mean slots/0.
    EXPECT_EQ(s.slot, 0);
    EXPECT_EQ(read_file(slot + "/keep.txt"), "mine");
    for (const char* f : {"orvik_finish_called", "orvik_temporary_exit", "trickle_up.xml"})
        EXPECT_FALSE(orvik_file_exists((slot + "/" + f).c_str())) << f;
    EXPECT_EQ(read_file(tmp.file("outside")), "untouched");
    EXPECT_EQ(read_file(slot + "/vm_image.vdi"), std::string("disk\0image", 10));
}

TEST_F(ClientSlot, JobWithoutJobFileIsRefused) {
    // SetUp wrote the job file, so removing it leaves a directory that lacks nothing else.
    unlink((job + "/vbox_job.xml").c_str());
    SLOT_INFO s;
    std::string err;
    EXPECT_EQ(prepare_slot(o, s, err), -163);
    EXPECT_NE(err.find("vbox_job.xml"), std::string::npos);
    o.jobdir = tmp.file("nowhere");
    EXPECT_EQ(prepare_slot(o, s, err), -163);
}

// Writes the init data the way main does and reads the file back.
int write_and_read(const CLIENT_OPTIONS& o, const SLOT_INFO& s, int key, APP_INIT_DATA& back,
                   std::string& err) {
    // The order matters: the struct is filled, turned into text, edited by the --set values and
    // only then written, so the file holds the edited values. The first step to fail ends the run
    // with its code.
    CLIENT_INIT_DATA aid;
    fill_init_data(o, s, key, aid);
    std::string xml;
    if (int rc = init_data_text(aid, xml)) return rc;
    if (int rc = apply_sets(o, xml, aid, err)) return rc;
    if (int rc = write_init_data(s.slot_dir, xml)) return rc;
    FILE* f = fopen((s.slot_dir + "/init_data.xml").c_str(), "r");
    if (!f) return -108;
    // The result is kept until the file is closed, so a failed parse does not leak the handle.
    int rc = parse_init_data_file(f, back);
    fclose(f);
    return rc;
}

TEST_F(ClientSlot, InitDataReadsBackAsTheClientFilledIt) {
    SLOT_INFO s;
    std::string err;
    ASSERT_EQ(prepare_slot(o, s, err), 0) << err;
    // The slot field is set to 5 while the task really uses slots/0. The path comes from
    // s.slot_dir, so the override changes only what the file says. The ampersand and angle
    // brackets must survive escaping and parsing.
    o.sets = {{"slot", "5"},
              {"user_name", "A & B"},
              {"checkpoint_period", "7"},
              {"global_preferences.cpu_usage_limit", "40"},
              {"host_info.p_vendor", "Vend<or>"}};
    APP_INIT_DATA a;
    ASSERT_EQ(write_and_read(o, s, -1, a, err), 0) << err;
    // The version must be later than 7.2.16, compared part by part: 7.2.17, 7.3.0 and 8.0.0 pass,
    // 7.2.16 does not.
    EXPECT_TRUE(a.major_version > 7 || (a.major_version == 7 && a.minor_version > 2) ||
                (a.major_version == 7 && a.minor_version == 2 && a.release > 16));
    EXPECT_EQ(a.slot, 5);
    EXPECT_EQ(a.client_pid, getpid());
    EXPECT_EQ(a.shm_key, -1);
    EXPECT_EQ(std::string(a.project_dir), s.project_dir);
    EXPECT_EQ(std::string(a.orvik_dir), s.data_dir);
    EXPECT_EQ(std::string(a.wu_name), "my&job");
    EXPECT_EQ(std::string(a.result_name), "my&job_0");
    EXPECT_EQ(strlen(a.authenticator), 32u);
    EXPECT_EQ(std::string(a.user_name), "A & B");
    EXPECT_EQ(a.checkpoint_period, 7);
    EXPECT_EQ(a.wu_cpu_time, 0);
    EXPECT_GE(a.ncpus, 1);
    EXPECT_GT(a.userid, 0);
    EXPECT_GT(a.user_total_credit, 0);
    EXPECT_EQ(a.global_prefs.cpu_usage_limit, 40);
    EXPECT_EQ(std::string(a.host_info.p_vendor), "Vend<or>");
    EXPECT_EQ(a.host_info.p_ncpus, sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_GT(a.host_info.m_nbytes, 0);
    EXPECT_NE(a.host_info.os_name[0], '\0');
    std::string cpuinfo;
    // The features are required only where /proc/cpuinfo has such a line. The leading newline in
    // the search ties the name to the start of a line.
    if (read_proc_file("/proc/cpuinfo", cpuinfo) &&
        (cpuinfo.find("\nflags") != std::string::npos ||
         cpuinfo.find("\nFeatures") != std::string::npos)) {
        EXPECT_NE(a.host_info.p_features[0], '\0');
    }

    // With the overrides gone, the slot must read 0 again, which also shows that the second write
    // replaced the first init_data.xml.
    o.sets.clear();
    o.no_client_pid = true;
    APP_INIT_DATA b;
    ASSERT_EQ(write_and_read(o, s, 0x4f001234, b, err), 0) << err;
    EXPECT_EQ(b.client_pid, 0);
    EXPECT_EQ(b.shm_key, 0x4f001234);
    EXPECT_EQ(b.slot, 0);
}

TEST_F(ClientSlot, SetThatBreaksTheFileIsAnError) {
    SLOT_INFO s;
    std::string err;
    ASSERT_EQ(prepare_slot(o, s, err), 0) << err;
    CLIENT_INIT_DATA aid;
    // The root is never closed, so the edit itself fails and err must name the field being set.
    std::string xml = "<app_init_data>\n<slot>1</slot>\n";
    o.sets = {{"slot", "2"}};
    EXPECT_EQ(apply_sets(o, xml, aid, err), -112);
    EXPECT_NE(err.find("slot"), std::string::npos);
}

TEST_F(ClientSlot, SharedBlockAsMappedFile) {
    SLOT_INFO s;
    std::string err;
    ASSERT_EQ(prepare_slot(o, s, err), 0) << err;
    std::string path = s.slot_dir + "/orvik_mmap_file";
    {
        SHARED_BLOCK block;
        ASSERT_EQ(block.create(SHM_KIND::mmap, s.slot_dir), 0);
        EXPECT_EQ(block.key(), -1);
        EXPECT_EQ(read_file(path), std::string(8192, '\0'));
        // The task's side sees what the client sends, and the reverse.
        void* p = nullptr;
        ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);
        SHARED_MEM* task = static_cast<SHARED_MEM*>(p);
        // Each side works through its own mapping of the same file, so a message arriving on the
        // other side proves that the memory is shared and not a private copy.
        ASSERT_TRUE(block.shm()->heartbeat.send_msg("<heartbeat/>"));
        char buf[MSG_CHANNEL_SIZE];
        ASSERT_TRUE(task->heartbeat.get_msg(buf));
        EXPECT_STREQ(buf, "<heartbeat/>");
        ASSERT_TRUE(task->app_status.send_msg("status"));
        // The status message is still unread here; reset must clear it, and the task's mapping
        // must show that at once.
        block.reset();
        EXPECT_FALSE(task->app_status.has_msg());
        detach_shmem_mmap(p, APP_CLIENT_SHM_SIZE);
    }
}

TEST_F(ClientSlot, SharedBlockAsSystemVSegment) {
    // Declared outside the inner scope so that the key can be tried again once the block is gone.
    int key = 0;
    {
        SHARED_BLOCK block;
        int rc = block.create(SHM_KIND::sysv, tmp.path());
        if (rc == -144) GTEST_SKIP() << "no System V shared memory here";
        ASSERT_EQ(rc, 0);
        key = block.key();
        EXPECT_NE(key, -1);
        // Both blocks belong to one process, so their keys start from the same pid. While the
        // first segment exists, the second must move on to another key.
        SHARED_BLOCK second;
        ASSERT_EQ(second.create(SHM_KIND::sysv, tmp.path()), 0);
        EXPECT_NE(second.key(), key);
        void* p = nullptr;
        ASSERT_EQ(attach_shmem(key, &p), 0);
        EXPECT_TRUE(static_cast<SHARED_MEM*>(p)->process_control_request.send_msg("<quit/>"));
        char buf[MSG_CHANNEL_SIZE];
        ASSERT_TRUE(block.shm()->process_control_request.get_msg(buf));
        EXPECT_STREQ(buf, "<quit/>");
        // The segment goes away only when its last mapping does, so this one is dropped before the
        // block's destructor marks it for removal. After that the key must lead nowhere.
        detach_shmem(p);
    }
    void* p = nullptr;
    testutil::capture_stderr([&] { EXPECT_EQ(attach_shmem(key, &p), -144); });
}

TEST(ClientHostProbe, CpuinfoAndMeminfo) {
    std::string flags;
    // The list is 2290 characters long (10 names of 6 with their blank, 90 of 7, 200 of 8), meant
    // to overflow p_features. The check for a blank after the kept part fails if nothing was cut.
    for (int i = 0; i < 300; i++)
        flags += " flag" + std::to_string(i);
    HOST_FACTS h;
    parse_cpuinfo(
        "processor\t: 0\nvendor_id\t: GenuineX\nmodel name\t: X CPU 3000\n"
        "cache size\t: 512 KB\nflags\t\t:" +
            flags + "\n\nprocessor\t: 1\nvendor_id\t: Other\nmodel name\t: Other\n",
        h);
    EXPECT_STREQ(h.p_vendor, "GenuineX");
    EXPECT_STREQ(h.p_model, "X CPU 3000");
    // 512 KB is stored in bytes, 524288. Vendor and model come from the first processor, while the
    // count covers both.
    EXPECT_EQ(h.m_cache, 512 * 1024);
    EXPECT_EQ(h.p_ncpus, 2);
    // Cut at a blank: the last flag kept is whole.
    std::string kept = h.p_features;
    EXPECT_LT(kept.size(), sizeof(h.p_features));
    EXPECT_EQ(kept.compare(0, 12, "flag0 flag1 "), 0);
    EXPECT_NE(flags.find(kept), std::string::npos);
    EXPECT_EQ(flags[flags.find(kept) + kept.size()], ' ');

    // ARM kernels use other names for these lines, and the vendor is then the raw implementer
    // code.
    HOST_FACTS arm;
    parse_cpuinfo("processor\t: 0\nCPU implementer\t: 0x41\nFeatures\t: fp asimd\n", arm);
    EXPECT_STREQ(arm.p_vendor, "0x41");
    EXPECT_STREQ(arm.p_features, "fp asimd");

    // The kB figures are multiplied by 1024: 1000 gives 1024000 and 2 gives 2048.
    parse_meminfo("MemTotal:       1000 kB\nMemFree: 5 kB\nSwapTotal:  2 kB\n", h);
    EXPECT_EQ(h.m_nbytes, 1024000);
    EXPECT_EQ(h.m_swap, 2048);
    EXPECT_EQ(os_release_value("NAME=x\nPRETTY_NAME=\"Debian 12\"\n", "PRETTY_NAME"), "Debian 12");
    EXPECT_EQ(os_release_value("NAME=x\n", "VERSION"), "");
}

}  // namespace
