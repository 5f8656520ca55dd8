/*
 * Builds the ACL attribute value: the version through le32, then each entry's tag, perm and id
 * through le16, le16 and le32, in the order given, unsorted.
 */
#include "tests/support/posixAcl.h"

#include "tests/support/archiveBuilder.h"

namespace {

// The attribute's version of the format.
constexpr uint32_t POSIX_ACL_XATTR_VERSION = 2;

}  // namespace

std::string posixAcl(const std::vector<AclEntry> &entries) {
    std::string out = le32(POSIX_ACL_XATTR_VERSION);
    for (const AclEntry &e : entries) {
        out += le16(e.tag) + le16(e.perm) + le32(e.id);
    }
    return out;
}
