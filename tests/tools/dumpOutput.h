// Helpers for the archive-dump tests: run the listing in the test process,
// cut it into entry blocks, and write the expected time lines. Time lines
// are local time: the tests run in UTC.
#ifndef ORVANE_TESTS_TOOLS_DUMPOUTPUT_H_
#define ORVANE_TESTS_TOOLS_DUMPOUTPUT_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

// Sets TZ to UTC for this process (and the programs it starts).
void useUtc();

// A fixture whose tests run in UTC.
class UtcTest : public ::testing::Test {
protected:
    void SetUp() override { useUtc(); }
};

struct DumpResult {
    int status = -1;
    std::string out;
    std::string err;
};

// dumpArchive on the file at path, with both streams captured.
DumpResult dumpInProcess(const std::string &path);

// The listing cut before each entry's header line (a line that does not
// start with a blank); an archive comment line before the first entry
// stays out.
std::vector<std::string> entryBlocks(const std::string &listing);

// What follows the statistics in an entry block: its extra-field lines.
// Fails the test when the block has no encryption line, the last statistic.
std::string afterStatistics(const std::string &block);

// "      <label><dateTime>.<nanoseconds> +0000\n"
std::string timeLine(const std::string &label, const std::string &dateTime,
                     const std::string &nanoseconds = "000000000");

// The raw-byte part of an extra-field line: "0x01, 0xAB, " and a line end.
std::string rawBytesLine(const std::string &data);

#endif  // ORVANE_TESTS_TOOLS_DUMPOUTPUT_H_
