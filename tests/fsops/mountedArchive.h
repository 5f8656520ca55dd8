// A fixture for tests that mount tmp/a.zip read-write through initOrvane,
// call the callbacks on it through a stand-in request context, and end the
// mount as a host does, with what it printed.
#ifndef ORVANE_TESTS_FSOPS_MOUNTEDARCHIVE_H_
#define ORVANE_TESTS_FSOPS_MOUNTEDARCHIVE_H_

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/fsops/requestContext.h"
#include "tests/support/tempDir.h"

class FileNode;
class OrvaneData;

class MountedArchiveTest : public ::testing::Test {
protected:
    // `program` starts the lines that the mount prints; it must outlive
    // the object.
    explicit MountedArchiveTest(const char *program) : program_(program) {}

    // Mounts archivePath() read-write; fails the test when it cannot.
    void mount();
    // Saves every change into the archive file, as the end of a mount does;
    // returns finishOrvane's answer and what it printed. Nothing to do when
    // nothing is mounted.
    bool unmount(std::string *printed = nullptr);
    std::string archivePath() const { return tmp.file("a.zip"); }
    // The node at path (index form: no leading '/'), or null.
    FileNode *node(const std::string &path) const;

    TempDir tmp;
    OrvaneData *data = nullptr;
    std::unique_ptr<RequestContext> context;

private:
    const char *program_;
};

#endif  // ORVANE_TESTS_FSOPS_MOUNTEDARCHIVE_H_
