#include "tree/entryRenames.h"

#include <utility>

namespace {

// How the names aside begin; a number and, for a directory, a '/' follow.
const char ASIDE_PREFIX[] = ".orvane-aside-";

// libzip's code for its last refusal; never 0, so that a caller can tell it
// from success.
int lastError(struct zip *archive) {
    const int code = zip_error_code_zip(zip_get_error(archive));
    return code != ZIP_ER_OK ? code : ZIP_ER_INTERNAL;
}

}  // namespace

void EntryRenames::rename(zip_uint64_t index, std::string newName) {
    steps.push_back(
        Step{index, Kind::RENAME, std::move(newName), std::string(), std::string(), false});
}

void EntryRenames::stepAside(zip_uint64_t index) {
    steps.push_back(Step{index, Kind::ASIDE, std::string(), std::string(), std::string(), false});
}

void EntryRenames::remove(zip_uint64_t index) {
    steps.push_back(Step{index, Kind::REMOVE, std::string(), std::string(), std::string(), false});
}

int EntryRenames::prepare() {
    unsigned long next = 0;
    for (Step &step : steps) {
        const char *current = zip_get_name(archive, step.index, ZIP_FL_ENC_RAW);
        if (current == nullptr) {
            return lastError(archive);
        }
        step.oldName = current;
        // libzip renames an entry only to a name of its own kind.
        const bool dir = !step.oldName.empty() && step.oldName.back() == '/';
        // Looked up as libzip looks up a name it sets; an ASCII name is
        // its own key.
        do {
            step.aside = ASIDE_PREFIX + std::to_string(next++) + (dir ? "/" : "");
        } while (zip_name_locate(archive, step.aside.c_str(), 0) >= 0);
    }
    return 0;
}

int EntryRenames::setName(const Step &step, const std::string &name) {
    return zip_file_rename(archive, step.index, name.c_str(), 0) == 0 ? 0 : lastError(archive);
}

void EntryRenames::undo(size_t aside, size_t renamed) {
    for (size_t i = 0; i < renamed; ++i) {
        if (steps[i].kind == Kind::RENAME) {
            // Its own name aside, which nothing else has taken since. Should
            // libzip refuse it all the same, the entry goes back from its new
            // name below, which only a swap within the group could stop.
            setName(steps[i], steps[i].aside);
        }
    }
    for (size_t i = 0; i < aside; ++i) {
        steps[i].stranded = setName(steps[i], steps[i].oldName) != 0;
    }
}

bool EntryRenames::stranded() const {
    bool any = false;
    forEachStranded([&any](const std::string &) { any = true; });
    return any;
}

int EntryRenames::apply() {
    int refused = prepare();
    if (refused != 0) {
        return refused;
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        refused = setName(steps[i], steps[i].aside);
        if (refused != 0) {
            undo(i, 0);
            return refused;
        }
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].kind == Kind::RENAME) {
            refused = setName(steps[i], steps[i].newName);
            if (refused != 0) {
                undo(steps.size(), i);
                return refused;
            }
        }
    }
    // Last, since a deleted entry cannot be given back its name: a refusal
    // here still leaves every entry as it was.
    for (const Step &step : steps) {
        if (step.kind == Kind::REMOVE && zip_delete(archive, step.index) != 0) {
            refused = lastError(archive);
            undo(steps.size(), steps.size());
            return refused;
        }
    }
    return 0;
}
