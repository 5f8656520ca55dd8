// The end of a mount: the only point at which the changes made while
// mounted reach the archive file.
#include "fsops/orvane.h"

#include <cstdio>
#include <exception>

#include "tree/orvaneData.h"

void orvane_destroy(void *privateData) {
    OrvaneData *data = static_cast<OrvaneData *>(privateData);
    try {
        // Hands every change to libzip; nodes that cannot be saved are
        // reported there, one line each.
        data->save();
    } catch (const std::exception &e) {
        // Nothing may unwind into libfuse. What was handed over is still
        // written below.
        fprintf(stderr, "%s: cannot save ZIP archive %s: %s\n", data->programName.c_str(),
                data->archiveName.c_str(), e.what());
    }
    // Closes the archive, during which libzip writes the file and pulls new
    // contents from the nodes' buffers, and only then frees the nodes.
    delete data;
}
