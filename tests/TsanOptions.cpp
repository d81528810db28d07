// Linked into the test programs of a ThreadSanitizer build only
// (-DIMAGREX_TSAN=ON). The options are built in, so a test program started by
// hand checks the same way as under CTest; TSAN_OPTIONS still adds to them.

#include <cstdlib>

// Read by the thread checker before anything else runs.
extern "C" const char* __tsan_default_options() {
    return "suppressions=" IMAGREX_TSAN_SUPPRESSIONS ":halt_on_error=1:second_deadlock_stack=1";
}

namespace {

// Qt's GLib event dispatcher brings GLib's threads and allocator, whose own
// locking the checker cannot see; Qt's own dispatcher keeps them out of the
// runs. Set before the test's main makes the application object.
const bool kQtWithoutGlib = [] {
    ::setenv("QT_NO_GLIB", "1", 0);
    return true;
}();

} // namespace
