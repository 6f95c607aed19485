// ThreadSanitizer's defaults, linked into every program of the tsan build
// only (CMakeLists.txt). They are compiled in rather than read from
// TSAN_OPTIONS because the end-to-end tests start the helper with an
// environment of its own, where the test runner's variables never arrive.
//
// The suppressions name only libraries that are not built with the
// sanitizer. GLib, GObject and GIO (under libsecret, the Secret Service
// client of the credential store) and libsecret itself synchronise with
// futexes and atomics of their own that the sanitizer cannot see, so it
// reports their worker threads' accesses as races, and GObject's type lock
// as locked twice. cpp-httplib's compiled part fills data of its own on one
// request task and compares with it on the next (a string comparison
// between two worker threads, in memory it allocated), ordered out of the
// sanitizer's sight; "called_from_lib" drops only what the library's own
// code does through the intercepted functions, not the program's handlers
// that it calls. Nothing of the program's own code is listed: a report in
// it is a fault to mend.

extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libsecret-1.so\n"
         "mutex:libgobject-2.0.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libsecret-1.so\n"
         "called_from_lib:libcpp-httplib.so\n";
}
