// Force-included by scripts/check-macos-backend.sh before every portable source it
// compiles for the Apple target: Darwin's system calls that glibc lacks, declared as
// Darwin's <stdio.h> declares them. Declarations only; nothing is linked.
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
int renamex_np(const char*, const char*, unsigned int);
int renameatx_np(int, const char*, int, const char*, unsigned int);
#ifdef __cplusplus
}
#endif
