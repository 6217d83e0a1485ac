// The tag-line functions over a channel message: the input fills a channel
// block as the client (or anything else that can write the shared memory)
// may leave it, the message is taken out as the timer thread takes it, and
// every tag-line reader then runs over its text with the tags the program
// uses. The same bytes then go through the runtime's own handlers of the
// heartbeat and control-request channels (told not to act on a request, so
// that a quit or abort in the input only raises its flag). The escaping pair
// and both trims must also agree with each other.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "orvik_api.h"
#include "parse.h"
#include "runtime_testing.h"
#include "shmem.h"

namespace {

const char* const kTags[] = {"<soft_link>", "<wss>",           "<max_wss>",          "<status>",
                             "<suspend/>",  "<fraction_done>", "<current_cpu_time>", "<name>"};
const char* const kNames[] = {"suspend_network", "heartbeat", "quit", "want_network"};

void check_escape(const char* text) {
    // Room for every character as the longest entity.
    const size_t len = strlen(text) * 6 + 1;
    std::string escaped(len, '\0');
    xml_escape(text, &escaped[0], len);
    std::string back(escaped.c_str());
    back.push_back('\0');
    xml_unescape(&back[0]);
    if (strcmp(back.c_str(), text) != 0) {
        fprintf(stderr, "escaping does not read back: \"%s\" -> \"%s\" -> \"%s\"\n", text,
                escaped.c_str(), back.c_str());
        abort();
    }
}

void check_strip(const char* text) {
    std::string a(text);
    a.push_back('\0');
    strip_whitespace(&a[0]);
    std::string b(text);
    strip_whitespace(b);
    if (strcmp(a.c_str(), b.c_str()) != 0) {
        fprintf(stderr, "the two trims differ on \"%s\"\n", text);
        abort();
    }
}

// The whole block, flag byte included, is the writer's.
void fill(MSG_CHANNEL& channel, const uint8_t* data, size_t size) {
    memset(channel.buf, 0, sizeof(channel.buf));
    memcpy(channel.buf, data, size < sizeof(channel.buf) ? size : sizeof(channel.buf));
}

void through_runtime(const uint8_t* data, size_t size) {
    static SHARED_MEM shm;
    static APP_CLIENT_SHM client;
    client.shm = &shm;
    orvik_testing::set_client_shm(&client);
    orvik_testing::set_options(ORVIK_OPTIONS{});
    fill(shm.heartbeat, data, size);
    handle_heartbeat_msg();
    fill(shm.process_control_request, data, size);
    char msg[MSG_CHANNEL_SIZE];
    if (shm.process_control_request.get_msg(msg)) handle_control_msg(msg);
    // Requests stick until acted on; the next input starts afresh.
    orvik_status.quit_request = 0;
    orvik_status.abort_request = 0;
    orvik_status.suspended = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    through_runtime(data, size);
    MSG_CHANNEL channel;
    fill(channel, data, size);
    char msg[MSG_CHANNEL_SIZE];
    if (!channel.get_msg(msg)) return 0;

    char out[256];
    std::string s;
    int i;
    double d;
    bool b;
    for (const char* tag : kTags) {
        parse_str(msg, tag, out, sizeof(out));
        parse_str(msg, tag, s);
        parse_int(msg, tag, i);
        parse_double(msg, tag, d);
    }
    for (const char* name : kNames) {
        parse_bool(msg, name, b);
        parse_attr(msg, name, out, sizeof(out));
    }
    parse_attr(msg, "name", out, 4);

    check_escape(msg);
    check_strip(msg);
    std::string copy(msg);
    copy.push_back('\0');
    xml_unescape(&copy[0]);
    return 0;
}
