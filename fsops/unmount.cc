// The end of a mount: the only point at which the changes made while
// mounted reach the archive file.
#include "fsops/orvane.h"

#include <cstdio>
#include <exception>

#include "tree/orvaneData.h"

bool finishOrvane(OrvaneData *data) {
    bool saved = false;
    try {
        // Hands every change to libzip; nodes that cannot be saved are
        // reported there, one line each.
        saved = data->save();
    } catch (const std::exception &e) {
        // Nothing may unwind into the host or libfuse. What was handed over
        // is still written below.
        fprintf(stderr, "%s: cannot save ZIP archive %s: %s\n", data->programName.c_str(),
                data->archiveName.c_str(), e.what());
    } catch (...) {
        fprintf(stderr, "%s: cannot save ZIP archive %s: unknown error\n",
                data->programName.c_str(), data->archiveName.c_str());
    }
    // libzip writes the file and pulls new contents from the nodes' buffers
    // while it closes, so the nodes are freed only after it.
    const bool written = data->close();
    delete data;
    return saved && written;
}

void orvane_destroy(void *privateData) {
    // FUSE's destroy has no result; a host that needs to know calls
    // finishOrvane itself.
    (void)finishOrvane(static_cast<OrvaneData *>(privateData));
}
