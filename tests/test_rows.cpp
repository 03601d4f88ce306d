// The library's row calls used directly, as another program would use them.
#include "tessel/tessel.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

FILE *memory_stream(const std::string &bytes)
{
    return fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
}

TEST(Rows, TwoPlainImagesAreReadOneAfterTheOtherNotByTurns)
{
    const std::string first = "P2 2 2 9 1 2 3 4";
    const std::string second = "P2 2 1 9 5 6";
    img_stream a = memory_stream(first);
    img_stream b = memory_stream(second);
    img_desc a_desc;
    img_desc b_desc;
    img_read_header(a, &a_desc, sizeof a_desc);
    img_read_header(b, &b_desc, sizeof b_desc);
    img_row a_row = img_alloc_row(&a_desc);
    img_row b_row = img_alloc_row(&b_desc);

    img_read_row(&a_desc, a_row);
    EXPECT_EQ(a_row[1][0], 2u);
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    if (setjmp(failed) == 0) {
        img_read_row(&b_desc, b_row);
        ADD_FAILURE() << "reading the second image while the first was half read succeeded";
    } else {
        EXPECT_STREQ(img_last_error(), "Only one plain image can be read at a time");
    }
    img_error_jump_to(nullptr);

    // Once the first image is read to its end, the second one can be.
    img_read_row(&a_desc, a_row);
    EXPECT_EQ(a_row[0][0], 3u);
    EXPECT_EQ(a_row[1][0], 4u);
    img_read_row(&b_desc, b_row);
    EXPECT_EQ(b_row[0][0], 5u);
    EXPECT_EQ(b_row[1][0], 6u);

    img_free_row(b_row);
    img_free_row(a_row);
    img_close(b);
    img_close(a);
}

}  // namespace
