/*
 * Mounts and ends the fixture's archive; the request context is dropped before the mount ends, so
 * it never outlives the data it was built on.
 */
#include "tests/fsops/mountedArchive.h"

#include "fsops/orvane.h"
#include "tests/fsops/mountEnd.h"
#include "tree/orvaneData.h"

void MountedArchiveTest::mount() {
    data = initOrvane(program_, archivePath().c_str(), false, false);
    ASSERT_NE(nullptr, data);
    context.reset(new RequestContext(data));
}

bool MountedArchiveTest::unmount(std::string *printed) {
    context.reset();
    return finishCapturing(data, printed);
}

FileNode *MountedArchiveTest::node(const std::string &path) const {
    // Dereferences data, so call this only while mounted.
    return data->find(path.c_str());
}
