// The library's row calls used directly, as another program would use them.
#include "tessel/internal.h"
#include "tessel/tessel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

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

// Plain rasters as other writers make them: any white space, comments,
// leading zeros, numbers of any length, across many buffers' worth of text.
// What the rows hold must be exactly the numbers written.
TEST(Rows, PlainSamplesAreReadWhateverSeparatesThem)
{
    // Rows of different widths end at different places in the text.
    for (int width : {1, 21, 61, 300}) {
        std::mt19937 random(static_cast<unsigned>(width));
        auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
        const int height = 30000 / width;
        const unsigned depth = 3;
        char header[64];
        std::snprintf(header, sizeof header, "P3\n%d %d\n65535\n", width, height);
        std::string text = header;
        std::vector<img_sample> expected;
        for (int i = 0; i < width * height * static_cast<int>(depth); i++) {
            // Mostly short numbers and single spaces, as in most files; now
            // and then one of more than five digits, above any maxval.
            img_sample value = pick(4) == 0 ? pick(65536) : pick(256);
            if (pick(100) == 0) {
                value = static_cast<img_sample>(random());
            }
            expected.push_back(value);
            char digits[32];
            std::snprintf(digits, sizeof digits, "%0*u", pick(8) == 0 ? static_cast<int>(pick(12)) : 0, value);
            text += digits;
            switch (pick(12)) {
            case 0:
                text += std::string(1 + pick(100), " \t\n\v\f\r"[pick(6)]);
                break;
            case 1:
                text += "# a comment 123 456\n";
                break;
            case 2:
                text += "\t\r\n";
                break;
            default:
                text += pick(10) == 0 ? '\n' : ' ';
            }
        }
        ASSERT_GT(text.size(), size_t{4} << 16);

        img_stream in = memory_stream(text);
        img_desc desc;
        img_read_header(in, &desc, sizeof desc);
        img_row row = img_alloc_row(&desc);
        size_t next = 0;
        for (int y = 0; y < height; y++) {
            img_read_row(&desc, row);
            for (int x = 0; x < width; x++) {
                for (unsigned plane = 0; plane < depth; plane++, next++) {
                    ASSERT_EQ(row[x][plane], expected[next])
                        << "width " << width << ", row " << y << ", column " << x;
                }
            }
        }
        img_free_row(row);
        img_close(in);
    }
}

// Plain output: each row starts a line, one space between samples, a line
// broken before it would pass 70 characters; compared with text made here
// one number at a time. Samples of any size, and the samples of 8-bit
// images: every value below 1000 in runs of every length.
TEST(Rows, PlainSamplesAreWrittenOneSpaceApartInLinesOf70)
{
    for (bool small : {false, true}) {
        std::mt19937 random(small ? 12 : 11);
        const int width = 97;
        const int height = small ? 90 : 40;
        const std::string header = "P2\n97 " + std::to_string(height) + "\n65535\n";
        img_stream template_stream = memory_stream(header);
        img_desc desc;
        img_read_header(template_stream, &desc, sizeof desc);
        img_close(template_stream);
        char *written = nullptr;
        size_t written_size = 0;
        desc.stream = open_memstream(&written, &written_size);
        img_write_header(&desc);
        img_row row = img_alloc_row(&desc);
        std::string expected = header;
        // Every value below 1000 four times, in random order, between
        // numbers of one, two or three digits in any mix.
        std::vector<img_sample> every(4000);
        for (size_t i = 0; i < every.size(); i++) {
            every[i] = static_cast<img_sample>(i % 1000);
        }
        std::shuffle(every.begin(), every.end(), random);
        size_t next_every = 0;
        for (int y = 0; y < height; y++) {
            std::string line;
            for (int x = 0; x < width; x++) {
                // Every length from one to five digits, and the ends of each.
                static const img_sample edges[] = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 65535};
                img_sample value = random() % 3 == 0 ? edges[random() % 10]
                                                     : static_cast<img_sample>(random() % 65536);
                if (small) {
                    static const img_sample below[] = {10, 100, 1000};
                    unsigned pick = random() % 50;
                    value = pick == 0   ? 1000 + random() % 64536
                            : pick < 25 ? every[next_every++ % every.size()]
                                        : random() % below[random() % 3];
                }
                row[x][0] = value;
                std::string number = std::to_string(value);
                if (line.empty()) {
                    line = number;
                } else if (line.size() + 1 + number.size() > 70) {
                    expected += line;
                    expected += '\n';
                    line = number;
                } else {
                    line += ' ';
                    line += number;
                }
            }
            expected += line;
            expected += '\n';
            img_write_row(&desc, row);
        }
        img_free_row(row);
        ASSERT_EQ(std::fflush(desc.stream), 0);
        EXPECT_EQ(std::string(written, written_size), expected) << (small ? "small samples" : "any samples");
        std::fclose(desc.stream);
        std::free(written);
    }
}

// The message module_open ends the run with, for module.
std::string failure_of(const char *module)
{
    std::string message = "(none)";
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    if (setjmp(failed) == 0) {
        tessel_internal::module_open(module, "Nothing");
    } else {
        message = img_last_error();
    }
    img_error_jump_to(nullptr);
    return message;
}

// A format whose module is not there says so, naming the format; one that
// is there but is no module says why it does not load; one that may have
// been planted (another user's, or anyone's to write) is not run.
TEST(Modules, AMissingBrokenOrUntrustedModuleSaysWhy)
{
    // Named for this process: the row tests run twice at once.
    std::string folder = std::filesystem::temp_directory_path() / ("tessel-modules-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(setenv("TESSEL_MODULE_PATH", folder.c_str(), 1), 0);
    EXPECT_EQ(failure_of("tessel_nothing"), "The input is a Nothing image, and Nothing support is not installed");
    struct module_case {
        const char *name;
        mode_t mode;
        bool foreign;  // owned by another user: only root can make one
        const char *says;
    };
    const module_case cases[] = {
        {"tessel_broken", 0644, false, ": "},
        {"tessel_writable", 0666, false, " can be written by anyone, so it is not run"},
        {"tessel_foreign", 0644, true, " belongs to another user, so it is not run"},
    };
    for (const module_case &c : cases) {
        if (c.foreign && geteuid() != 0) {
            continue;
        }
        std::string path = folder + "/" + c.name + ".so";
        FILE *module = std::fopen(path.c_str(), "wb");
        ASSERT_NE(module, nullptr);
        std::fputs("not a shared object, but long enough to be read as one's header", module);
        std::fclose(module);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        if (c.foreign) {
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        }
        std::string message = failure_of(c.name);
        EXPECT_EQ(message.rfind("Cannot load Nothing support: " + path + c.says, 0), 0u) << c.name << ": " << message;
    }
    unsetenv("TESSEL_MODULE_PATH");
    std::filesystem::remove_all(folder);
}

}  // namespace
