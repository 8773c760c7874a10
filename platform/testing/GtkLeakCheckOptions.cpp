// Linked into test programs that run GTK or WebKitGTK under Xvfb. Thread-local roots are not
// scanned, and the toolkit's own per-process caches (fonts, GL, the script engine, GLib type and
// quark tables) are not reported. A suppression matches any frame of a leak's stack, so a whole
// library that calls back into our code (GLib's main loop, GIO's tasks, GTK's signals) is never
// named here: a leak our code makes inside such a callback still shows.

extern "C" {
__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "use_tls=0";
}
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return // GLib's own allocator: system libraries carry no frame pointers, so the stack of a
         // block the toolkit allocates ends here. Blocks our code allocates with new or malloc
         // still show, also inside main-loop callbacks; our own g_malloc'd blocks would not.
      "leak:g_malloc\n"
      "leak:g_malloc0\n"
      "leak:g_realloc\n"
      "leak:_dlerror_run\n"
      // The remote log's HTTP thread lives until the process ends, and its session and TLS state
      // are held from that thread's own storage, which is not scanned: glibc's record of the
      // thread-local holder's destructor, and the HTTP and TLS stack under it (which call back
      // into our code only through the blocking client's own completion)
      "leak:__cxa_thread_atexit_impl\n"
      "leak:libsoup-3.0.so\n"
      "leak:libgiognutls.so\n"
      "leak:libgnutls.so\n"
      // PulseAudio's allocator, for the same reason: its stacks end in the library (the
      // process's one sound player keeps its context to the end of the program)
      "leak:pa_xmalloc\n"
      // the dynamic loader's records of the modules GTK, GIO and Mesa load at run time
      "leak:add_to_global_resize\n"
      "leak:_dl_map_object_deps\n"
      // WebKitGTK's script engine, which never calls back into our code
      "leak:libjavascriptcoregtk-4.1.so\n"
      // fontconfig
      "leak:libfontconfig.so\n"
      // Mesa
      "leak:libEGL_mesa.so\n"
      "leak:libGLX_mesa.so\n"
      "leak:libgallium\n"
      "leak:swrast_dri.so\n"
      "leak:libLLVM\n"
      // glibc's resolver keeps its sockets' buffers in per-thread state, which is not scanned
      "leak:__res_context_send\n"
      // BoringSSL's per-thread state (random bytes drawn on worker threads); thread-local roots
      // are not scanned, and only the last frames are recorded, so the module is named.
      "leak:libcrypto.so.0\n";
}
}
