// Test-only: a library a test loads from a folder of its own, to see how the code check judges a
// process holding it.
extern "C" __attribute__((visibility("default"))) int QvLoadedProbe() {
  return 74;
}
