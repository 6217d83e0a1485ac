/*
 * Checks the mapping from numeric error codes to message texts through orvikerror. Selected codes
 * are compared with literal texts, and a sweep over a wider range counts the codes that have a
 * text of their own, so an entry added or dropped elsewhere also shows up. Codes without a text
 * must come back as "Error " and the number. That formatted text sits in storage shared between
 * calls, so a caller has to use or copy it before asking for another.
 */
#include "error_numbers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct TextCase {
    int code;
    const char* text;
};

// The first and last code of every decade, and the texts callers quote.
const TextCase kTexts[] = {
    {0, "Success"},
    {-100, "select() failed"},
    {-101, "malloc() failed"},
    {-108, "fopen() failed"},
    {-109, "rename() failed"},
    {-110, "unlink() failed"},
    {-119, "md5 checksum failed for file"},
    {-120, "RSA key check failed for file"},
    {-129, "user preferences say can't start work"},
    {-130, "already attached to project"},
    {-139, "gets()/fgets() failedj"},
    {-140, "scanf()/fscanf() failed"},
    {-143, "readdir() failed"},
    {-149, "process didn't exit"},
    {-150, "system call not implemented"},
    {-153, "socket() failed"},
    {-159, "can't init database"},
    {-160, "state files have redundant entries"},
    {-161, "not found"},
    {-164, "kill() or TerminateProcess() failed"},
    {-169, "SOCKS: unknown error"},
    {-170, "SOCKS: request failed"},
    {-176, "timer init"},
    {-178, "invalid parameter"},
    {-179, "signal op"},
    {-180, "bind() failed"},
    {-187, "result upload failed"},
    {-189, "invalid URL"},
    {-190, "bad major version"},
    {-199, "retry"},
    {-200, "wrong size"},
    {-206, "bad password"},
    {-208, "account creation disabled"},
    {-209, "Couldn't start master page download"},
    {-210, "Couldn't download master page"},
    {-213, "Couldn't write account file"},
    {-216, "fflush() failed"},
    {-218, "truncate() failed"},
    {-222, "getgrnam() failed"},
    {-225, "file name is empty or has '..'"},
    {-227, "rmdir() failed"},
    {-229, "symlink() failed"},
    {-230, "DB connection lost during enumeration"},
    {-232, "job was aborted on client exit"},
    {-235, "a /proc entry was not parsed correctly"},
    {-237, "pipe() failed"},
    {-238, "HTTPS needed"},
    {404, "HTTP file not found"},
    {407, "HTTP proxy authentication failure"},
    {416, "HTTP range request error"},
    {417, "HTTP expectation failed"},
    {500, "HTTP internal server error"},
    {503, "HTTP service unavailable"},
    {504, "HTTP gateway timeout"},
};

TEST(ErrorNumbersText, KnownCodesGiveTheirText) {
    for (const TextCase& c : kTexts) {
        // EXPECT lets the loop go on after a mismatch, so the code in the message tells which row
        // failed.
        EXPECT_STREQ(orvikerror(c.code), c.text) << "code " << c.code;
    }
}

TEST(ErrorNumbersText, NamedConstantsKeepTheirValues) {
    EXPECT_STREQ(orvikerror(ERR_FOPEN), "fopen() failed");
    EXPECT_STREQ(orvikerror(ERR_NOT_FOUND), "not found");
    EXPECT_STREQ(orvikerror(ERR_KILL), "kill() or TerminateProcess() failed");
    EXPECT_STREQ(orvikerror(ERR_PIPE), "pipe() failed");
    // These compare the numbers themselves, so renumbering a constant fails here even if its text
    // moves along with it.
    EXPECT_EQ(ERR_DUP2, -122);
    EXPECT_EQ(ERR_FGETS, -139);
    EXPECT_EQ(ERR_BIND, -180);
}

TEST(ErrorNumbersText, GapsAndUnknownCodesAreFormatted) {
    // Holes between known codes, plus neighbours of the known ones: -99 beside -100, -239 beside
    // -238, 403 beside 404 and 505 beside 504.
    const std::vector<int> unknown = {-141, -142, -177, -188, -207, -214, -215, -219,
                                      -220, -221, -228, -233, -234, -236, -1,   -99,
                                      -239, 1,    7,    200,  403,  505};
    for (int code : unknown) {
        EXPECT_EQ(std::string(orvikerror(code)), "Error " + std::to_string(code));
    }
}

TEST(ErrorNumbersText, ExactlyTheTableHasTexts) {
    int with_text = 0;
    for (int code = -300; code <= 600; code++) {
        const char* text = orvikerror(code);
        // A null must end the test here, because strlen and strncmp below would read through it.
        ASSERT_NE(text, nullptr);
        ASSERT_GT(strlen(text), 0u) << "code " << code;
        // The prefix is the only sign of a missing text, so a real text beginning with "Error "
        // would go uncounted.
        if (strncmp(text, "Error ", 6) != 0) with_text++;
    }
    // Adding or removing a text within the swept range means changing this count.
    EXPECT_EQ(with_text, 135);
}

TEST(ErrorNumbersText, FormattedTextIsOverwrittenByTheNextCall) {
    const char* first = orvikerror(-141);
    EXPECT_STREQ(first, "Error -141");
    // Written as a subtraction because 2147483648 does not fit in an int. The result is the
    // longest case, 17 characters and the terminator.
    orvikerror(-2147483647 - 1);
    EXPECT_STREQ(first, "Error -2147483648");
}

}  // namespace
