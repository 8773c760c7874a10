// Linked into test programs that run GTK or WebKitGTK under Xvfb. As for the HTTP client's tests
// (platform/http/GlibLeakCheckOptions.cpp), thread-local roots are not scanned, and allocations
// made inside the toolkit's own libraries, which keep per-process caches (fonts, GL, type
// registrations, the web process connection) until exit, are not reported. Leaks whose
// allocation our code makes still are.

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
         "leak:_dlerror_run\n"
         // the dynamic loader's records of the modules GTK, GIO and Mesa load at run time
         "leak:add_to_global_resize\n"
         "leak:_dl_map_object_deps\n"
         // GTK and its drawing stack
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libatk-1.0.so\n"
         "leak:libatk-bridge-2.0.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libX11.so\n"
         // WebKitGTK
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         // fontconfig
         "leak:libfontconfig.so\n"
         // Mesa
         "leak:libEGL_mesa.so\n"
         "leak:libGLX_mesa.so\n"
         "leak:libgallium\n"
         "leak:swrast_dri.so\n"
         "leak:libLLVM\n";
}
}
