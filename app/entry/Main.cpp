// The quorvane program.

#include "app/entry/QuorvaneApp.h"

// Sanitized builds only read this. libxkbcommon-x11 copies the X server's atom names with
// strndup, and strict string checks read past their ends (the names are not NUL-terminated): a
// false report inside the library, met as soon as the keyboard layout is read.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

int main(int argc, char** argv) {
  Quorvane::Entry::QuorvaneApp app(std::vector<std::string>(argv, argv + argc));
  return app.Run();
}
