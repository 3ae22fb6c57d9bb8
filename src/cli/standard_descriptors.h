// The standard descriptors 0 to 2 of a program started with one of them closed.
#pragma once

namespace wispen_cli {

/// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. Otherwise the first files
/// and sockets the program opens would take those numbers, and whatever writes to standard output
/// or error (a log handler, a forked worker) would write into them. Call it before anything else
/// opens a descriptor. Returns false when /dev/null cannot be opened (the descriptors may then
/// still be closed); throws nothing.
bool open_closed_standard_descriptors() noexcept;

}  // namespace wispen_cli
