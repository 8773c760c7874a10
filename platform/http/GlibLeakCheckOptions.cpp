// Linked into test programs that use the HTTP client. GLib keeps worker threads (the GLib worker,
// the settings backend, thread pools) alive until exit; with TLS data of dlopen'd GIO modules on
// those threads, the leak checker of this toolchain crashes while scanning dynamic TLS.
// Thread-local roots are therefore not scanned, and the per-thread caches of the libraries below,
// which only thread-local storage refers to, are not reported. Leaks from our own allocations still
// are.

extern "C" {
__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "use_tls=0";
}
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libsoup-3.0.so\n"
         "leak:libdconfsettings.so\n"
         "leak:libgiognutls.so\n"
         "leak:libgnutls.so\n"
         "leak:libp11-kit.so\n"
         "leak:_dlerror_run\n" // the per-thread dlerror() message of a module load
         // BoringSSL's per-thread state (the lab makes keys on the server thread); only the
         // last frames are recorded, so the module is named rather than the function.
         "leak:libcrypto.so.0\n";
}
}
