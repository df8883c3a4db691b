// A library for tests with one function of its own and no name, dependency or constructor: what
// a test keeps loaded stands in the way of no other test's load.
extern "C" int korven_plain_library_loaded() {
  return 1;
}
