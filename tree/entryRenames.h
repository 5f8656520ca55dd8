// Renames a group of archive entries in libzip, all of them or none. libzip
// refuses a name that it takes for another entry's (see libzipNames.h), so
// renaming the entries of a group one after the other can stop half-way:
// at a name that an entry of the group has not left yet (two entries that
// swap names, a moved directory whose new names decode like old ones), or
// at the entry's own name in another encoding ("caf\x82" to "café", which
// libzip ignores or refuses). So every entry of the group first steps
// aside under a name that no entry has, then takes its new name; when
// libzip refuses one, every entry takes back the name it had, the same way.
//
// The names aside are ASCII, which libzip keeps as they are. Every entry
// leaves its name aside before apply returns, but for one that stepAside
// keeps there for a later group to name again, and one that libzip would
// not give back its name: two entries that libzip takes for one name (an
// archive may hold such, and libzip opens it, keeping one of them in its
// table of names) both leave that name when they step aside, and only the
// first to come back gets it again. Such an entry is stranded: libzip
// holds it under another name than it had, and the caller must not let
// the archive be written so.
//
// Threads: none; used from one thread, like the archive it changes.
#ifndef ORVANE_TREE_ENTRYRENAMES_H_
#define ORVANE_TREE_ENTRYRENAMES_H_

#include <string>
#include <vector>

#include <zip.h>

class EntryRenames {
public:
    // Changes entries of archive, which must outlive the object.
    explicit EntryRenames(struct zip *archive) : archive(archive) {}

    // Entry `index` is to take newName, as it is to be stored (a
    // directory's ending in '/'). Throws std::bad_alloc.
    void rename(zip_uint64_t index, std::string newName);
    // Entry `index` is to stay aside: under a name that no entry has, of
    // its own kind, until another group gives it a name again. Throws
    // std::bad_alloc.
    void stepAside(zip_uint64_t index);
    // Entry `index` is to leave the archive: it steps aside with the others
    // and is deleted once each of them has its new name. REQUIRES: called
    // at most once per group. Throws std::bad_alloc.
    void remove(zip_uint64_t index);

    // Carries out the group: 0 when every entry has its new name (and the
    // entry to remove is deleted); else libzip's error code (ZIP_ER_EXISTS
    // for a name it takes for another entry's, ZIP_ER_RDONLY for an archive
    // opened read-only...) of the first refusal, with none deleted and
    // every entry put back under the name it had. Putting a name back asks
    // libzip for what it held a moment before, and each answer is checked:
    // an entry whose name libzip still refuses (out of memory, or the
    // second of two entries that it takes for one name) is stranded under
    // the name it has then, and the others are put back all the same.
    // Throws std::bad_alloc before anything changed. Carried out once.
    int apply();

    // After apply: whether an entry is stranded.
    bool stranded() const;
    // After apply: calls visit(oldName) for every stranded entry, with the
    // name it had as it is stored (a directory's ending in '/'). Allocates
    // nothing but what visit does.
    template <typename Visit>
    void forEachStranded(Visit visit) const {
        for (const Step &step : steps) {
            if (step.stranded) {
                visit(step.oldName);
            }
        }
    }

private:
    enum class Kind { RENAME, ASIDE, REMOVE };
    struct Step {
        zip_uint64_t index;
        Kind kind;
        std::string newName;  // RENAME only
        std::string oldName;  // filled by apply
        std::string aside;    // filled by apply
        bool stranded;        // set by apply
    };

    // Gives every step its old name and its name aside, before anything
    // changes. Returns 0 or libzip's error code for an entry it cannot
    // name. Throws std::bad_alloc.
    int prepare();
    // Sets entry `step`'s name; returns 0 or libzip's error code.
    int setName(const Step &step, const std::string &name);
    // Puts every step back under its old name: first the renamed ones
    // (those before `renamed` in the list of steps) aside again, then all
    // from aside to their old names; the first `aside` steps are aside.
    // Marks the steps that libzip refuses their old names as stranded.
    void undo(size_t aside, size_t renamed);

    struct zip *archive;
    std::vector<Step> steps;
};

#endif  // ORVANE_TREE_ENTRYRENAMES_H_
