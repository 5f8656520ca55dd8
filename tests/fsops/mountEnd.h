// The end of a mount that a test made itself, as a host ends it, with what
// it printed.
#ifndef ORVANE_TESTS_FSOPS_MOUNTEND_H_
#define ORVANE_TESTS_FSOPS_MOUNTEND_H_

#include <string>

class OrvaneData;

// Ends the mount with finishOrvane and returns its answer; what it printed
// on standard error goes to `printed` when given. `data` is null
// afterwards; a null `data` is a mount ended already, which answers true.
bool finishCapturing(OrvaneData *&data, std::string *printed = nullptr);

#endif  // ORVANE_TESTS_FSOPS_MOUNTEND_H_
