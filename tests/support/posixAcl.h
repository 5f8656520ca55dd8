// POSIX ACLs as Linux keeps them in the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default", for tests that
// give a file or directory an ACL without the acl tools.
//
//   const std::string acl = posixAcl({{ACL_TAG_USER_OBJ, 6}, {ACL_TAG_USER, 6, 1000},
//                                     {ACL_TAG_GROUP_OBJ, 0}, {ACL_TAG_MASK, 6},
//                                     {ACL_TAG_OTHER, 0}});
//   fsetxattr(fd, POSIX_ACL_ACCESS, acl.data(), acl.size(), 0);
#ifndef ORVANE_TESTS_SUPPORT_POSIXACL_H_
#define ORVANE_TESTS_SUPPORT_POSIXACL_H_

#include <cstdint>
#include <string>
#include <vector>

constexpr char POSIX_ACL_ACCESS[] = "system.posix_acl_access";
constexpr char POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

constexpr uint16_t ACL_TAG_USER_OBJ = 0x01;
constexpr uint16_t ACL_TAG_USER = 0x02;
constexpr uint16_t ACL_TAG_GROUP_OBJ = 0x04;
constexpr uint16_t ACL_TAG_GROUP = 0x08;
constexpr uint16_t ACL_TAG_MASK = 0x10;
constexpr uint16_t ACL_TAG_OTHER = 0x20;

struct AclEntry {
    uint16_t tag;
    // rwx as 4, 2, 1
    uint16_t perm;
    // The user or group of a named entry; none for the others.
    uint32_t id = 0xFFFFFFFF;
};

// The attribute's value for entries given in the kernel's order (by tag,
// then ID), as the kernel also gives it back.
std::string posixAcl(const std::vector<AclEntry> &entries);

#endif  // ORVANE_TESTS_SUPPORT_POSIXACL_H_
