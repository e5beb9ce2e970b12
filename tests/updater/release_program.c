/* The program of the tests' releases: a real program for this machine, as the
 * updater installs only those. With ZELVORA_TEST_RESTART_RECORD set it records its
 * process id, the name it was started under and its number of arguments there, one
 * a line (the shell tests check the restart into it); otherwise it prints its
 * version. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* record = getenv("ZELVORA_TEST_RESTART_RECORD");
    if (!record) {
        puts("1.0.9");
        return 0;
    }
    FILE* f = fopen(record, "w");
    if (!f) return 1;
    fprintf(f, "%d\n%s\n%d\n", (int)getpid(), argv[0], argc - 1);
    return fclose(f) == 0 ? 0 : 1;
}
