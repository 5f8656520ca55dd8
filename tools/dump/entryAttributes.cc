/*
 * Chooses and prints an entry's attribute lines from its host system and the two halves of its
 * external attributes. The Unix lines name the file type from the S_IFMT bits and show the
 * permissions in ls style, one group at a time. The DOS letters show four attribute bits of mode2.
 * The Unix check runs first, so a DOS entry with file-type bits never gets the letters.
 */
#include "tools/dump/entryAttributes.h"

#include <sys/stat.h>

#include "extrafield/dosAttributes.h"

namespace {

// A DOS entry with mode1 0100644 has type bits 0100000 and gets the Unix lines; with mode1 0 it
// gets the DOS letters instead.
bool showsUnixLines(zip_uint8_t opsys, zip_uint32_t mode1) {
    // DOS-made archives from Unix tools put a real mode in the upper half.
    return opsys == ZIP_OPSYS_UNIX || (opsys == ZIP_OPSYS_DOS && (mode1 & S_IFMT) != 0);
}

bool showsDosLetters(zip_uint8_t opsys) {
    return opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_MVS;
}

void printFileType(FILE *out, zip_uint32_t mode1) {
    const char *name = nullptr;
    // Only an exact type value gets a name; mode1 0, for example, prints "type: unknown (0x0)".
    switch (mode1 & S_IFMT) {
    case S_IFIFO:
        name = "FIFO";
        break;
    case S_IFCHR:
        name = "character device";
        break;
    case S_IFDIR:
        name = "directory";
        break;
    case S_IFBLK:
        name = "block device";
        break;
    case S_IFREG:
        name = "regular file";
        break;
    case S_IFLNK:
        name = "symlink";
        break;
    case S_IFSOCK:
        name = "socket";
        break;
    default:
        break;
    }
    if (name != nullptr) {
        fprintf(out, "  type: %s\n", name);
    } else {
        fprintf(out, "  type: unknown (0x%0X)\n", static_cast<unsigned>(mode1 & S_IFMT));
    }
}

// One permission group: read, write, and execute merged with the group's
// special bit (set-user-ID, set-group-ID or sticky).
void printPermissionGroup(FILE *out, zip_uint32_t mode1, zip_uint32_t read, zip_uint32_t write,
                          zip_uint32_t exec, zip_uint32_t special, char execAndSpecial,
                          char specialOnly) {
    // For the user group with S_ISUID, mode 04755 shows rws, 04644 shows rwS and 0755 shows rwx.
    // The other group works the same way with S_ISVTX, giving t or T.
    char third = '-';
    if ((mode1 & exec) != 0) {
        third = (mode1 & special) != 0 ? execAndSpecial : 'x';
    } else if ((mode1 & special) != 0) {
        third = specialOnly;
    }
    fprintf(out, "%c%c%c ", (mode1 & read) != 0 ? 'r' : '-', (mode1 & write) != 0 ? 'w' : '-',
            third);
}

void printUnixLines(FILE *out, zip_uint32_t mode1) {
    printFileType(out, mode1);
    // The octal number is all of mode1, type bits included, so 0100644 prints "100644 rw-r--r-- "
    // with a blank after each group.
    fprintf(out, "  mode: %03o ", static_cast<unsigned>(mode1));
    printPermissionGroup(out, mode1, S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S');
    printPermissionGroup(out, mode1, S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S');
    printPermissionGroup(out, mode1, S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T');
    fputc('\n', out);
}

void printDosLetters(FILE *out, zip_uint32_t mode2) {
    fprintf(out, "  attributes: %c%c%c%c\n", (mode2 & DosAttribute::READ_ONLY) != 0 ? 'R' : '-',
            (mode2 & DosAttribute::ARCHIVE) != 0 ? 'A' : '-',
            (mode2 & DosAttribute::HIDDEN) != 0 ? 'H' : '-',
            (mode2 & DosAttribute::SYSTEM) != 0 ? 'S' : '-');
}

}  // namespace

const char *hostSystemName(zip_uint8_t opsys) {
    switch (opsys) {
    case ZIP_OPSYS_DOS:
        return "DOS compatible";
    case ZIP_OPSYS_UNIX:
        return "UNIX";
    case ZIP_OPSYS_WINDOWS_NTFS:
        return "Windows NTFS";
    case ZIP_OPSYS_MVS:
        return "MVS (PKWARE) or Windows NTFS (Info-Zip)";
    default:
        return "unknown";
    }
}

void printAttributeLines(FILE *out, zip_uint8_t opsys, zip_uint32_t mode1, zip_uint32_t mode2) {
    if (showsUnixLines(opsys, mode1)) {
        printUnixLines(out, mode1);
    } else if (showsDosLetters(opsys)) {
        printDosLetters(out, mode2);
    }
}
