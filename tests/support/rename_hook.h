// A seam for tests that must act while a file is being replaced: linked into a test program, or
// preloaded into a program under test, rename_hook.cc defines rename(), renameat2() and fsync(),
// which every library of the process then calls in place of the C library's. Files written whole
// are synced, renamed into place and their directory synced last, so a hook called there runs while
// the write is under way (before the rename: the content is in a temporary file beside the target,
// the target is as it was) or at its very end. The programs themselves carry no seam.
#pragma once

namespace wispen_test {

/// Calls `hook` with the path a rename names as its new name before each rename (or renameat2)
/// of this process (and of the processes it forks later); nullptr (the default) calls nothing. The
/// hook returns 0 for the rename to go on, or an errno value that the rename then fails with (a
/// write that fails at its very end). Throws nothing.
void set_rename_hook(int (*hook)(const char* to)) noexcept;

/// Calls `hook` with the descriptor before each fsync of this process (and of the processes it
/// forks later); nullptr (the default) calls nothing. The hook returns 0 for the sync to go on, or
/// an errno value that the sync then fails with. Throws nothing.
void set_fsync_hook(int (*hook)(int fd)) noexcept;

}  // namespace wispen_test
