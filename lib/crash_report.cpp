#include "crash_report.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics.h"

// The report is written from signal handlers, often after memory has been
// damaged, so it is built from system calls and stack buffers: no stdio and
// no heap, except inside the C++ runtime's demangler, which has no
// allocation-free form. A crash inside the allocator may therefore stop the
// report within the stack; the lines before it are written by then.

namespace {

const char* const kLibraryVersion = "7.7.0";
const int kMaxFrames = 128;

// One output line, assembled without stdio and written with one write so
// that lines from several threads interleave whole. Text past the capacity
// is dropped.
class Line {
  public:
    Line& str(const char* s) { return mem(s, strlen(s)); }
    Line& mem(const char* s, size_t n) {
        size_t room = sizeof(buf_) - len_;
        if (n > room) n = room;
        memcpy(buf_ + len_, s, n);
        len_ += n;
        return *this;
    }
    Line& dec(unsigned long v) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            mem(&digits[--n], 1);
        return *this;
    }
    // "0x" and at least `width` hexadecimal digits.
    Line& hex(uintptr_t v, int width) {
        char digits[2 * sizeof(v)];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v);
        str("0x");
        for (int i = n; i < width; i++)
            str("0");
        while (n)
            mem(&digits[--n], 1);
        return *this;
    }
    // Spaces up to column col, and at least one.
    Line& pad_to(size_t col) {
        do {
            str(" ");
        } while (len_ < col && len_ < sizeof(buf_));
        return *this;
    }
    void flush() {
        // A cut line still ends its line, so the next one starts afresh.
        if (len_ == sizeof(buf_)) buf_[len_ - 1] = '\n';
        crash_write(buf_, len_);
        len_ = 0;
    }

  private:
    char buf_[2048];
    size_t len_ = 0;
};

// The base name of a path.
const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Reads up to len-1 bytes of a file into buf, terminated; false when the
// file cannot be read.
bool read_head(const char* path, char* buf, size_t len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t got = 0;
    while (got + 1 < len) {
        ssize_t n = read(fd, buf + got, len - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    return got > 0;
}

// The value of PRETTY_NAME in an os-release file, without its quotes, into
// out; false when there is none.
bool pretty_name(char* out, size_t len) {
    char text[4096];
    if (!read_head("/etc/os-release", text, sizeof(text)) &&
        !read_head("/usr/lib/os-release", text, sizeof(text))) {
        return false;
    }
    const char key[] = "PRETTY_NAME=";
    for (char* p = text; *p;) {
        char* end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        if (strncmp(p, key, sizeof(key) - 1) == 0) {
            char* v = p + sizeof(key) - 1;
            if (end > v && (*v == '"' || *v == '\'')) {
                char quote = *v++;
                if (end > v && end[-1] == quote) end--;
            }
            size_t n = static_cast<size_t>(end - v);
            if (n == 0) return false;
            if (n >= len) n = len - 1;
            memcpy(out, v, n);
            out[n] = '\0';
            return true;
        }
        p = *end ? end + 1 : end;
    }
    return false;
}

// A read-only mapping of an ELF file, for finding the function that holds
// an address. The full symbol table is used where the file has one, so
// functions that are not exported get their names too; a stripped library
// falls back to its dynamic symbols.
class ElfImage {
  public:
    ElfImage() = default;
    ~ElfImage() { unmap(); }
    ElfImage(const ElfImage&) = delete;
    ElfImage& operator=(const ElfImage&) = delete;

    // Maps path unless it is already the mapped file; false when it cannot
    // be mapped or is not an ELF file of this machine's class.
    bool load(const char* path) {
        if (base_ && strcmp(path, path_) == 0) return true;
        unmap();
        size_t n = strlen(path);
        if (n >= sizeof(path_)) return false;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
            void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                base_ = static_cast<const char*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        close(fd);
        if (!base_) return false;
        memcpy(path_, path, n + 1);
        const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base_);
        if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != kElfClass ||
            eh->e_shentsize != sizeof(ElfW(Shdr)) || eh->e_shoff > size_ ||
            (size_ - eh->e_shoff) / sizeof(ElfW(Shdr)) < eh->e_shnum) {
            unmap();
            return false;
        }
        return true;
    }

    // The function symbol whose range holds vaddr (an address as linked,
    // without the load bias): its name and start. False when none does.
    bool find(uintptr_t vaddr, const char** name, uintptr_t* start) const {
        return find_in(SHT_SYMTAB, vaddr, name, start) || find_in(SHT_DYNSYM, vaddr, name, start);
    }

  private:
    static constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

    const ElfW(Shdr) * section(size_t i) const {
        const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base_);
        return reinterpret_cast<const ElfW(Shdr)*>(base_ + eh->e_shoff) + i;
    }
    bool inside(const ElfW(Shdr) * s) const {
        return s->sh_offset <= size_ && s->sh_size <= size_ - s->sh_offset;
    }

    bool find_in(ElfW(Word) type, uintptr_t vaddr, const char** name, uintptr_t* start) const {
        const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base_);
        for (size_t i = 0; i < eh->e_shnum; i++) {
            const ElfW(Shdr)* symtab = section(i);
            if (symtab->sh_type != type || !inside(symtab) || symtab->sh_link >= eh->e_shnum) {
                continue;
            }
            const ElfW(Shdr)* strtab = section(symtab->sh_link);
            if (!inside(strtab) || strtab->sh_size == 0) continue;
            const char* strings = base_ + strtab->sh_offset;
            const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base_ + symtab->sh_offset);
            size_t count = symtab->sh_size / sizeof(ElfW(Sym));
            for (size_t k = 0; k < count; k++) {
                const ElfW(Sym)& s = syms[k];
                int kind = ELF64_ST_TYPE(s.st_info);
                if ((kind != STT_FUNC && kind != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF ||
                    s.st_size == 0 || s.st_name >= strtab->sh_size) {
                    continue;
                }
                if (vaddr >= s.st_value && vaddr - s.st_value < s.st_size) {
                    // The string table ends in a NUL, so the name does.
                    if (strings[strtab->sh_size - 1] != '\0') return false;
                    *name = strings + s.st_name;
                    *start = s.st_value;
                    return true;
                }
            }
        }
        return false;
    }

    void unmap() {
        if (base_) munmap(const_cast<char*>(base_), size_);
        base_ = nullptr;
        size_ = 0;
        path_[0] = '\0';
    }

    const char* base_ = nullptr;
    size_t size_ = 0;
    char path_[1024] = "";
};

// One line of the stack: frame number, image, address, and the function
// with the offset into it where the address can be named.
void write_frame(int index, uintptr_t addr, const char* exe_path, ElfImage& image, Line& line) {
    Dl_info info;
    link_map* map = nullptr;
    bool known = dladdr1(reinterpret_cast<void*>(addr), &info, reinterpret_cast<void**>(&map),
                         RTLD_DL_LINKMAP) != 0 &&
                 map != nullptr;
    // The main program's entry has no name of its own.
    const char* path = known ? (map->l_name[0] ? map->l_name : exe_path) : "";
    line.dec(static_cast<unsigned long>(index)).pad_to(4);
    line.str(path[0] ? base_name(path) : "???").pad_to(36);
    line.hex(addr, 2 * static_cast<int>(sizeof(addr))).str(" ");
    if (!known) {
        line.str("???\n").flush();
        return;
    }

    const char* name = nullptr;
    uintptr_t start = 0;
    // A return address points just past its call, which may already be
    // the next function; the byte before it is still inside the caller.
    uintptr_t lookup = addr - 1 - map->l_addr;
    if (path[0] && image.load(path) && image.find(lookup, &name, &start)) {
        start += map->l_addr;
    } else if (info.dli_sname) {
        name = info.dli_sname;
        start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    }
    if (!name) {
        line.hex(map->l_addr, 0).str(" + ").dec(addr - map->l_addr).str("\n").flush();
        return;
    }
    int status = 0;
    char* demangled = name[0] == '_' && name[1] == 'Z'
                          ? abi::__cxa_demangle(name, nullptr, nullptr, &status)
                          : nullptr;
    line.str(demangled ? demangled : name).str(" + ").dec(addr - start).str("\n").flush();
    free(demangled);
}

// The executable code the process has mapped, from /proc/self/maps, one
// image segment a line: its address range and file.
void write_loaded_images() {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    crash_write("Loaded images:\n", 15);
    char buf[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf + have, sizeof(buf) - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
        char* p = buf;
        char* nl;
        while ((nl = static_cast<char*>(memchr(p, '\n', have - static_cast<size_t>(p - buf))))) {
            *nl = '\0';
            // "start-end perms offset dev inode path"; the path is the first
            // field that starts with "/" or "[".
            const char* space = strchr(p, ' ');
            const char* where = strpbrk(p, "/[");
            if (space && where && space[1] && space[3] == 'x') {
                Line line;
                line.str("    ")
                    .mem(p, static_cast<size_t>(space - p))
                    .str("  ")
                    .str(where)
                    .str("\n");
                line.flush();
            }
            p = nl + 1;
        }
        have -= static_cast<size_t>(p - buf);
        memmove(buf, p, have);
        // A line longer than the buffer is dropped rather than split.
        if (have == sizeof(buf)) have = 0;
    }
    close(fd);
}

}  // namespace

void crash_report_prepare() {
    // The first stack walk loads the unwinder, and the first local time
    // reads the time zone file; both allocate.
    void* frames[4];
    backtrace(frames, 4);
    tzset();
}

void crash_write(const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDERR_FILENO, text, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void crash_format_unknown_signal(int sig, char* out, size_t len) {
    if (len == 0) return;
    char text[48] = "unknown signal ";
    size_t n = strlen(text);
    unsigned long v =
        sig < 0 ? 0UL - static_cast<unsigned long>(sig) : static_cast<unsigned long>(sig);
    if (sig < 0) text[n++] = '-';
    char digits[24];
    size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (d)
        text[n++] = digits[--d];
    text[n++] = '\n';
    text[n] = '\0';
    if (n >= len) n = len - 1;
    memcpy(out, text, n);
    out[n] = '\0';
}

void PrintBacktrace() {
    Line line;
    char exe_path[1024];
    ssize_t n = readlink("/proc/self/exe", exe_path, sizeof(exe_path) - 1);
    exe_path[n > 0 ? n : 0] = '\0';
    if (n > 0) line.str("\nCrashed executable name: ").str(base_name(exe_path)).str("\n").flush();

    line.str("built using ORVIK library version ").str(kLibraryVersion).str("\n").flush();

    struct utsname uts;
    bool have_uts = uname(&uts) == 0;
    if (have_uts) {
        line.str("Machine type ").str(uts.machine);
        line.str(sizeof(void*) == 8 ? " (64-bit executable)\n" : " (32-bit executable)\n").flush();
    }

    char system_name[512];
    if (pretty_name(system_name, sizeof(system_name))) {
        line.str("System version: ").str(system_name);
        if (have_uts) line.str(" kernel ").str(uts.release);
        line.str("\n").flush();
    }

    time_t now = time(nullptr);
    struct tm local;
    char date[64];
    if (localtime_r(&now, &local) && asctime_r(&local, date)) line.str(date).str("\n").flush();

    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    ElfImage image;
    for (int i = 0; i < count; i++) {
        write_frame(i, reinterpret_cast<uintptr_t>(frames[i]), exe_path, image, line);
    }

    crash_write("\n", 1);
    write_loaded_images();
}
