// The dependency of the misbehaving library: found beside it, so that a test can put in its
// place a file whose open does not return.
extern "C" int korven_misbehaving_dep_present() {
  return 1;
}
