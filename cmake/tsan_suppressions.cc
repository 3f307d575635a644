// Linked into the test programs of TSan builds. OpenSSL is not instrumented:
// its reference counts use atomics that TSan cannot see, so a TLS session freed
// by one thread after another copied it looks like a race. Those reports are
// OpenSSL's own bookkeeping, not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcrypto.so.3\n"
         "race:libssl.so.3\n";
}
