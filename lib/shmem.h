// The shared block between the client and a task: eight one-way mailboxes
// of 1024 bytes each, and the ways to create, attach and remove it.
#ifndef DRENNIK_LIB_SHMEM_H
#define DRENNIK_LIB_SHMEM_H

#include <cstddef>

constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int MSG_CHANNEL_TEXT = MSG_CHANNEL_SIZE - 1;
// The longest text a channel carries; longer messages are cut.
constexpr int MSG_CHANNEL_MAX_MSG = MSG_CHANNEL_SIZE - 2;
constexpr int APP_CLIENT_SHM_NCHANNELS = 8;
constexpr int APP_CLIENT_SHM_SIZE = MSG_CHANNEL_SIZE * APP_CLIENT_SHM_NCHANNELS;

// One mailbox with one writer and one reader, possibly in different
// processes. The writer stores the text before it raises the flag and the
// reader copies the text before it lowers it, so neither sees half a
// message; the flag is accessed through atomic loads and stores so that
// the compiler keeps that order.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];  // buf[0]: full flag; buf[1..]: text, NUL-terminated

    // False (and the channel untouched) while a message is waiting.
    bool send_msg(const char* msg);
    // Replaces a waiting message, if any.
    void send_msg_overwrite(const char* msg);
    // False (and msg untouched) when empty; else copies the text into msg,
    // which holds at least MSG_CHANNEL_TEXT bytes, and empties the channel.
    bool get_msg(char* msg);
    bool has_msg() const;

  private:
    void put_text(const char* msg);
};

// The block's layout: no header, the channels back to back.
struct SHARED_MEM {
    MSG_CHANNEL process_control_request;  // 0: client -> task, "control_request"
    MSG_CHANNEL process_control_reply;    // 1: unused
    MSG_CHANNEL graphics_request;         // 2: unused
    MSG_CHANNEL display_info;             // 3: task -> client
    MSG_CHANNEL heartbeat;                // 4: client -> task
    MSG_CHANNEL app_status;               // 5: task -> client
    MSG_CHANNEL trickle_up;               // 6: task -> client
    MSG_CHANNEL trickle_down;             // 7: client -> task
};
static_assert(sizeof(SHARED_MEM) == APP_CLIENT_SHM_SIZE, "the block is 8192 bytes");

struct APP_CLIENT_SHM {
    SHARED_MEM* shm = nullptr;  // the attached block, or null

    // Zeroes the whole block.
    void reset_msgs();
};

// The client's side: a file of APP_CLIENT_SHM_SIZE zero bytes (mode 0666
// filtered by the umask), created or truncated and mapped. 0 or -108
// (cannot create), -144 (cannot size or map).
int create_shmem_mmap(const char* path, size_t size, void** pp);
// Unmaps and deletes the file. 0, or -110 when the file cannot be deleted.
int destroy_shmem_mmap(const char* path, void* p, size_t size);

// The task's side: maps an existing file whole. -144 when it cannot be
// opened or sized, is shorter than the block (a shorter mapping would end
// the task with SIGBUS at the first access beyond it) or cannot be mapped.
int attach_shmem_mmap(const char* path, void** pp);
// The same, and keeps the file open: *fdp (owned by the caller, close-on-
// exec) lets shmem_file_holds_block watch the file, *sizep is the size
// mapped. On failure *pp is null, *sizep 0 and *fdp -1.
int attach_shmem_mmap_watched(const char* path, void** pp, size_t* sizep, int* fdp);
// False once the file behind a mapped block no longer holds the whole
// block (the client cut it, or it cannot be examined): touching the pages
// past its end would raise SIGBUS.
bool shmem_file_holds_block(int fd);
// Puts private zero pages in place of the mapping at p (size bytes, as
// mapped), so that the block reads as empty channels and writes go
// nowhere, without faulting. For a block whose client side is gone for
// good. 0, or -145 when the pages cannot be replaced.
int shmem_mmap_orphan(void* p, size_t size);
int detach_shmem_mmap(void* p, size_t size);
// The client can cut the file between a look of shmem_file_holds_block
// and the next access, which then raises SIGBUS. A block registered here
// (p null: none) is rescued by the fatal-signal handler, which calls
// shmem_rescue_cut_block first: when the registered block's file no longer
// holds it, its pages are swapped as shmem_mmap_orphan does and true is
// returned, so that the faulting access runs again on the zero pages.
// Unregister before the descriptor is closed. Both are async-signal-safe.
void shmem_watch_block(void* p, size_t size, int fd);
bool shmem_rescue_cut_block();

// System V segments. create: a new segment of `size` bytes with the key
// (mode 0666); -144 when it cannot be made, -146 when it cannot be
// attached. attach: the existing segment, -144 (perror "shmget in
// attach_shmem"; also for a segment smaller than the block, with a line on
// stderr) or -146 (perror "shmat"). destroy: marks it for removal
// (-145 on failure).
int create_shmem(int key, size_t size, void** pp);
int attach_shmem(int key, void** pp);
int detach_shmem(void* p);
int destroy_shmem(int key);
// One line of the segment's facts (size, attach count, owner) on stderr.
int print_shmem_info(int key);

#endif  // DRENNIK_LIB_SHMEM_H
