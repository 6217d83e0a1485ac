#include "shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "error_numbers.h"
#include "unique_fd.h"

namespace {

// The flag is the only byte both sides touch at the same moment: release
// on the store publishes the text written before it, acquire on the load
// makes that text visible to the reader.
char load_flag(const char* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
void store_flag(char* flag, char v) {
    __atomic_store_n(flag, v, __ATOMIC_RELEASE);
}

}  // namespace

void MSG_CHANNEL::put_text(const char* msg) {
    size_t n = strnlen(msg, MSG_CHANNEL_MAX_MSG);
    memcpy(buf + 1, msg, n);
    buf[1 + n] = 0;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (load_flag(buf)) return false;
    put_text(msg);
    store_flag(buf, 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    put_text(msg);
    store_flag(buf, 1);
}

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(buf)) return false;
    // The writer may have left anything behind the text; copy up to the
    // last text byte and terminate, so an unterminated block cannot run
    // past the channel.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_MAX_MSG);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    store_flag(buf, 0);
    return true;
}

bool MSG_CHANNEL::has_msg() const {
    return load_flag(buf) != 0;
}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(static_cast<void*>(shm), 0, sizeof(SHARED_MEM));
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    *pp = nullptr;
    unique_fd fd(open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return ERR_FOPEN;
    // ftruncate gives a file of zeros without writing them.
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return ERR_SHMGET;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    return 0;
}

int destroy_shmem_mmap(const char* path, void* p, size_t size) {
    if (p) munmap(p, size);
    if (unlink(path) != 0) return ERR_UNLINK;
    return 0;
}

int attach_shmem_mmap_watched(const char* path, void** pp, size_t* sizep, int* fdp) {
    *pp = nullptr;
    *sizep = 0;
    *fdp = -1;
    unique_fd fd(open(path, O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd.get(), &sb) != 0) return ERR_SHMGET;
    if (sb.st_size < APP_CLIENT_SHM_SIZE) return ERR_SHMGET;
    void* p = mmap(nullptr, static_cast<size_t>(sb.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd.get(), 0);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    *sizep = static_cast<size_t>(sb.st_size);
    *fdp = fd.release();
    return 0;
}

int attach_shmem_mmap(const char* path, void** pp) {
    size_t size;
    int fd;
    int retval = attach_shmem_mmap_watched(path, pp, &size, &fd);
    // The mapping stays when its descriptor is closed.
    if (fd >= 0) close(fd);
    return retval;
}

bool shmem_file_holds_block(int fd) {
    struct stat sb;
    return fstat(fd, &sb) == 0 && sb.st_size >= APP_CLIENT_SHM_SIZE;
}

int shmem_mmap_orphan(void* p, size_t size) {
    // MAP_FIXED swaps the pages in one step: there is no moment in which
    // the addresses are unmapped for another thread to fault on.
    void* q = mmap(p, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    return q == MAP_FAILED ? ERR_SHMCTL : 0;
}

namespace {

// Read inside a signal handler: lock-free atomics only. The descriptor is
// set last and cleared first, so that a handler that sees it sees the rest.
std::atomic<void*> g_watched_block{nullptr};
std::atomic<size_t> g_watched_size{0};
std::atomic<int> g_watched_fd{-1};

}  // namespace

void shmem_watch_block(void* p, size_t size, int fd) {
    g_watched_fd.store(-1);
    if (!p || fd < 0) return;
    g_watched_block.store(p);
    g_watched_size.store(size);
    g_watched_fd.store(fd);
}

bool shmem_rescue_cut_block() {
    int fd = g_watched_fd.load();
    if (fd < 0) return false;
    // A fault while the file still holds the block is not the cut's.
    if (shmem_file_holds_block(fd)) return false;
    if (shmem_mmap_orphan(g_watched_block.load(), g_watched_size.load()) != 0) return false;
    // Once orphaned the block cannot fault again: a further SIGBUS is
    // someone else's and fatal.
    g_watched_fd.store(-1);
    return true;
}

int detach_shmem_mmap(void* p, size_t size) {
    return munmap(p, size) == 0 ? 0 : ERR_SHMCTL;
}

int create_shmem(int key, size_t size, void** pp) {
    *pp = nullptr;
    int id = shmget(static_cast<key_t>(key), size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return ERR_SHMGET;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        // Nobody could ever attach to it: don't leave it behind.
        shmctl(id, IPC_RMID, nullptr);
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int attach_shmem(int key, void** pp) {
    *pp = nullptr;
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // The lookup asks for no size, so a segment smaller than the block
    // would be attached, and every channel past its end read out of bounds.
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        perror("shmctl in attach_shmem");
        return ERR_SHMGET;
    }
    if (ds.shm_segsz < static_cast<size_t>(APP_CLIENT_SHM_SIZE)) {
        fprintf(stderr, "attach_shmem: segment of %lu bytes is smaller than the block (%d)\n",
                static_cast<unsigned long>(ds.shm_segsz), APP_CLIENT_SHM_SIZE);
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) {
    return shmdt(p) == 0 ? 0 : ERR_SHMCTL;
}

int destroy_shmem(int key) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return ERR_SHMGET;
    if (shmctl(id, IPC_RMID, nullptr) != 0) return ERR_SHMCTL;
    return 0;
}

int print_shmem_info(int key) {
    int id = shmget(static_cast<key_t>(key), 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMCTL;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %lu, nattach: %lu, uid: %d, cuid: %d\n", key,
            id, static_cast<unsigned long>(buf.shm_segsz),
            static_cast<unsigned long>(buf.shm_nattch), static_cast<int>(buf.shm_perm.uid),
            static_cast<int>(buf.shm_perm.cuid));
    return 0;
}
