// A helper thread's table of open files of its own, and the way back to the
// process's.
//
// While two threads share a table of open files, the kernel takes a
// reference on the file at each read and write, and holds the file position's
// lock around it; with one thread it borrows the file as it stands. A run's
// watchdog sleeps through the run beside the thread that runs the tests, so
// it keeps a copy of the table instead, and each read of the tests costs what
// it costs in a program of one thread. Before the watchdog writes anything it
// takes the process's table back, file by file, so that every number it
// writes to means what it means to the tests' thread at that moment (an
// example's captured output, a report opened late).
//
// Linux only, and only where a thread may take another's files (pidfd_getfd,
// kernel 5.6 on); elsewhere the thread shares the table as any thread does.
#pragma once

namespace testkit::detail {

// On a helper thread, before it waits: gives it a copy of the table when it
// will be able to take the process's back; true when it did.
bool use_own_files() noexcept;

// On the thread that use_own_files gave a copy: its table made the process's
// again (the table of the process's first thread), each open file under the
// number it has there and no other number open; the copy stays its own, so
// that this may be called again. On any other thread, nothing.
// Async-signal-safe.
void take_process_files() noexcept;

// On that thread, before it ends: no thread has a copy of its own any more.
void end_own_files() noexcept;

}  // namespace testkit::detail
