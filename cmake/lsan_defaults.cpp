// Linked into every executable of the AddressSanitizer build: leak reports the checker makes
// for memory the C library still owns.
//
// A thread whose dlopen fails (oneTBB looks for its optional allocator at first use) keeps
// the error text in thread-local storage until its next dlerror call or its exit. A thread
// that is ending while the process exits has already left the checker's list of threads
// whose storage it scans, while the C library has not yet freed that text: reported as a
// leak now and then, though nothing was lost. Only these allocations are passed over.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dlerror_run\n"; }
