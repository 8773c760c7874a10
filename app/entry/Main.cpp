// The quorvane program.

#include "app/entry/QuorvaneApp.h"

// Sanitized builds only read this. libxkbcommon-x11 copies the X server's atom names with
// strndup, and strict string checks read past their ends (the names are not NUL-terminated): a
// false report inside the library, met as soon as the keyboard layout is read.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

// Tokens and keys pass through libraries that free the buffers that held them without zeroing
// them and offer no way to make them (GnuTLS's record buffers under the HTTP library, the HTTP
// library's and GLib's stream buffers): freed blocks are filled. A release build links
// platform/memory's zero-on-free; the sanitizer's allocator, which stands in for the C library's
// in a sanitized build, fills every block itself once told to (the run's ASAN_OPTIONS still come
// after this).
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "max_free_fill_size=2147483647"; // the largest it takes (an int)
}

int main(int argc, char** argv) {
  Quorvane::Entry::QuorvaneApp app(std::vector<std::string>(argv, argv + argc));
  return app.Run();
}
