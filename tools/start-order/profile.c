// Loaded beside an app library built with -finstrument-functions: notes each function the first time it is
// entered, in that order, and after START_ORDER_SECONDS (default 8) writes the app library's ones to
// START_ORDER_OUT as offsets into the library, one per line. Used by collect.sh only, never by the product.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#define NI __attribute__((no_instrument_function))
#define CAP (1u << 21)
static uintptr_t table[CAP];
static uintptr_t order[CAP];
static volatile unsigned count;
static volatile int stopped;
NI void __cyg_profile_func_enter(void *fn, void *site) {
  (void)site;
  if (stopped) return;
  uintptr_t a = (uintptr_t)fn;
  unsigned h = (unsigned)((a * 0x9E3779B97F4A7C15ull) >> 43) & (CAP - 1);
  for (;;) {
    uintptr_t cur = __atomic_load_n(&table[h], __ATOMIC_RELAXED);
    if (cur == a) return;
    if (cur == 0) {
      uintptr_t expected = 0;
      if (__atomic_compare_exchange_n(&table[h], &expected, a, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        unsigned i = __atomic_fetch_add(&count, 1, __ATOMIC_RELAXED);
        if (i < CAP) order[i] = a;
        return;
      }
      if (expected == a) return;
    }
    h = (h + 1) & (CAP - 1);
  }
}
NI void __cyg_profile_func_exit(void *fn, void *site) { (void)fn; (void)site; }
NI static void *dumper(void *arg) {
  (void)arg;
  const char *s = getenv("START_ORDER_SECONDS");
  sleep(s ? atoi(s) : 8);
  stopped = 1;
  const char *out = getenv("START_ORDER_OUT");
  FILE *f = fopen(out ? out : "start-order.txt", "w");
  unsigned n = count < CAP ? count : CAP;
  for (unsigned i = 0; i < n; ++i) {
    Dl_info info;
    if (dladdr((void *)order[i], &info) && info.dli_fname && strstr(info.dli_fname, "app.so"))
      fprintf(f, "%lx\n", (unsigned long)(order[i] - (uintptr_t)info.dli_fbase));
  }
  fclose(f);
  return 0;
}
NI __attribute__((constructor)) static void start(void) {
  pthread_t t;
  pthread_create(&t, 0, dumper, 0);
  pthread_detach(t);
}
