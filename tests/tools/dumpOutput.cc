/*
 * Runs the dump inside the test process with both streams captured, cuts its listing into one
 * block per entry, and builds the expected lines that tests compare against.
 */
#include "tests/tools/dumpOutput.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "tests/tools/capturedStream.h"
#include "tools/dump/archiveDump.h"

void useUtc() {
    setenv("TZ", "UTC", 1);
    // tzset makes the new TZ apply to later local-time conversions in this process.
    tzset();
}

DumpResult dumpInProcess(const std::string &path) {
    CapturedStream out;
    CapturedStream err;
    DumpResult r;
    // The captured text is read only after dumpArchive returns, because text() flushes the stream.
    r.status = dumpArchive(path.c_str(), out.file(), err.file());
    r.out = out.text();
    r.err = err.text();
    return r;
}

std::vector<std::string> entryBlocks(const std::string &listing) {
    std::vector<std::string> blocks;
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        end = end == std::string::npos ? listing.size() : end + 1;
        const std::string line = listing.substr(pos, end - pos);
        // A line without a leading blank opens a new block unless it is the archive comment. Lines
        // before the first block are dropped, so "archive comment: x\n" followed by "e0\n  ...\n"
        // gives one block.
        if (line[0] != ' ' && line.compare(0, 17, "archive comment: ") != 0) {
            blocks.emplace_back();
        }
        if (!blocks.empty()) {
            blocks.back() += line;
        }
        pos = end;
    }
    return blocks;
}

std::string afterStatistics(const std::string &block) {
    const std::string last = "      encrypted:  ";
    const size_t at = block.find(last);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no statistics in\n" << block;
        return "";
    }
    return block.substr(block.find('\n', at) + 1);
}

std::string timeLine(const std::string &label, const std::string &dateTime,
                     const std::string &nanoseconds) {
    return "      " + label + dateTime + "." + nanoseconds + " +0000\n";
}

std::string rawBytesLine(const std::string &data) {
    // Two uppercase hex digits per byte, each followed by ", ": "\x01\xAB" gives "0x01, 0xAB, \n",
    // and empty data gives "\n" alone.
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char c : data) {
        line += "0x";
        line += digits[c >> 4];
        line += digits[c & 15];
        line += ", ";
    }
    return line + "\n";
}
