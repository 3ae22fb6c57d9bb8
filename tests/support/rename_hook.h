// A seam for tests that must act while a file is being replaced: linked into a test program, or
// preloaded into a program under test, rename_hook.cc defines rename(), which every library of
// the process then calls in place of the C library's. Files written whole are renamed into place
// last, so a hook called there runs while the write is under way: the content is in a temporary
// file beside the target, the target is as it was. The programs themselves carry no seam.
#pragma once

namespace wispen_test {

/// Calls `hook` with the path a rename names as its new name before each rename of this process
/// (and of the processes it forks later); nullptr (the default) calls nothing. Throws nothing.
void set_rename_hook(void (*hook)(const char* to)) noexcept;

}  // namespace wispen_test
