// unique_file: a C stream closed when its owner goes away.
#ifndef DRENNIK_LIB_UNIQUE_FILE_H
#define DRENNIK_LIB_UNIQUE_FILE_H

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};

// For streams that are only read: a writer checks fclose itself, since a
// full disk may show only there.
using unique_file = std::unique_ptr<FILE, file_closer>;

#endif  // DRENNIK_LIB_UNIQUE_FILE_H
